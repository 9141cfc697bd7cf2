// The type information an object hands out agrees with the IDL, member by
// member: id, kind, name, parameter names and types, flags, help string.
// Natively that is the description made from the member tables; on Windows
// the module's type library as well, so the tables, the IDL and the type
// library are one. A member added to a table and forgotten in the IDL (or the
// other way round) fails it.
#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "axis/mcaxis.h"
#include "controller/motioncontroller.h"
#include "runtime/inproc.h"
#include "server/idl_members.h"
#include "server/mcnetinterface.h"
#include "server/motioncontrolsystem.h"
#include "server/typeinfo.h"
#include "support/com_helpers.h"
#include "xytable/mcxytable.h"

namespace bmc::test {
namespace {

struct Param {
  std::string name, type;
  unsigned flags;
};
// One function of the dispatch view: a result parameter is the function's
// type; parameter names are known for the first function of each id only,
// and never for a put's value, as GetNames gives them.
struct Function {
  std::string name, result, help;
  std::vector<Param> params;
  unsigned funcFlags = 0;  // restricted, hidden
};
using Description = std::map<std::pair<DISPID, int>, Function>;  // (id, kind)

constexpr unsigned kDirection = 0x1 | 0x2;  // in, out
constexpr unsigned kShown = 0x1 | 0x40;     // FUNCFLAG_FRESTRICTED, FUNCFLAG_FHIDDEN

std::string TypeName(ITypeInfo* info, const TYPEDESC& t) {
  switch (t.vt) {
    case VT_PTR: return "PTR " + TypeName(info, *t.lptdesc);
    case VT_USERDEFINED: {
      Ref<ITypeInfo> ref;
      BSTR name = nullptr;
      if (SUCCEEDED(info->GetRefTypeInfo(t.hreftype, ref.put())) && ref)
        ref->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr);
      const std::string text = "USERDEFINED " + NarrowFromBstr(name).value_or("?");
      SysFreeString(name);
      return text;
    }
    case VT_I4: return "I4";
    case VT_UI4: return "UI4";
    case VT_UI2: return "UI2";
    case VT_R4: return "R4";
    case VT_BSTR: return "BSTR";
    case VT_UNKNOWN: return "UNKNOWN";
    case VT_DISPATCH: return "DISPATCH";
    case VT_VOID: return "";
    case VT_HRESULT: return "";
    default: return "VT" + std::to_string(t.vt);
  }
}

int KindOf(INVOKEKIND k) {
  if (k == INVOKE_PROPERTYGET) return static_cast<int>(dispatch::Kind::Get);
  if (k == INVOKE_PROPERTYPUT || k == INVOKE_PROPERTYPUTREF) return static_cast<int>(dispatch::Kind::Put);
  return static_cast<int>(dispatch::Kind::Method);
}

Description Read(ITypeInfo* info) {
  Description d;
  TYPEATTR* attr = nullptr;
  if (FAILED(info->GetTypeAttr(&attr))) return d;
  const WORD count = attr->cFuncs;
  info->ReleaseTypeAttr(attr);
  std::map<DISPID, bool> named;
  for (UINT i = 0; i < count; ++i) {
    FUNCDESC* f = nullptr;
    if (FAILED(info->GetFuncDesc(i, &f))) continue;
    if (f->memid <= 0 || f->memid >= 0x60000000) {  // IUnknown and IDispatch
      info->ReleaseFuncDesc(f);
      continue;
    }
    Function fn;
    BSTR names[32] = {};
    UINT got = 0;
    info->GetNames(f->memid, names, 32, &got);
    fn.name = got ? NarrowFromBstr(names[0]).value_or("") : "";
    const bool first = !named[f->memid];
    named[f->memid] = true;
    for (SHORT p = 0; p < f->cParams; ++p) {
      const ELEMDESC& e = f->lprgelemdescParam[p];
      const std::string pname =
          first && static_cast<UINT>(p + 1) < got ? NarrowFromBstr(names[p + 1]).value_or("") : "";
      fn.params.push_back({pname, TypeName(info, e.tdesc), e.paramdesc.wParamFlags & kDirection});
    }
    for (UINT k = 0; k < got; ++k) SysFreeString(names[k]);
    const std::string result = TypeName(info, f->elemdescFunc.tdesc);
    fn.result = result.empty() ? "" : "PTR " + result;
    BSTR doc = nullptr;
    info->GetDocumentation(f->memid, nullptr, &doc, nullptr, nullptr);
    fn.help = NarrowFromBstr(doc).value_or("");
    SysFreeString(doc);
    fn.funcFlags = f->wFuncFlags & kShown;
    d[{f->memid, KindOf(f->invkind)}] = fn;
    info->ReleaseFuncDesc(f);
  }
  return d;
}

Description FromIdl(const dispatch::idl::Interface& itf) {
  Description d;
  std::map<DISPID, bool> named;
  for (size_t i = 0; i < itf.count; ++i) {
    const dispatch::idl::Function& f = itf.functions[i];
    Function fn;
    fn.name = f.name;
    fn.help = f.help;
    fn.funcFlags = f.funcFlags;
    const bool first = !named[f.id];
    named[f.id] = true;
    for (size_t p = 0; p < f.count; ++p) {
      const dispatch::idl::Param& q = f.params[p];
      std::string type = q.type;
      if (*q.reference) type += std::string(" ") + q.reference;
      if (q.flags & 0x8) {
        fn.result = type;
        continue;
      }
      // GetNames leaves out a put's value, on Windows as here.
      const bool hasName = first && !(f.kind == dispatch::Kind::Put && p + 1 == f.count);
      fn.params.push_back({hasName ? q.name : "", type, q.flags & kDirection});
    }
    // The help string of an id is its first function's.
    const auto firstOfId = d.lower_bound({f.id, -1});
    if (firstOfId != d.end() && firstOfId->first.first == f.id) fn.help = firstOfId->second.help;
    d[{f.id, static_cast<int>(f.kind)}] = fn;
  }
  return d;
}

// The differences, one line each. With exactFlags the directions must be the
// IDL's; otherwise each direction the IDL gives must be served (our Invoke
// serves every pointer to a number both ways).
std::vector<std::string> Differences(const Description& got, const Description& want, bool exactFlags) {
  std::vector<std::string> out;
  for (const auto& [key, w] : want)
    if (!got.count(key)) out.push_back(w.name + ": in the IDL, not served");
  for (const auto& [key, g] : got) {
    auto it = want.find(key);
    if (it == want.end()) {
      out.push_back(g.name + " (id " + std::to_string(key.first) + "): served, not in the IDL");
      continue;
    }
    const Function& w = it->second;
    const std::string label = w.name + (key.second == static_cast<int>(dispatch::Kind::Put) ? " put" : "");
    if (g.name != w.name) out.push_back(label + ": named " + g.name);
    if (g.help != w.help) out.push_back(label + ": help \"" + g.help + "\", IDL \"" + w.help + "\"");
    if (g.result != w.result) out.push_back(label + ": result " + g.result + ", IDL " + w.result);
    if (g.funcFlags != w.funcFlags)
      out.push_back(label + ": function flags " + std::to_string(g.funcFlags) + ", IDL " + std::to_string(w.funcFlags));
    if (g.params.size() != w.params.size()) {
      out.push_back(label + ": " + std::to_string(g.params.size()) + " parameters, IDL " +
                    std::to_string(w.params.size()));
      continue;
    }
    for (size_t p = 0; p < g.params.size(); ++p) {
      const Param &a = g.params[p], &b = w.params[p];
      const std::string where = label + " parameter " + std::to_string(p + 1);
      if (a.name != b.name) out.push_back(where + ": named " + a.name + ", IDL " + b.name);
      if (a.type != b.type) out.push_back(where + ": " + a.type + ", IDL " + b.type);
      const bool flagsOk = exactFlags ? a.flags == b.flags : (a.flags & b.flags) == b.flags;
      if (!flagsOk) out.push_back(where + ": flags " + std::to_string(a.flags) + ", IDL " + std::to_string(b.flags));
    }
  }
  return out;
}

const dispatch::idl::Interface* IdlOf(REFIID iid) {
  size_t count = 0;
  const dispatch::idl::Interface* all = dispatch::idl::Interfaces(&count);
  for (size_t i = 0; i < count; ++i)
    if (all[i].iid == iid) return &all[i];
  return nullptr;
}

std::string Joined(const std::vector<std::string>& lines) {
  std::string s;
  for (const std::string& l : lines) s += "\n  " + l;
  return s;
}

struct Class {
  const char* progId;
  const IID* iid;
  dispatch::MemberTable (*members)();
};
const Class kClasses[] = {
    {"BrenikMotionCtrl.TolNetInterface.1", &guids::IID_TolNetInterface, &CTolNetInterface::Members},
    {"BrenikMotionCtrl.TolAxis.1", &guids::IID_TolAxis, &CTolAxis::Members},
    {"BrenikMotionCtrl.TolXYTable.1", &guids::IID_TolXYTable, &CTolXYTable::Members},
    {"BrenikMotionCtrl.TolvaController.1", &guids::IID_TolvaController, &CTolvaController::Members},
    {"BrenikMotionCtrl.TolvaControlSystem.1", &guids::IID_TolvaControlSystem, &CTolvaControlSystem::Members},
};

TEST(TypeInformation, EveryClassDescribesItselfAsTheIdlDoes) {
  for (const Class& c : kClasses) {
    const dispatch::idl::Interface* idl = IdlOf(*c.iid);
    ASSERT_NE(nullptr, idl) << c.progId;
    const Description want = FromIdl(*idl);

    Ref<IDispatch> object;
    ASSERT_EQ(S_OK, CreateInstanceByProgID(c.progId, IID_IDispatch, reinterpret_cast<void**>(object.put())));
    UINT count = 0;
    EXPECT_EQ(S_OK, object->GetTypeInfoCount(&count));
    EXPECT_EQ(1u, count);
    Ref<ITypeInfo> served;
    ASSERT_EQ(S_OK, object->GetTypeInfo(0, 0x409, served.put())) << c.progId;
    TYPEATTR* attr = nullptr;
    ASSERT_EQ(S_OK, served->GetTypeAttr(&attr));
    EXPECT_TRUE(IsEqualGUID(*c.iid, attr->guid)) << c.progId;
    EXPECT_EQ(TKIND_DISPATCH, attr->typekind) << c.progId;
    served->ReleaseTypeAttr(attr);
    BSTR name = nullptr, help = nullptr;
    ASSERT_EQ(S_OK, served->GetDocumentation(MEMBERID_NIL, &name, &help, nullptr, nullptr));
    EXPECT_EQ(idl->name, NarrowFromBstr(name).value_or(""));
    EXPECT_EQ(idl->help, NarrowFromBstr(help).value_or(""));
    SysFreeString(name);
    SysFreeString(help);

    // What the object serves: on Windows the type library, which must be
    // the IDL exactly; elsewhere the tables' own description.
    const bool library = HasTypeInfo();
    EXPECT_EQ("", Joined(Differences(Read(served.get()), want, library))) << c.progId;

    // The tables' description, on every platform.
    Ref<ITypeInfo> tables;
    ASSERT_EQ(S_OK, dispatch::TableTypeInfo(*c.iid, c.members(), tables.put()));
    EXPECT_EQ("", Joined(Differences(Read(tables.get()), want, false))) << c.progId;

    // Name lookup answers as the object's own.
    const dispatch::MemberTable table = c.members();
    for (const dispatch::Member* m = table.begin; m != table.end(); ++m) {
      std::u16string wide = Utf16FromAscii(m->name);
      LPOLESTR names[] = {reinterpret_cast<LPOLESTR>(wide.data())};
      MEMBERID viaInfo = 0;
      DISPID viaObject = 0;
      EXPECT_EQ(S_OK, tables->GetIDsOfNames(names, 1, &viaInfo)) << m->name;
      EXPECT_EQ(S_OK, object->GetIDsOfNames(GUID_NULL, names, 1, 0x409, &viaObject)) << m->name;
      EXPECT_EQ(viaObject, viaInfo) << m->name;
    }
  }
}

// The check itself: a row the IDL does not have, and a row whose types
// differ from it, are both reported.
TEST(TypeInformation, ATableRowTheIdlLacksIsReported) {
  const dispatch::MemberTable real = CTolXYTable::Members();
  std::vector<dispatch::Member> rows(real.begin, real.end());
  dispatch::Member extra = rows[0];  // the X getter again, under an id of its own
  extra.id = 99;
  extra.name = "Z";
  rows.push_back(extra);
  rows[4].signature = [] { return std::string("PTR R4"); };  // XStep get, as if it were a float
  Ref<ITypeInfo> info;
  ASSERT_EQ(S_OK, dispatch::TableTypeInfo(guids::IID_TolXYTable, dispatch::MemberTable{rows.data(), rows.size()},
                                          info.put()));
  const std::vector<std::string> found = Differences(Read(info.get()), FromIdl(*IdlOf(guids::IID_TolXYTable)), false);
  EXPECT_EQ("\n  XStep: result PTR R4, IDL PTR I4\n  Z (id 99): served, not in the IDL", Joined(found));
}

// Names, kinds and help strings read the way hosts read them.
TEST(TypeInformation, MembersReadAsHostsReadThem) {
  Ref<IDispatch> controller;
  ASSERT_EQ(S_OK, CreateInstanceByProgID("BrenikMotionCtrl.TolvaController.1", IID_IDispatch,
                                         reinterpret_cast<void**>(controller.put())));
  Ref<ITypeInfo> info;
  ASSERT_EQ(S_OK, controller->GetTypeInfo(0, 0, info.put()));
  const Description d = Read(info.get());
  const Function& log = d.at({14, static_cast<int>(dispatch::Kind::Method)});
  EXPECT_EQ("GetDataLogInfo", log.name);
  EXPECT_EQ("method GetDataLogInfo", log.help);
  ASSERT_EQ(5u, log.params.size());
  EXPECT_EQ("ipOutAxisNumber", log.params[2].name);
  EXPECT_EQ("PTR I4", log.params[2].type);
  const Function& axis = d.at({19, static_cast<int>(dispatch::Kind::Get)});
  EXPECT_EQ("PTR PTR USERDEFINED TolAxis", axis.result) << "the reference leads to the axis's description";
  EXPECT_EQ("property OptoInput", d.at({7, static_cast<int>(dispatch::Kind::Get)}).help);
  EXPECT_EQ(DISP_E_BADINDEX, controller->GetTypeInfo(1, 0, info.put()));

  Ref<IDispatch> system;
  ASSERT_EQ(S_OK, CreateInstanceByProgID("BrenikMotionCtrl.TolvaControlSystem.1", IID_IDispatch,
                                         reinterpret_cast<void**>(system.put())));
  ASSERT_EQ(S_OK, system->GetTypeInfo(0, 0, info.put()));
  EXPECT_EQ(0x41u, Read(info.get()).at({100, static_cast<int>(dispatch::Kind::Get)}).funcFlags)
      << "SystemIdentity is hidden and restricted";
}

}  // namespace
}  // namespace bmc::test
