// The component-object platform as the classes see it: the real COM and OLE
// Automation headers on Windows, our own equivalents elsewhere, plus the few
// helpers both share.
#pragma once

#ifdef _WIN32
#include <windows.h>
#include <ole2.h>
#include <oleauto.h>
#include <ocidl.h>
#else
#include "runtime/posix/com.h"
#endif

#include <optional>
#include <string>
#include <vector>

#include "runtime/export.h"

namespace bmc {

// A new automation string from narrow text (UTF-8 on POSIX, the ANSI code
// page on Windows). Caller frees it.
BMC_API BSTR AllocBstr(const std::string& text);
// Narrow text of an automation string; a null string reads as none.
BMC_API std::optional<std::string> NarrowFromBstr(BSTR text);
// The same for a literal ProgID or member name (ASCII).
BMC_API std::u16string Utf16FromAscii(const char* text);

// CLSIDFromProgID for an ASCII ProgID.
BMC_API HRESULT ResolveProgID(const char* progId, CLSID* clsid);

// CLSIDFromProgID then CoCreateInstance (in-process), as every class that
// makes another one does. No object and a failure code when either fails.
BMC_API HRESULT CreateInstanceByProgID(const char* progId, REFIID iid, void** out);

// The description the calling thread's error object carries, taking the
// object like a host does; none when there is no error object.
BMC_API std::optional<std::string> TakeErrorDescription();

// One member of an object as its type information describes it, for
// listings such as `brenikctl members TolAxis`: kind ("get", "put" or
// "method"), name, signature as C++ reads it ("long MoveAbsolute(long
// Destination, long MoveMode)" for a method, the value's type first for a
// property) and help string.
struct MemberSignature {
  struct Param {
    std::string name;  // empty where the type information names none (a put's value)
    std::string type;  // as C++ writes it: "long", "unsigned short*", "TolAxis*"
    bool out;          // the member writes through it
  };
  DISPID id = 0;
  std::string kind, name, signature, help;
  std::string result;  // the type of what a call hands back; "void" for nothing
  std::vector<Param> params;
  bool hidden = false;  // restricted or hidden: not for hosts to show or call
};

namespace detail {

inline std::string TypeText(ITypeInfo* info, const TYPEDESC& t) {
  switch (t.vt) {
    case VT_I4: return "long";
    case VT_UI4: return "unsigned long";
    case VT_UI2: return "unsigned short";
    case VT_R4: return "float";
    case VT_BSTR: return "BSTR";
    case VT_UNKNOWN: return "IUnknown*";
    case VT_DISPATCH: return "IDispatch*";
    case VT_VOID:
    case VT_HRESULT: return "void";
    case VT_PTR: return TypeText(info, *t.lptdesc) + "*";
    case VT_USERDEFINED: {
      ITypeInfo* other = nullptr;
      BSTR name = nullptr;
      if (SUCCEEDED(info->GetRefTypeInfo(t.hreftype, &other)) && other) {
        other->GetDocumentation(MEMBERID_NIL, &name, nullptr, nullptr, nullptr);
        other->Release();
      }
      std::string text = NarrowFromBstr(name).value_or("?");
      SysFreeString(name);
      return text;
    }
    default: return "VARIANT";
  }
}

}  // namespace detail

// The members of object in the order of its type information; empty when it
// has none. Works alike on both platforms (IUnknown's and IDispatch's own
// functions left out).
inline std::vector<MemberSignature> DescribeMembers(IDispatch* object) {
  std::vector<MemberSignature> out;
  ITypeInfo* info = nullptr;
  if (!object || FAILED(object->GetTypeInfo(0, 0, &info)) || !info) return out;
  TYPEATTR* attr = nullptr;
  if (SUCCEEDED(info->GetTypeAttr(&attr)) && attr) {
    const WORD count = attr->cFuncs;
    info->ReleaseTypeAttr(attr);
    for (UINT i = 0; i < count; ++i) {
      FUNCDESC* f = nullptr;
      if (FAILED(info->GetFuncDesc(i, &f)) || !f) continue;
      if (f->memid > 0 && f->memid < 0x60000000) {
        BSTR names[32] = {};
        UINT got = 0;
        info->GetNames(f->memid, names, 32, &got);
        BSTR doc = nullptr;
        info->GetDocumentation(f->memid, nullptr, &doc, nullptr, nullptr);
        MemberSignature m;
        m.id = f->memid;
        m.hidden = (f->wFuncFlags & (FUNCFLAG_FRESTRICTED | FUNCFLAG_FHIDDEN)) != 0;
        m.kind = f->invkind == INVOKE_FUNC ? "method" : f->invkind == INVOKE_PROPERTYGET ? "get" : "put";
        m.name = got ? NarrowFromBstr(names[0]).value_or("") : "";
        m.help = NarrowFromBstr(doc).value_or("");
        m.result = detail::TypeText(info, f->elemdescFunc.tdesc);
        m.signature = m.result + " " + m.name + "(";
        for (SHORT p = 0; p < f->cParams; ++p) {
          const ELEMDESC& e = f->lprgelemdescParam[p];
          const USHORT flags = e.paramdesc.wParamFlags;
          const UINT k = static_cast<UINT>(p) + 1;
          // Names belong to an id's first function; a put's value has none.
          MemberSignature::Param param{k < got ? NarrowFromBstr(names[k]).value_or("") : "",
                                       detail::TypeText(info, e.tdesc), (flags & PARAMFLAG_FOUT) != 0};
          if (p) m.signature += ", ";
          if (param.out) m.signature += (flags & PARAMFLAG_FIN) ? "[in, out] " : "[out] ";
          m.signature += param.type + (param.name.empty() ? "" : " " + param.name);
          m.params.push_back(std::move(param));
        }
        m.signature += ")";
        for (UINT k = 0; k < got; ++k) SysFreeString(names[k]);
        SysFreeString(doc);
        out.push_back(std::move(m));
      }
      info->ReleaseFuncDesc(f);
    }
  }
  info->Release();
  return out;
}

}  // namespace bmc
