// The type library in the module and the C++ declarations of the interfaces
// must agree slot by slot: early-bound hosts call through the function table
// the type library describes.
#include <gtest/gtest.h>

#ifdef _WIN32

#include <map>
#include <string>

#include "axis/mcaxis.h"
#include "controller/motioncontroller.h"
#include "module/module.h"
#include "server/mcnetinterface.h"
#include "server/motioncontrolsystem.h"
#include "xytable/mcxytable.h"
#include "support/com_helpers.h"

namespace bmc::test {
namespace {

// Spells a type the way Member::signature() does, so the two can be compared as text. Pointers
// recurse: a pointer to a pointer to VT_I4 gives "PTR PTR I4". A user-defined type is not followed
// to its definition, so two different ones read alike; a type without a case shows its number.
std::string Describe(const TYPEDESC& t) {
  switch (t.vt) {
    case VT_PTR: return "PTR " + Describe(*t.lptdesc);
    case VT_USERDEFINED: return "USERDEFINED";
    case VT_I4: return "I4";
    case VT_UI4: return "UI4";
    case VT_UI2: return "UI2";
    case VT_R4: return "R4";
    case VT_BSTR: return "BSTR";
    case VT_UNKNOWN: return "UNKNOWN";
    case VT_DISPATCH: return "DISPATCH";
    default: return "VT" + std::to_string(t.vt);
  }
}

// Both ways of setting a property fold into Put, so either finds the same key in the member map.
dispatch::Kind KindOf(INVOKEKIND k) {
  if (k == INVOKE_PROPERTYGET) return dispatch::Kind::Get;
  if (k == INVOKE_PROPERTYPUT || k == INVOKE_PROPERTYPUTREF) return dispatch::Kind::Put;
  return dispatch::Kind::Method;
}

// Asks the registry for version 1.0 in US English. A failure is recorded here and leaves the
// result empty, so callers assert on it before use.
Ref<ITypeLib> ModuleTypeLib() {
  Ref<ITypeLib> lib;
  EXPECT_EQ(S_OK, LoadRegTypeLib(guids::LIBID_BrenikMotionCtrl, 1, 0, 0x409, lib.put()))
      << "the module must be registered";
  return lib;
}

// Walks the functions of the type library and looks each one up in the C++ table by id and kind.
// Equal counts together with a match for each function leave no member on one side alone.
void ExpectConforms(REFIID iid, const dispatch::MemberTable& table, const char* name) {
  auto lib = ModuleTypeLib();
  ASSERT_TRUE(lib);
  Ref<ITypeInfo> dispInfo;
  ASSERT_EQ(S_OK, lib->GetTypeInfoOfGuid(iid, dispInfo.put())) << name;
  // A dual interface's type information leads to its function-table half.
  HREFTYPE ref = 0;
  Ref<ITypeInfo> info;
  // Index -1 asks for the companion interface of a dual one. The dispatch half would also list the
  // inherited IUnknown and IDispatch functions, which breaks the count, and would show a result
  // parameter as a return type.
  ASSERT_EQ(S_OK, dispInfo->GetRefTypeOfImplType(-1, &ref)) << name;
  ASSERT_EQ(S_OK, dispInfo->GetRefTypeInfo(ref, info.put())) << name;
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(S_OK, info->GetTypeAttr(&attr));
  // Copied out because attr is gone after the release on the next line.
  const WORD count = attr->cFuncs;
  info->ReleaseTypeAttr(attr);
  EXPECT_EQ(table.count, count) << name << ": members in the type library";

  // A property's getter and setter share one id, so the id alone would let one overwrite the
  // other; {5, Get} and {5, Put} stay apart.
  std::map<std::pair<DISPID, int>, const dispatch::Member*> byId;
  for (const dispatch::Member* m = table.begin; m != table.end(); ++m) byId[{m->id, static_cast<int>(m->kind)}] = m;

  for (UINT i = 0; i < count; ++i) {
    FUNCDESC* f = nullptr;
    ASSERT_EQ(S_OK, info->GetFuncDesc(i, &f));
    BSTR fname = nullptr;
    UINT got = 0;
    info->GetNames(f->memid, &fname, 1, &got);
    const std::string label = std::string(name) + "." + NarrowFromBstr(fname).value_or("?");
    SysFreeString(fname);
    auto it = byId.find({f->memid, static_cast<int>(KindOf(f->invkind))});
    // A missing member is a non-fatal failure, so the function description is still released below
    // and the remaining functions are checked too.
    if (it == byId.end()) {
      ADD_FAILURE() << label << ": id " << f->memid << " kind " << f->invkind << " has no C++ member";
    } else {
      const dispatch::Member& m = *it->second;
      // oVft is a byte offset into the function table, not an index: with 8-byte pointers the
      // first slot after the seven of IDispatch is at 56.
      EXPECT_EQ(static_cast<size_t>(f->oVft), m.vtableOffset()) << label << ": slot";
      std::string sig;
      for (SHORT p = 0; p < f->cParams; ++p) {
        // Parameters are joined by commas without spaces, so a VT_I4 followed by a pointer to
        // VT_BSTR gives "I4,PTR BSTR".
        sig += (p ? "," : "") + Describe(f->lprgelemdescParam[p].tdesc);
      }
      EXPECT_EQ(sig, m.signature()) << label << ": parameters";
      // The result parameter can only be the last one. The count is tested first, since without
      // parameters the index would be -1.
      const bool hasRetval =
          f->cParams > 0 && (f->lprgelemdescParam[f->cParams - 1].paramdesc.wParamFlags & PARAMFLAG_FRETVAL);
      EXPECT_EQ(hasRetval, m.retval) << label << ": result parameter";
      // Case is ignored because a type library keeps one spelling for names that differ in case
      // alone. The text after the first dot of the label is the member's name.
      EXPECT_STRCASEEQ(m.name, label.substr(label.find('.') + 1).c_str()) << label;
    }
    info->ReleaseFuncDesc(f);
  }
}

// The first two arguments of these tests must belong to the same interface: the IID picks the type
// library side and Members() the C++ side. The string merely labels the messages.
TEST(TypeLibraryConformance, TolNetInterface) {
  ExpectConforms(TolNetInterface::Iid(), CTolNetInterface::Members(), "TolNetInterface");
}

TEST(TypeLibraryConformance, TolvaControlSystem) {
  ExpectConforms(TolvaControlSystem::Iid(), CTolvaControlSystem::Members(), "TolvaControlSystem");
}

TEST(TypeLibraryConformance, TolAxis) { ExpectConforms(TolAxis::Iid(), CTolAxis::Members(), "TolAxis"); }

TEST(TypeLibraryConformance, TolXYTable) { ExpectConforms(TolXYTable::Iid(), CTolXYTable::Members(), "TolXYTable"); }

TEST(TypeLibraryConformance, TolvaController) {
  ExpectConforms(TolvaController::Iid(), CTolvaController::Members(), "TolvaController");
}

// The one getter whose help string is not its own name.
TEST(TypeLibraryConformance, DigitalInputIsDocumentedAsOptoInput) {
  auto lib = ModuleTypeLib();
  ASSERT_TRUE(lib);
  Ref<ITypeInfo> dispInfo, info;
  ASSERT_EQ(S_OK, lib->GetTypeInfoOfGuid(TolvaController::Iid(), dispInfo.put()));
  HREFTYPE ref = 0;
  ASSERT_EQ(S_OK, dispInfo->GetRefTypeOfImplType(-1, &ref));
  ASSERT_EQ(S_OK, dispInfo->GetRefTypeInfo(ref, info.put()));
  std::map<std::string, std::string> helpOf;
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(S_OK, info->GetTypeAttr(&attr));
  const WORD count = attr->cFuncs;
  info->ReleaseTypeAttr(attr);
  for (UINT i = 0; i < count; ++i) {
    FUNCDESC* f = nullptr;
    ASSERT_EQ(S_OK, info->GetFuncDesc(i, &f));
    BSTR name = nullptr, doc = nullptr;
    info->GetDocumentation(f->memid, &name, &doc, nullptr, nullptr);
    // The suffix keeps a getter's entry apart from a setter's, which would otherwise overwrite it
    // in the map.
    const std::string key = NarrowFromBstr(name).value_or("?") + (f->invkind == INVOKE_PROPERTYGET ? " get" : "");
    helpOf[key] = NarrowFromBstr(doc).value_or("");
    SysFreeString(name);
    SysFreeString(doc);
    info->ReleaseFuncDesc(f);
  }
  // Indexing the map with an absent key yields an empty string, so a missing member shows up as a
  // failed comparison.
  EXPECT_EQ("property OptoInput", helpOf["DigitalInput get"]);
  EXPECT_EQ("property DigitalOutput", helpOf["DigitalOutput get"]);
  EXPECT_EQ("method GetDataLogInfo", helpOf["GetDataLogInfo"]);
  EXPECT_EQ("method parameterRecovery", helpOf["parameterRecovery"]);
}

// Objects of the registered module describe themselves from its type library.
TEST(TypeLibraryConformance, ObjectsHandOutTheirTypeAndClassInformation) {
  auto net = Create<TolNetInterface>("BrenikMotionCtrl.TolNetInterface.1");
  ASSERT_TRUE(net);
  UINT count = 0;
  EXPECT_EQ(S_OK, net->GetTypeInfoCount(&count));
  EXPECT_EQ(1u, count);
  Ref<ITypeInfo> info;
  ASSERT_EQ(S_OK, net->GetTypeInfo(0, 0x409, info.put()));
  TYPEATTR* attr = nullptr;
  ASSERT_EQ(S_OK, info->GetTypeAttr(&attr));
  EXPECT_TRUE(IsEqualGUID(TolNetInterface::Iid(), attr->guid));
  // Released before attr is used again for the class description further down.
  info->ReleaseTypeAttr(attr);

  Ref<IProvideClassInfo> provide;
  ASSERT_EQ(S_OK, net->QueryInterface(IID_IProvideClassInfo, reinterpret_cast<void**>(provide.put())));
  Ref<ITypeInfo> coclass;
  ASSERT_EQ(S_OK, provide->GetClassInfo(coclass.put()));
  ASSERT_EQ(S_OK, coclass->GetTypeAttr(&attr));
  EXPECT_TRUE(IsEqualGUID(guids::CLSID_CTolNetInterface, attr->guid));
  EXPECT_EQ(TKIND_COCLASS, attr->typekind);
  coclass->ReleaseTypeAttr(attr);
}

TEST(TypeLibraryConformance, LibraryAttributes) {
  auto lib = ModuleTypeLib();
  ASSERT_TRUE(lib);
  // Fatal on a mismatch, because the loop below indexes order[] with the same ten positions.
  ASSERT_EQ(10u, lib->GetTypeInfoCount());
  const char* const order[] = {"CTolNetInterface",    "TolNetInterface",   "CTolAxis",         "TolAxis",
                               "CTolXYTable",         "TolXYTable",        "CTolvaController", "TolvaController",
                               "CTolvaControlSystem", "TolvaControlSystem"};
  for (UINT i = 0; i < 10; ++i) {
    BSTR typeName = nullptr;
    ASSERT_EQ(S_OK, lib->GetDocumentation(static_cast<INT>(i), &typeName, nullptr, nullptr, nullptr));
    EXPECT_EQ(order[i], NarrowFromBstr(typeName)) << "type " << i;
    SysFreeString(typeName);
  }
  BSTR name = nullptr, doc = nullptr;
  // Index -1 stands for the library itself rather than for one of its types.
  ASSERT_EQ(S_OK, lib->GetDocumentation(-1, &name, &doc, nullptr, nullptr));
  EXPECT_EQ("BrenikMotionCtrl", NarrowFromBstr(name));
  EXPECT_EQ("BrenikMotionCtrl 1.0 Type Library", NarrowFromBstr(doc));
  SysFreeString(name);
  SysFreeString(doc);
}

// The class table and the type library tell the same help strings.
TEST(TypeLibraryConformance, ClassTableHelpStrings) {
  auto lib = ModuleTypeLib();
  ASSERT_TRUE(lib);
  auto help = [&](REFGUID guid) {
    Ref<ITypeInfo> info;
    EXPECT_EQ(S_OK, lib->GetTypeInfoOfGuid(guid, info.put()));
    BSTR doc = nullptr;
    if (info) info->GetDocumentation(MEMBERID_NIL, nullptr, &doc, nullptr, nullptr);
    std::string text = NarrowFromBstr(doc).value_or("<none>");
    SysFreeString(doc);
    return text;
  };
  size_t count = 0;
  const module::ClassEntry* classes = module::Classes(&count);
  for (size_t i = 0; i < count; ++i) {
    const module::ClassEntry& c = classes[i];
    EXPECT_EQ(c.classHelp, help(*c.clsid)) << c.progId;
    // The coclass's one interface is its default one.
    Ref<ITypeInfo> coclass;
    ASSERT_EQ(S_OK, lib->GetTypeInfoOfGuid(*c.clsid, coclass.put()));
    HREFTYPE ref = 0;
    Ref<ITypeInfo> itf;
    // The class information leads to its interface in two steps, a reference handle first and then
    // the description behind it, whose GUID is copied before the attributes are released.
    ASSERT_EQ(S_OK, coclass->GetRefTypeOfImplType(0, &ref));
    ASSERT_EQ(S_OK, coclass->GetRefTypeInfo(ref, itf.put()));
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(S_OK, itf->GetTypeAttr(&attr));
    const GUID iid = attr->guid;
    itf->ReleaseTypeAttr(attr);
    EXPECT_EQ(c.interfaceHelp, help(iid)) << c.progId;
  }
}

// Every member's help string is "property " or "method " and its name, but
// for the five members whose strings say otherwise. (The five have only the
// one accessor, so the member id names their string alone.)
TEST(TypeLibraryConformance, MemberHelpStrings) {
  auto lib = ModuleTypeLib();
  ASSERT_TRUE(lib);
  const std::map<std::string, std::string> exceptions = {
      {"TolAxis.VelocitySetpoint", "method VelocitySetpoint"}, {"TolAxis.currentSetpoint", "method currentSetpoint"},
      {"TolAxis.VelocityData", "method VelocityData"},         {"TolAxis.CurrentData", "method CurrentData"},
      {"TolvaController.DigitalInput", "property OptoInput"},
  };
  // These two counts guard against a vacuous pass: members shows that the loops reached real
  // functions, and excepted that each listed exception was met.
  size_t members = 0, excepted = 0;
  for (UINT t = 0; t < lib->GetTypeInfoCount(); ++t) {
    Ref<ITypeInfo> info;
    ASSERT_EQ(S_OK, lib->GetTypeInfo(t, info.put()));
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(S_OK, info->GetTypeAttr(&attr));
    const TYPEKIND kind = attr->typekind;
    const WORD funcs = attr->cFuncs;
    info->ReleaseTypeAttr(attr);
    // In this listing a dual interface appears as its dispatch half, so classes drop out and the
    // interfaces stay.
    if (kind != TKIND_DISPATCH) continue;
    BSTR typeName = nullptr;
    info->GetDocumentation(MEMBERID_NIL, &typeName, nullptr, nullptr, nullptr);
    const std::string type = NarrowFromBstr(typeName).value_or("?");
    SysFreeString(typeName);
    for (UINT i = 0; i < funcs; ++i) {
      FUNCDESC* f = nullptr;
      ASSERT_EQ(S_OK, info->GetFuncDesc(i, &f));
      const MEMBERID id = f->memid;
      const bool property = f->invkind != INVOKE_FUNC;
      info->ReleaseFuncDesc(f);
      // Inherited functions carry ids from 0x60000000 up, and their help strings are not the
      // module's. The description is already released, so skipping here leaks nothing.
      if (id <= 0 || id >= 0x60000000) continue;  // IUnknown and IDispatch
      BSTR name = nullptr, doc = nullptr;
      ASSERT_EQ(S_OK, info->GetDocumentation(id, &name, &doc, nullptr, nullptr));
      const std::string member = NarrowFromBstr(name).value_or("?");
      auto it = exceptions.find(type + "." + member);
      // Adds 1 for a listed member and 0 otherwise. An exception with both a getter and a setter
      // would be counted twice and break the final comparison.
      excepted += it != exceptions.end();
      const std::string want = it != exceptions.end() ? it->second : (property ? "property " : "method ") + member;
      EXPECT_EQ(want, NarrowFromBstr(doc).value_or("<none>")) << type << "." << member;
      ++members;
      SysFreeString(name);
      SysFreeString(doc);
    }
  }
  EXPECT_GT(members, 60u);
  EXPECT_EQ(exceptions.size(), excepted);
}

}  // namespace
}  // namespace bmc::test

#endif
