// What makes the classes reachable on Windows: DllMain, the registration
// entries of each class, the type library held in the module.
#include <cstring>
#include <cwchar>
#include <string>

#include "module/module.h"
#include "runtime/com.h"
#include "runtime/controls.h"
#include "runtime/inproc.h"
#include "server/interfaces.h"

namespace {

HMODULE g_module = nullptr;

// Registration is wide end to end: a module in a folder whose name the ANSI
// code page cannot spell must never be registered under a mangled path.

// The module's full path; empty when it cannot be had whole.
std::wstring ModulePath() {
  std::wstring path(MAX_PATH, L'\0');
  for (;;) {
    const DWORD n = GetModuleFileNameW(g_module, path.data(), static_cast<DWORD>(path.size()));
    if (n == 0) return {};
    if (n < path.size()) return path.substr(0, n);
    if (path.size() >= 32768) return {};  // longer than any path Windows has
    path.resize(path.size() * 2);
  }
}

std::wstring Wide(const char* ascii) { return std::wstring(ascii, ascii + std::strlen(ascii)); }

std::wstring GuidString(REFGUID g) {
  wchar_t text[64] = {};
  StringFromGUID2(g, text, 64);
  return text;
}

HRESULT FromWin32(LONG rc) { return rc == ERROR_SUCCESS ? S_OK : HRESULT_FROM_WIN32(rc); }

// Where the entries go: HKEY_CLASSES_ROOT for everyone (machine-wide), or the
// current user's HKCU\Software\Classes, which needs no administrator rights.
HKEY g_root = HKEY_CLASSES_ROOT;
bool PerUser() { return g_root != HKEY_CLASSES_ROOT; }

// The registry view of the other bitness, where a 32-bit and a 64-bit build
// are registered side by side. On 32-bit Windows it is this process's own.
constexpr REGSAM kOtherView = sizeof(void*) == 8 ? KEY_WOW64_32KEY : KEY_WOW64_64KEY;

// Sets the named (null: default) string value of sub under the class root, creating the key.
HRESULT WriteValue(const std::wstring& sub, const wchar_t* name, const wchar_t* value) {
  HKEY key = nullptr;
  LONG rc = RegCreateKeyExW(g_root, sub.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &key, nullptr);
  if (rc != ERROR_SUCCESS) return FromWin32(rc);
  if (value)
    rc = RegSetValueExW(key, name, 0, REG_SZ, reinterpret_cast<const BYTE*>(value),
                        static_cast<DWORD>((std::wcslen(value) + 1) * sizeof(wchar_t)));
  RegCloseKey(key);
  return FromWin32(rc);
}

HRESULT WriteKey(const std::wstring& sub, const wchar_t* value) { return WriteValue(sub, nullptr, value); }

HRESULT WriteKey(const std::wstring& sub, const std::wstring& value) { return WriteKey(sub, value.c_str()); }

HRESULT DeleteTree(const std::wstring& sub) {
  const LONG rc = RegDeleteTreeW(g_root, sub.c_str());
  return rc == ERROR_FILE_NOT_FOUND ? S_OK : FromWin32(rc);
}

bool KeyExists(const std::wstring& sub, REGSAM view = 0) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(g_root, sub.c_str(), 0, KEY_READ | view, &key) != ERROR_SUCCESS) return false;
  RegCloseKey(key);
  return true;
}

// The default value of sub under the class root, or empty.
std::wstring ReadKey(const std::wstring& sub) {
  wchar_t data[4096] = {};
  DWORD size = sizeof data - sizeof(wchar_t), type = 0;
  HKEY key = nullptr;
  if (RegOpenKeyExW(g_root, sub.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return {};
  const LONG rc = RegQueryValueExW(key, nullptr, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(key);
  return rc == ERROR_SUCCESS && type == REG_SZ ? data : std::wstring();
}

// Removes sub under the class root when nothing is left beneath it.
void DeleteIfEmpty(const std::wstring& sub) {
  HKEY key = nullptr;
  if (RegOpenKeyExW(g_root, sub.c_str(), 0, KEY_READ, &key) != ERROR_SUCCESS) return;
  DWORD subkeys = 1, values = 1;
  RegQueryInfoKeyW(key, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr, nullptr,
                   nullptr);
  RegCloseKey(key);
  if (subkeys == 0 && values == 0) RegDeleteKeyW(g_root, sub.c_str());
}

#define BMC_TRY(expr)            \
  do {                           \
    const HRESULT hr_ = (expr);  \
    if (FAILED(hr_)) return hr_; \
  } while (0)

HRESULT RegisterClassEntries(const bmc::module::ClassEntry& c, const std::wstring& module) {
  const std::wstring clsid = GuidString(*c.clsid);
  const std::wstring libid = GuidString(bmc::guids::LIBID_BrenikMotionCtrl);
  const std::wstring p1 = Wide(c.progId), p = Wide(c.versionIndependentProgId), friendly = Wide(c.friendlyName);

  BMC_TRY(WriteKey(p1, friendly));
  BMC_TRY(WriteKey(p1 + L"\\CLSID", clsid));
  BMC_TRY(WriteKey(p, friendly));
  BMC_TRY(WriteKey(p + L"\\CLSID", clsid));
  BMC_TRY(WriteKey(p + L"\\CurVer", p1));

  const std::wstring key = L"CLSID\\" + clsid;
  BMC_TRY(DeleteTree(key));  // registering twice leaves one set
  BMC_TRY(WriteKey(key, friendly));
  BMC_TRY(WriteKey(key + L"\\ProgID", p1));
  BMC_TRY(WriteKey(key + L"\\VersionIndependentProgID", p));
  BMC_TRY(WriteKey(key + L"\\InprocServer32", module));
  BMC_TRY(WriteValue(key + L"\\InprocServer32", L"ThreadingModel", L"apartment"));
  BMC_TRY(WriteKey(key + L"\\Control", nullptr));
  BMC_TRY(WriteKey(key + L"\\ToolboxBitmap32", module + L", 1"));
  BMC_TRY(WriteKey(key + L"\\MiscStatus", L"0"));
  BMC_TRY(WriteKey(key + L"\\MiscStatus\\1", L"131473"));
  BMC_TRY(WriteValue(key, L"AppID", L""));
  BMC_TRY(WriteKey(key + L"\\TypeLib", libid));
  BMC_TRY(WriteKey(key + L"\\Version", L"1.0"));
  return S_OK;
}

// The ProgID keys are one set for both registry views; they go only when the
// other bitness has no registration of the class left.
HRESULT UnregisterClassEntries(const bmc::module::ClassEntry& c) {
  const std::wstring key = L"CLSID\\" + GuidString(*c.clsid);
  BMC_TRY(DeleteTree(key));
  if (KeyExists(key, kOtherView)) return S_OK;
  BMC_TRY(DeleteTree(Wide(c.progId)));
  BMC_TRY(DeleteTree(Wide(c.versionIndependentProgId)));
  return S_OK;
}

HRESULT LoadModuleTypeLib(ITypeLib** lib) {
  const std::wstring path = ModulePath();
  if (path.empty()) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  return LoadTypeLibEx(path.c_str(), REGKIND_NONE, lib);
}

// The type library is registered under the locale it carries (0x409) and
// also under locale 0, which the automation marshaler looks up for
// multi-threaded hosts. Its entries, like the classes', are per bitness
// ("win32", "win64" beneath each locale); the rest of its key is shared.
constexpr LCID kLocales[] = {0x409, 0};

struct TypeLibKeys {
  std::wstring version;  // TypeLib\{libid}\1.0
  const wchar_t* own;    // this build's platform
  const wchar_t* other;  // the other bitness's

  std::wstring Entry(LCID lcid, const wchar_t* platform) const {
    wchar_t locale[16] = {};
    std::swprintf(locale, 16, L"%lx", static_cast<unsigned long>(lcid));
    return version + L"\\" + locale + L"\\" + platform;
  }
  std::wstring Locale(LCID lcid) const {
    const std::wstring entry = Entry(lcid, own);
    return entry.substr(0, entry.find_last_of(L'\\'));
  }
};

TypeLibKeys KeysOf(const TLIBATTR& attr) {
  wchar_t version[16] = {};
  std::swprintf(version, 16, L"%u.%u", attr.wMajorVerNum, attr.wMinorVerNum);
  const bool win64 = attr.syskind == SYS_WIN64;
  return {L"TypeLib\\" + GuidString(attr.guid) + L"\\" + version, win64 ? L"win64" : L"win32",
          win64 ? L"win32" : L"win64"};
}

// The path the other bitness registered the library with, or empty.
std::wstring OtherRegistration(const TypeLibKeys& keys) {
  for (LCID lcid : kLocales) {
    std::wstring path = ReadKey(keys.Entry(lcid, keys.other));
    if (!path.empty()) return path;
  }
  return {};
}

std::wstring DirectoryOf(const std::wstring& path) { return path.substr(0, path.find_last_of(L"\\/")); }

// The entries RegisterTypeLib makes, written by hand for the current user.
// The system's per-user call is not used: some implementations of it
// register system-wide, which is just what a user registration must not do.
HRESULT WriteLibraryKeys(ITypeLib* lib, const TypeLibKeys& keys, const std::wstring& module) {
  TLIBATTR* attr = nullptr;
  BMC_TRY(lib->GetLibAttr(&attr));
  const TLIBATTR a = *attr;
  lib->ReleaseTLibAttr(attr);
  BSTR doc = nullptr;
  lib->GetDocumentation(-1, nullptr, &doc, nullptr, nullptr);
  const std::wstring title = doc ? doc : L"";
  SysFreeString(doc);
  const std::wstring libid = GuidString(a.guid);
  BMC_TRY(WriteKey(keys.version, title));
  BMC_TRY(WriteKey(keys.version + L"\\FLAGS", std::to_wstring(a.wLibFlags)));
  BMC_TRY(WriteKey(keys.version + L"\\HELPDIR", DirectoryOf(module)));
  BMC_TRY(WriteKey(keys.Entry(a.lcid, keys.own), module));
  wchar_t version[16] = {};
  std::swprintf(version, 16, L"%u.%u", a.wMajorVerNum, a.wMinorVerNum);
  // Every interface is dual: the automation marshaler serves it.
  const wchar_t* const marshaler = L"{00020424-0000-0000-C000-000000000046}";
  for (UINT i = 0, n = lib->GetTypeInfoCount(); i < n; ++i) {
    ITypeInfo* info = nullptr;
    if (FAILED(lib->GetTypeInfo(i, &info))) continue;
    TYPEATTR* t = nullptr;
    HRESULT hr = info->GetTypeAttr(&t);
    if (SUCCEEDED(hr)) {
      if (t->typekind == TKIND_DISPATCH || t->typekind == TKIND_INTERFACE) {
        BSTR name = nullptr;
        info->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr);
        const std::wstring key = L"Interface\\" + GuidString(t->guid);
        hr = WriteKey(key, name ? name : L"");
        SysFreeString(name);
        if (SUCCEEDED(hr)) hr = WriteKey(key + L"\\ProxyStubClsid", marshaler);
        if (SUCCEEDED(hr)) hr = WriteKey(key + L"\\ProxyStubClsid32", marshaler);
        if (SUCCEEDED(hr)) hr = WriteKey(key + L"\\TypeLib", libid);
        if (SUCCEEDED(hr)) hr = WriteValue(key + L"\\TypeLib", L"Version", version);
      }
      info->ReleaseTypeAttr(t);
    }
    info->Release();
    if (FAILED(hr)) return hr;
  }
  return S_OK;
}

HRESULT RegisterLibrary(ITypeLib* lib, const std::wstring& module) {
  TLIBATTR* attr = nullptr;
  BMC_TRY(lib->GetLibAttr(&attr));
  const TypeLibKeys keys = KeysOf(*attr);
  lib->ReleaseTLibAttr(attr);
  std::wstring path = module, dir = DirectoryOf(module);
  if (PerUser()) BMC_TRY(WriteLibraryKeys(lib, keys, module));
  else BMC_TRY(RegisterTypeLib(lib, path.data(), dir.data()));
  return WriteKey(keys.Entry(0, keys.own), module);
}

// The interface keys the library wrote in this process's view.
void DeleteInterfaceKeys(ITypeLib* lib) {
  for (UINT i = 0, n = lib->GetTypeInfoCount(); i < n; ++i) {
    ITypeInfo* info = nullptr;
    if (FAILED(lib->GetTypeInfo(i, &info))) continue;
    TYPEATTR* attr = nullptr;
    if (SUCCEEDED(info->GetTypeAttr(&attr))) {
      if (attr->typekind == TKIND_DISPATCH || attr->typekind == TKIND_INTERFACE) {
        const std::wstring key = L"Interface\\" + GuidString(attr->guid);
        if (ReadKey(key + L"\\TypeLib") == GuidString(bmc::guids::LIBID_BrenikMotionCtrl)) DeleteTree(key);
      }
      info->ReleaseTypeAttr(attr);
    }
    info->Release();
  }
}

// Removes this bitness's registration of the library. While the other
// bitness is still registered, the shared key stays and its help directory
// becomes the other module's; otherwise the system removes the library.
// Nothing registered is nothing to do.
HRESULT UnregisterLibrary(ITypeLib* lib) {
  TLIBATTR* attr = nullptr;
  BMC_TRY(lib->GetLibAttr(&attr));
  const TLIBATTR a = *attr;
  lib->ReleaseTLibAttr(attr);
  const TypeLibKeys keys = KeysOf(a);
  BMC_TRY(DeleteTree(keys.Entry(0, keys.own)));
  DeleteIfEmpty(keys.Locale(0));

  const std::wstring other = OtherRegistration(keys);
  if (!other.empty()) {
    BMC_TRY(DeleteTree(keys.Entry(a.lcid, keys.own)));
    DeleteIfEmpty(keys.Locale(a.lcid));
    DeleteInterfaceKeys(lib);
    return WriteValue(keys.version + L"\\HELPDIR", nullptr, DirectoryOf(other).c_str());
  }
  if (!KeyExists(keys.Entry(a.lcid, keys.own))) {
    BMC_TRY(DeleteTree(keys.version));
    DeleteIfEmpty(keys.version.substr(0, keys.version.find_last_of(L'\\')));
    return S_OK;
  }
  if (PerUser()) {
    DeleteInterfaceKeys(lib);
    BMC_TRY(DeleteTree(keys.version));
    DeleteIfEmpty(keys.version.substr(0, keys.version.find_last_of(L'\\')));
    return S_OK;
  }
  return UnRegisterTypeLib(a.guid, a.wMajorVerNum, a.wMinorVerNum, a.lcid, a.syskind);
}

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
  const std::wstring module = ModulePath();
  if (module.empty()) return HRESULT_FROM_WIN32(ERROR_FILENAME_EXCED_RANGE);
  size_t count = 0;
  const bmc::module::ClassEntry* classes = bmc::module::Classes(&count);
  for (size_t i = 0; i < count; ++i) BMC_TRY(RegisterClassEntries(classes[i], module));
  ITypeLib* lib = nullptr;
  BMC_TRY(LoadModuleTypeLib(&lib));
  const HRESULT hr = RegisterLibrary(lib, module);
  lib->Release();
  return hr;
}

extern "C" HRESULT STDMETHODCALLTYPE DllUnregisterServer() {
  size_t count = 0;
  const bmc::module::ClassEntry* classes = bmc::module::Classes(&count);
  for (size_t i = 0; i < count; ++i) BMC_TRY(UnregisterClassEntries(classes[i]));
  ITypeLib* lib = nullptr;
  BMC_TRY(LoadModuleTypeLib(&lib));
  const HRESULT hr = UnregisterLibrary(lib);
  lib->Release();
  return hr;
}

// regsvr32 /i[:text] (with /n: without DllRegisterServer). "user" registers
// or unregisters for the current user only; no text means machine-wide.
// The text is compared, never used as a path or a key.
extern "C" HRESULT STDMETHODCALLTYPE DllInstall(BOOL install, const wchar_t* text) {
  if (!text || !*text) return install ? DllRegisterServer() : DllUnregisterServer();
  if (_wcsicmp(text, L"user") != 0) return E_INVALIDARG;
  HKEY classes = nullptr;
  const LONG rc = RegCreateKeyExW(HKEY_CURRENT_USER, L"Software\\Classes", 0, nullptr, 0,
                                  KEY_READ | KEY_WRITE | DELETE, nullptr, &classes, nullptr);
  if (rc != ERROR_SUCCESS) return FromWin32(rc);
  g_root = classes;
  HRESULT hr = install ? DllRegisterServer() : DllUnregisterServer();
  if (!install && SUCCEEDED(hr)) {
    // The user's class root starts empty: the folders the registration
    // made go with it when nothing else is left in them.
    for (const wchar_t* folder : {L"CLSID", L"Interface", L"TypeLib"}) DeleteIfEmpty(folder);
  }
  g_root = HKEY_CLASSES_ROOT;
  RegCloseKey(classes);
  return hr;
}
