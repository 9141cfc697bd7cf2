// What makes the classes reachable on Windows: DllMain, the registration
// entries of each class, the type library held in the module.
#include <cstring>
#include <string>

#include "module/module.h"
#include "runtime/com.h"
#include "runtime/controls.h"
#include "runtime/inproc.h"
#include "server/interfaces.h"

namespace {

HMODULE g_module = nullptr;

std::string ModulePath() {
  char path[MAX_PATH * 2] = {};
  GetModuleFileNameA(g_module, path, sizeof path);
  return path;
}

std::wstring ModulePathW() {
  wchar_t path[MAX_PATH * 2] = {};
  GetModuleFileNameW(g_module, path, MAX_PATH * 2);
  return path;
}

std::string GuidString(REFGUID g) {
  wchar_t wide[64] = {};
  StringFromGUID2(g, wide, 64);
  std::string out;
  for (const wchar_t* p = wide; *p; ++p) out.push_back(static_cast<char>(*p));
  return out;
}

HRESULT FromWin32(LONG rc) { return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(rc); }

// Creates (or opens) parent\sub and sets its default value when given.
HRESULT WriteKey(HKEY parent, const std::string& sub, const char* value, HKEY* opened = nullptr) {
  HKEY key = nullptr;
  LONG rc = RegCreateKeyExA(parent, sub.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return FromWin32(rc);
  if (value) {
    rc = RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                        static_cast<DWORD>(std::strlen(value) + 1));
  }
  if (opened && rc == ERROR_SUCCESS)
    *opened = key;
  else
    RegCloseKey(key);
  return FromWin32(rc);
}

HRESULT WriteNamed(HKEY parent, const std::string& sub, const char* name, const char* value) {
  HKEY key = nullptr;
  LONG rc = RegCreateKeyExA(parent, sub.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return FromWin32(rc);
  rc = RegSetValueExA(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                      static_cast<DWORD>(std::strlen(value) + 1));
  RegCloseKey(key);
  return FromWin32(rc);
}

HRESULT DeleteTree(HKEY parent, const std::string& sub) {
  const LONG rc = RegDeleteTreeA(parent, sub.c_str());
  return rc == ERROR_FILE_NOT_FOUND ? S_OK : FromWin32(rc);
}

#define BMC_TRY(expr)            \
  do {                           \
    const HRESULT hr_ = (expr);  \
    if (FAILED(hr_)) return hr_; \
  } while (0)

HRESULT RegisterClassEntries(const bmc::module::ClassEntry& c) {
  const std::string clsid = GuidString(*c.clsid);
  const std::string libid = GuidString(bmc::guids::LIBID_BrenikMotionCtrl);
  const std::string module = ModulePath();
  const std::string p1 = c.progId, p = c.versionIndependentProgId;

  BMC_TRY(WriteKey(HKEY_CLASSES_ROOT, p1, c.friendlyName));
  BMC_TRY(WriteKey(HKEY_CLASSES_ROOT, p1 + "\\CLSID", clsid.c_str()));
  BMC_TRY(WriteKey(HKEY_CLASSES_ROOT, p, c.friendlyName));
  BMC_TRY(WriteKey(HKEY_CLASSES_ROOT, p + "\\CLSID", clsid.c_str()));
  BMC_TRY(WriteKey(HKEY_CLASSES_ROOT, p + "\\CurVer", p1.c_str()));

  const std::string key = "CLSID\\" + clsid;
  BMC_TRY(DeleteTree(HKEY_CLASSES_ROOT, key));  // registering twice leaves one set
  BMC_TRY(WriteKey(HKEY_CLASSES_ROOT, key, c.friendlyName));
  BMC_TRY(WriteKey(HKEY_CLASSES_ROOT, key + "\\ProgID", p1.c_str()));
  BMC_TRY(WriteKey(HKEY_CLASSES_ROOT, key + "\\VersionIndependentProgID", p.c_str()));
  BMC_TRY(WriteKey(HKEY_CLASSES_ROOT, key + "\\InprocServer32", module.c_str()));
  BMC_TRY(WriteNamed(HKEY_CLASSES_ROOT, key + "\\InprocServer32", "ThreadingModel", "apartment"));
  BMC_TRY(WriteKey(HKEY_CLASSES_ROOT, key + "\\Control", nullptr));
  BMC_TRY(WriteKey(HKEY_CLASSES_ROOT, key + "\\ToolboxBitmap32", (module + ", 1").c_str()));
  BMC_TRY(WriteKey(HKEY_CLASSES_ROOT, key + "\\MiscStatus", "0"));
  BMC_TRY(WriteKey(HKEY_CLASSES_ROOT, key + "\\MiscStatus\\1", "131473"));
  BMC_TRY(WriteNamed(HKEY_CLASSES_ROOT, key, "AppID", ""));
  BMC_TRY(WriteKey(HKEY_CLASSES_ROOT, key + "\\TypeLib", libid.c_str()));
  BMC_TRY(WriteKey(HKEY_CLASSES_ROOT, key + "\\Version", "1.0"));
  return S_OK;
}

HRESULT UnregisterClassEntries(const bmc::module::ClassEntry& c) {
  BMC_TRY(DeleteTree(HKEY_CLASSES_ROOT, c.progId));
  BMC_TRY(DeleteTree(HKEY_CLASSES_ROOT, c.versionIndependentProgId));
  BMC_TRY(DeleteTree(HKEY_CLASSES_ROOT, "CLSID\\" + GuidString(*c.clsid)));
  return S_OK;
}

HRESULT LoadModuleTypeLib(ITypeLib** lib) { return LoadTypeLibEx(ModulePathW().c_str(), REGKIND_NONE, lib); }

}  // namespace

namespace {

// The module's own type library (resource TYPELIB 1), loaded once.
HRESULT TypeInfoFor(REFGUID guid, ITypeInfo** info) {
  static ITypeLib* lib = [] {
    ITypeLib* loaded = nullptr;
    if (FAILED(LoadModuleTypeLib(&loaded))) loaded = nullptr;
    return loaded;  // kept for the module's life
  }();
  if (!lib) return TYPE_E_CANTLOADLIBRARY;
  return lib->GetTypeInfoOfGuid(guid, info);
}

const bool kTypeInfoRegistered = (bmc::RegisterTypeInfoLookup(&TypeInfoFor), true);

}  // namespace

// The beep sounds on every notification: thread notifications are left on.
extern "C" BOOL WINAPI DllMain(HINSTANCE instance, DWORD reason, LPVOID reserved) {
  if (reason == DLL_PROCESS_ATTACH) g_module = instance;
  // Unloaded by FreeLibrary (not at process exit): the window class goes
  // with the code it points into.
  if (reason == DLL_PROCESS_DETACH && !reserved) bmc::ReleaseControlResources();
  MessageBeep(0xFFFFFFFF);
  return TRUE;
}

extern "C" HRESULT STDMETHODCALLTYPE DllRegisterServer() {
  size_t count = 0;
  const bmc::module::ClassEntry* classes = bmc::module::Classes(&count);
  for (size_t i = 0; i < count; ++i) BMC_TRY(RegisterClassEntries(classes[i]));
  ITypeLib* lib = nullptr;
  BMC_TRY(LoadModuleTypeLib(&lib));
  std::wstring path = ModulePathW();
  std::wstring dir = path.substr(0, path.find_last_of(L"\\/"));
  const HRESULT hr = RegisterTypeLib(lib, path.data(), dir.data());
  lib->Release();
  return hr;
}

extern "C" HRESULT STDMETHODCALLTYPE DllUnregisterServer() {
  size_t count = 0;
  const bmc::module::ClassEntry* classes = bmc::module::Classes(&count);
  for (size_t i = 0; i < count; ++i) BMC_TRY(UnregisterClassEntries(classes[i]));
  // The library is removed under the attributes it was registered with.
  ITypeLib* lib = nullptr;
  BMC_TRY(LoadModuleTypeLib(&lib));
  TLIBATTR* attr = nullptr;
  HRESULT hr = lib->GetLibAttr(&attr);
  if (SUCCEEDED(hr)) {
    hr = UnRegisterTypeLib(attr->guid, attr->wMajorVerNum, attr->wMinorVerNum, attr->lcid, attr->syskind);
    lib->ReleaseTLibAttr(attr);
  }
  lib->Release();
  return hr;
}
