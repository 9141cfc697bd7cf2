// What regsvr32 leaves in the registry, and the module's entry points, on
// the DLL the harness registered.
#include <gtest/gtest.h>

#ifdef _WIN32

#include <string>
#include <vector>

#include "server/interfaces.h"
#include "module/module.h"
#include "support/com_helpers.h"

namespace bmc::test {
namespace {

// Compares what registration left under HKEY_CLASSES_ROOT with the class table linked into this
// program, and calls the registered DLL's exported functions directly. The fixture finds the DLL
// through one class's InprocServer32 value, loads it for the length of a test, and skips when that
// value is missing. kClasses supplies the expected rows and ExpectEntries checks one row against
// the registry. The registry is shared with whatever runs afterwards, so the test that unregisters
// the module has to end with it registered again.
std::string GuidText(REFGUID g) {
  wchar_t wide[64] = {};
  StringFromGUID2(g, wide, 64);
  std::string out;
  for (const wchar_t* p = wide; *p; ++p) out.push_back(static_cast<char>(*p));
  return out;
}

// The string value `name` (nullptr: the default) of HKCR\key, or none.
std::optional<std::string> Value(const std::string& key, const char* name = nullptr) {
  // A value that does not fit these 1024 bytes makes the query fail with ERROR_MORE_DATA, so it
  // reads as none, just like a missing key or a type other than REG_SZ. The zero fill ends a
  // shorter string that was stored without its terminator.
  char data[1024] = {};
  DWORD size = sizeof data, type = 0;
  HKEY h = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return std::nullopt;
  const LONG rc = RegQueryValueExA(h, name, nullptr, &type, reinterpret_cast<BYTE*>(data), &size);
  RegCloseKey(h);
  if (rc != ERROR_SUCCESS || type != REG_SZ) return std::nullopt;
  return std::string(data);
}

// Subkeys and values directly under HKCR\key.
std::pair<DWORD, DWORD> Counts(const std::string& key) {
  // A missing key gives {0, 0}, the same as an empty one. Only direct children count, and a
  // default value that has been set counts as one of the values.
  HKEY h = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return {0, 0};
  DWORD subkeys = 0, values = 0;
  RegQueryInfoKeyA(h, nullptr, nullptr, nullptr, &subkeys, nullptr, nullptr, &values, nullptr, nullptr, nullptr,
                   nullptr);
  RegCloseKey(h);
  return {subkeys, values};
}

bool KeyExists(const std::string& key) {
  HKEY h = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, key.c_str(), 0, KEY_READ, &h) != ERROR_SUCCESS) return false;
  RegCloseKey(h);
  return true;
}

// The rows of the class table, with the naming rule every class follows:
// "BrenikMotionCtrl.<Name>" and ".1", friendly name "C<Name> Object".
struct Registered {
  // The version-independent form; the versioned ProgID is built from it by adding ".1".
  std::string progId;
  std::string friendly;
  // Copied as a pointer from the class table, which keeps ownership.
  const CLSID* clsid;
};
std::vector<Registered> Classes() {
  size_t count = 0;
  const module::ClassEntry* table = module::Classes(&count);
  std::vector<Registered> out;
  for (size_t i = 0; i < count; ++i) {
    const std::string p = table[i].versionIndependentProgId;
    EXPECT_EQ(p + ".1", table[i].progId);
    // The prefix with its dot is 17 characters long, so substr(17) of "BrenikMotionCtrl.TolAxis"
    // is "TolAxis", and the friendly name must be "CTolAxis Object".
    EXPECT_EQ("BrenikMotionCtrl.", p.substr(0, 17));
    EXPECT_EQ("C" + p.substr(17) + " Object", table[i].friendlyName);
    out.push_back({p, table[i].friendlyName, table[i].clsid});
  }
  return out;
}
// Filled once during static initialisation and kept in table order, which the checks on front()
// and back() depend on.
const std::vector<Registered> kClasses = Classes();

std::string ModulePath() {
  return Value("CLSID\\" + GuidText(guids::CLSID_CTolNetInterface) + "\\InprocServer32").value_or("");
}

// Follows the links both ways, from each ProgID to the CLSID and from the CLSID back to both
// ProgIDs. A missing entry is an empty optional, which equals no string, so it fails the
// comparison instead of stopping the test.
void ExpectEntries(const Registered& c, const std::string& module) {
  const std::string p = c.progId, p1 = p + ".1", clsid = GuidText(*c.clsid), key = "CLSID\\" + clsid;
  EXPECT_EQ(c.friendly, Value(p1)) << p1;
  EXPECT_EQ(clsid, Value(p1 + "\\CLSID")) << p1;
  EXPECT_EQ(c.friendly, Value(p)) << p;
  EXPECT_EQ(clsid, Value(p + "\\CLSID")) << p;
  EXPECT_EQ(p1, Value(p + "\\CurVer")) << p;
  EXPECT_EQ(c.friendly, Value(key)) << key;
  EXPECT_EQ(p1, Value(key + "\\ProgID"));
  EXPECT_EQ(p, Value(key + "\\VersionIndependentProgID"));
  EXPECT_EQ(module, Value(key + "\\InprocServer32")) << "the module path, unquoted";
  EXPECT_EQ("apartment", Value(key + "\\InprocServer32", "ThreadingModel"));
  EXPECT_TRUE(KeyExists(key + "\\Control"));
  EXPECT_EQ(module + ", 1", Value(key + "\\ToolboxBitmap32"));
  EXPECT_EQ("0", Value(key + "\\MiscStatus"));
  EXPECT_EQ("131473", Value(key + "\\MiscStatus\\1"));
  EXPECT_EQ("", Value(key, "AppID"));
  EXPECT_EQ(GuidText(guids::LIBID_BrenikMotionCtrl), Value(key + "\\TypeLib"));
  EXPECT_EQ("1.0", Value(key + "\\Version"));
  // Direct subkeys are ProgID, VersionIndependentProgID, InprocServer32, Control, ToolboxBitmap32,
  // MiscStatus, TypeLib and Version. MiscStatus\1 lies one level deeper and ThreadingModel belongs
  // to InprocServer32, so neither is counted. A new entry directly under the CLSID key means
  // changing these numbers.
  EXPECT_EQ(std::make_pair(DWORD{8}, DWORD{2}), Counts(key)) << key << ": eight keys, the name and AppID";
}

class Registration : public ::testing::Test {
 protected:
  void SetUp() override {
    module_ = ModulePath();
    if (module_.empty()) GTEST_SKIP() << "the module is not registered";
    dll_ = LoadLibraryA(module_.c_str());
    ASSERT_NE(nullptr, dll_) << module_;
  }
  void TearDown() override {
    // googletest runs TearDown even after SetUp skipped or failed, and then there may be no handle
    // to free.
    if (dll_) FreeLibrary(dll_);
  }
  template <class F>
  F Entry(const char* name) {
    // An export that is not found comes back as a null pointer, so callers assert on the result
    // before they call through it.
    return reinterpret_cast<F>(reinterpret_cast<void*>(GetProcAddress(dll_, name)));
  }
  std::string module_;
  HMODULE dll_ = nullptr;
};

TEST_F(Registration, EveryClassHasItsEntries) {
  ASSERT_GE(kClasses.size(), 3u);
  EXPECT_EQ("BrenikMotionCtrl.TolAxis", kClasses.front().progId) << "registration order";
  EXPECT_EQ("BrenikMotionCtrl.TolvaControlSystem", kClasses.back().progId) << "registration order";
  EXPECT_EQ(std::string::npos, module_.find('"'));
  EXPECT_NE(std::string::npos, module_.find("BrenikMotionCtrl.dll"));
  for (const Registered& c : kClasses) ExpectEntries(c, module_);
  const std::string lib = "TypeLib\\" + GuidText(guids::LIBID_BrenikMotionCtrl) + "\\1.0";
  EXPECT_EQ(module_.substr(0, module_.find_last_of('\\')), Value(lib + "\\HELPDIR"))
      << "the module's directory is the help directory";
  // Under the library's own locale and under 0, where the automation
  // marshaler looks for multi-threaded hosts.
  const char* platform = sizeof(void*) == 8 ? "win64" : "win32";
  // The platform follows this program's own bitness: a 64-bit build reads 1.0\409\win64 and
  // 1.0\0\win64, and both must name the same module.
  for (const char* locale : {"409", "0"}) EXPECT_EQ(module_, Value(lib + "\\" + locale + "\\" + platform)) << locale;
}

TEST_F(Registration, UnregisterLeavesTheClsidKeyAndRegisterAgainWritesOneSet) {
  using Fn = HRESULT(STDAPICALLTYPE*)();
  auto reg = Entry<Fn>("DllRegisterServer");
  auto unreg = Entry<Fn>("DllUnregisterServer");
  ASSERT_TRUE(reg && unreg);
  ASSERT_EQ(S_OK, unreg());
  EXPECT_EQ(S_OK, unreg()) << "nothing left to remove is no failure";
  // The parent key is shared by the COM classes of the whole machine, so unregistering may take
  // the module's subkeys but never CLSID itself.
  EXPECT_TRUE(KeyExists("CLSID"));
  for (const Registered& c : kClasses) {
    EXPECT_FALSE(KeyExists(c.progId)) << c.progId;
    EXPECT_FALSE(KeyExists(c.progId + ".1")) << c.progId;
    EXPECT_FALSE(KeyExists("CLSID\\" + GuidText(*c.clsid))) << c.progId;
  }
  EXPECT_FALSE(KeyExists("TypeLib\\" + GuidText(guids::LIBID_BrenikMotionCtrl)));

  // From here the module is registered again, which later tests that create objects by ProgID
  // need.
  ASSERT_EQ(S_OK, reg());
  // Registering again removes each class key first: a stray key goes with it.
  const std::string stray = "CLSID\\" + GuidText(*kClasses.front().clsid) + "\\Stray";
  HKEY h = nullptr;
  ASSERT_EQ(ERROR_SUCCESS,
            RegCreateKeyExA(HKEY_CLASSES_ROOT, stray.c_str(), 0, nullptr, 0, KEY_WRITE, nullptr, &h, nullptr));
  RegCloseKey(h);
  ASSERT_EQ(S_OK, reg());
  EXPECT_FALSE(KeyExists(stray));
  // The subkey count in ExpectEntries also shows that a second registration leaves no additional
  // keys behind.
  for (const Registered& c : kClasses) ExpectEntries(c, module_);
  EXPECT_TRUE(KeyExists("TypeLib\\" + GuidText(guids::LIBID_BrenikMotionCtrl) + "\\1.0"));
}

// String 100, bitmap 102 and the version block, as Explorer and a form
// designer's toolbox read them.
TEST_F(Registration, ModuleResources) {
  char text[64] = {};
  ASSERT_GT(LoadStringA(dll_, 100, text, sizeof text), 0);
  EXPECT_STREQ("BrenikMotionCtrl", text);
  // 102 is what the basic controls paint, 1 what ToolboxBitmap32 names.
  for (int id : {102, 1}) {
    HRSRC bitmap = FindResourceA(dll_, MAKEINTRESOURCEA(id), MAKEINTRESOURCEA(2) /* RT_BITMAP */);
    ASSERT_NE(nullptr, bitmap) << "bitmap " << id;
    // A bitmap resource is stored without the file header a .bmp has, so its data starts with the
    // BITMAPINFOHEADER. The memory belongs to the loaded module and is not freed here.
    const auto* header = static_cast<const BITMAPINFOHEADER*>(LockResource(LoadResource(dll_, bitmap)));
    EXPECT_EQ(16, header->biWidth);
    EXPECT_EQ(16, header->biHeight);
    EXPECT_EQ(4, header->biBitCount) << "16 colours";
  }

  const DWORD size = GetFileVersionInfoSizeA(module_.c_str(), nullptr);
  ASSERT_GT(size, 0u);
  // VerQueryValueA hands out pointers into this block rather than copies, so it has to outlive
  // every use of fixed and value.
  std::vector<char> block(size);
  ASSERT_TRUE(GetFileVersionInfoA(module_.c_str(), 0, size, block.data()));
  VS_FIXEDFILEINFO* fixed = nullptr;
  UINT len = 0;
  ASSERT_TRUE(VerQueryValueA(block.data(), "\\", reinterpret_cast<void**>(&fixed), &len));
  EXPECT_EQ(0x00010000u, fixed->dwFileVersionMS);
  EXPECT_EQ(0x00000001u, fixed->dwFileVersionLS);
  EXPECT_EQ(0x00010000u, fixed->dwProductVersionMS);
  EXPECT_EQ(0x00000001u, fixed->dwProductVersionLS);
  const std::pair<const char*, const char*> fields[] = {
      {"FileVersion", "1.0.0.1"},
      {"ProductVersion", "1.0.0.1"},
      {"FileDescription", "Brenik Motion Controller Library"},
      {"ProductName", "Brenik Motion Controller Library"},
      {"Comments", "Brenik Motion Controller Library"},
      {"InternalName", "BrenikMotionCtrl.dll"},
      {"OriginalFilename", "BrenikMotionCtrl.dll"},
  };
  for (const auto& [name, want] : fields) {
    char* value = nullptr;
    const std::string path = std::string("\\StringFileInfo\\040904B0\\") + name;
    ASSERT_TRUE(VerQueryValueA(block.data(), path.c_str(), reinterpret_cast<void**>(&value), &len)) << name;
    EXPECT_STREQ(want, value) << name;
  }
}

TEST_F(Registration, ClassObjectsAndUnloading) {
  using GetClass = HRESULT(STDAPICALLTYPE*)(REFCLSID, REFIID, void**);
  using CanUnload = HRESULT(STDAPICALLTYPE*)();
  auto getClass = Entry<GetClass>("DllGetClassObject");
  auto canUnload = Entry<CanUnload>("DllCanUnloadNow");
  ASSERT_TRUE(getClass && canUnload);

  void* none = reinterpret_cast<void*>(1);
  // The type library's ID is a well-formed GUID that names no class, so the refusal comes from the
  // class lookup.
  EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, getClass(guids::LIBID_BrenikMotionCtrl, IID_IClassFactory, &none));
  EXPECT_EQ(E_POINTER, getClass(guids::CLSID_CTolAxis, IID_IClassFactory, nullptr));

  IClassFactory* factory = nullptr;
  ASSERT_EQ(S_OK, getClass(guids::CLSID_CTolAxis, IID_IClassFactory, reinterpret_cast<void**>(&factory)));
  EXPECT_EQ(S_FALSE, canUnload()) << "a held class factory keeps the module";
  TolAxis* axis = nullptr;
  ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, TolAxis::Iid(), reinterpret_cast<void**>(&axis)));
  // Released before the next check, so that the axis alone is what keeps the module loaded.
  factory->Release();
  EXPECT_EQ(S_FALSE, canUnload()) << "a living object keeps the module";
  axis->Release();
  // The answer covers the whole module in this process, so an object left alive in the DLL by an
  // earlier test would also make this fail.
  EXPECT_EQ(S_OK, canUnload());
}

}  // namespace
}  // namespace bmc::test

#endif
