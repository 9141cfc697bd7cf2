// brenik: the library's objects for Python on POSIX, through late binding.
//
// Nothing here knows a class of the library: every object is an IDispatch,
// every member is reached by name (GetIDsOfNames) and called through Invoke,
// and what a member takes and hands back is read from the object's type
// information, so classes added to the library are served as they come.
// Values cross through VARIANTs and the library's own coercion, as they do
// from a script host on Windows.
#include <pybind11/eval.h>
#include <pybind11/pybind11.h>

#include <climits>
#include <cstdint>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <tuple>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include <BrenikMotionCtrl.h>
#include <server/reference.h>

namespace py = pybind11;

namespace {

// -------------------------------------------------------------- errors

// brenik.Error; a leaked reference, so it outlives every caller at exit.
PyObject* g_error = nullptr;

const char* const kErrorClass = R"py(
class Error(Exception):
    """A call into the library failed.

    hresult      the failure code (a signed 32-bit value, as pywin32 gives it)
    code         the catalogue number of the description, e.g. 0x2B for
                 "CTolvaControlSystem: Internal Error(0000002B)"; None when
                 the text carries no number
    description  the text the library recorded for the call; "" when none
    """

    def __init__(self, message, hresult=None, code=None, description=""):
        super().__init__(message)
        self.hresult = hresult
        self.code = code
        self.description = description
)py";

// The catalogue number at the end of a description: "...(0000002B)".
py::object CodeOf(const std::string& text) {
  if (text.size() < 10 || text.back() != ')' || text[text.size() - 10] != '(') return py::none();
  uint32_t code = 0;
  for (size_t i = text.size() - 9; i < text.size() - 1; ++i) {
    const char c = text[i];
    uint32_t digit;
    if (c >= '0' && c <= '9')
      digit = static_cast<uint32_t>(c - '0');
    else if (c >= 'A' && c <= 'F')
      digit = static_cast<uint32_t>(c - 'A' + 10);
    else
      return py::none();
    code = code * 16 + digit;
  }
  return py::int_(code);
}

std::string Hex(HRESULT hr) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "0x%08X", static_cast<uint32_t>(hr));
  return buf;
}

[[noreturn]] void Raise(const std::string& message, HRESULT hr, const std::string& description) {
  py::object cls = py::reinterpret_borrow<py::object>(g_error);
  py::object error = cls(message, py::int_(static_cast<int32_t>(hr)),
                         description.empty() ? py::none() : CodeOf(description), description);
  PyErr_SetObject(g_error, error.ptr());
  throw py::error_already_set();
}

// --------------------------------------------------------------- strings

constexpr int kNativeUtf16Order =
#if defined(__BYTE_ORDER__) && __BYTE_ORDER__ == __ORDER_BIG_ENDIAN__
    1;
#else
    -1;
#endif

BSTR BstrFromPython(py::handle text) {
  py::object bytes = py::reinterpret_steal<py::object>(
      PyUnicode_AsEncodedString(text.ptr(), kNativeUtf16Order < 0 ? "utf-16-le" : "utf-16-be", "surrogatepass"));
  if (!bytes) throw py::error_already_set();
  char* data = nullptr;
  Py_ssize_t size = 0;
  PyBytes_AsStringAndSize(bytes.ptr(), &data, &size);
  if (static_cast<size_t>(size) / sizeof(OLECHAR) > UINT_MAX) throw py::value_error("string too long");
  BSTR out = SysAllocStringLen(reinterpret_cast<const OLECHAR*>(data), static_cast<UINT>(size / sizeof(OLECHAR)));
  if (!out) throw std::bad_alloc();
  return out;
}

py::object PythonFromBstr(BSTR text) {
  if (!text) return py::str("");
  int order = kNativeUtf16Order;
  PyObject* s = PyUnicode_DecodeUTF16(reinterpret_cast<const char*>(text),
                                      static_cast<Py_ssize_t>(SysStringLen(text)) * 2, "replace", &order);
  if (!s) throw py::error_already_set();
  return py::reinterpret_steal<py::object>(s);
}

std::u16string Utf16(const std::string& ascii) { return std::u16string(ascii.begin(), ascii.end()); }

// ------------------------------------------------------------ variants

// VARIANTs that clear themselves; the array never moves once made.
class VariantArray {
 public:
  explicit VariantArray(size_t n) : v_(n) {
    for (VARIANT& x : v_) VariantInit(&x);
  }
  ~VariantArray() {
    for (VARIANT& x : v_) VariantClear(&x);
  }
  VariantArray(const VariantArray&) = delete;
  VariantArray& operator=(const VariantArray&) = delete;
  VARIANT* data() { return v_.data(); }
  VARIANT& operator[](size_t i) { return v_[i]; }
  size_t size() const { return v_.size(); }

 private:
  std::vector<VARIANT> v_;
};

class Object;
py::object Wrap(IDispatch* dispatch);  // takes over one reference
IDispatch* Unwrap(py::handle value);   // borrowed; null when not one of ours

// A Python value as a script host would pass it: bool as a Boolean, int as a
// Long (a Double beyond its range, as VBScript does), float as a Double, str
// as a string, a wrapped object as itself and None as Nothing.
void ToVariant(py::handle value, VARIANT* v) {
  if (value.is_none()) {
    v->vt = VT_DISPATCH;
    v->pdispVal = nullptr;
  } else if (PyBool_Check(value.ptr())) {
    v->vt = VT_BOOL;
    v->boolVal = value.ptr() == Py_True ? VARIANT_TRUE : VARIANT_FALSE;
  } else if (PyFloat_Check(value.ptr())) {
    v->vt = VT_R8;
    v->dblVal = PyFloat_AsDouble(value.ptr());
  } else if (PyLong_Check(value.ptr()) || PyIndex_Check(value.ptr())) {
    py::object index = py::reinterpret_steal<py::object>(PyNumber_Index(value.ptr()));
    if (!index) throw py::error_already_set();
    int overflow = 0;
    const long long x = PyLong_AsLongLongAndOverflow(index.ptr(), &overflow);
    if (x == -1 && PyErr_Occurred()) throw py::error_already_set();
    constexpr long long kExact = 1LL << 53;  // every integer up to here is an exact Double
    if (!overflow && x >= INT32_MIN && x <= INT32_MAX) {
      v->vt = VT_I4;
      v->lVal = static_cast<LONG>(x);
    } else if (!overflow && x >= -kExact && x <= kExact) {
      v->vt = VT_R8;
      v->dblVal = static_cast<double>(x);
    } else {
      throw py::value_error("integer too large for an automation value");
    }
  } else if (PyUnicode_Check(value.ptr())) {
    v->bstrVal = BstrFromPython(value);
    v->vt = VT_BSTR;
  } else if (IDispatch* d = Unwrap(value)) {
    d->AddRef();
    v->vt = VT_DISPATCH;
    v->pdispVal = d;
  } else {
    throw py::type_error(std::string("cannot pass a ") + Py_TYPE(value.ptr())->tp_name + " to the library");
  }
}

py::object FromVariant(const VARIANT& v) {
  if (v.vt == (VT_BYREF | VT_VARIANT)) return v.pvarVal ? FromVariant(*v.pvarVal) : py::none();
  switch (v.vt) {
    case VT_EMPTY:
    case VT_NULL: return py::none();
    case VT_I1: return py::int_(static_cast<int>(v.cVal));
    case VT_I2: return py::int_(v.iVal);
    case VT_I4:
    case VT_INT: return py::int_(v.lVal);
    case VT_I8: return py::int_(static_cast<long long>(v.llVal));
    case VT_UI1: return py::int_(static_cast<unsigned>(v.bVal));
    case VT_UI2: return py::int_(static_cast<unsigned>(v.uiVal));
    case VT_UI4:
    case VT_UINT: return py::int_(static_cast<unsigned long>(v.ulVal));
    case VT_UI8: return py::int_(static_cast<unsigned long long>(v.ullVal));
    case VT_ERROR: return py::int_(v.scode);
    case VT_R4: return py::float_(v.fltVal);
    case VT_R8:
    case VT_DATE: return py::float_(v.dblVal);
    case VT_BOOL: return py::bool_(v.boolVal != VARIANT_FALSE);
    case VT_BSTR: return PythonFromBstr(v.bstrVal);
    case VT_DISPATCH:
      if (!v.pdispVal) return py::none();
      v.pdispVal->AddRef();
      return Wrap(v.pdispVal);
    case VT_UNKNOWN: {
      if (!v.punkVal) return py::none();
      void* d = nullptr;
      if (FAILED(v.punkVal->QueryInterface(IID_IDispatch, &d)) || !d)
        throw py::type_error("the library returned an object without late binding");
      return Wrap(static_cast<IDispatch*>(d));
    }
    default:
      throw py::type_error("the library returned an automation type the module does not know (" + std::to_string(v.vt) +
                           ")");
  }
}

// ---------------------------------------------------------- type information

// What an object's type information says of one member: how a call passes
// each parameter and what comes back. Types are kept as Python annotations,
// the same text for signatures, help and the stubs.
struct ParamInfo {
  std::string name;
  std::string annotation;  // "int", "float", "str", "TolAxis", "Dispatch | None"
  bool out = false;        // a pointer to a number: the call hands back what the member wrote
};
struct FuncInfo {
  DISPID id = DISPID_UNKNOWN;
  INVOKEKIND kind = INVOKE_FUNC;
  std::string name, help;
  std::vector<ParamInfo> params;
  std::string result;   // the result's annotation; empty when there is none
  bool hidden = false;  // restricted or hidden: callable, but not listed
  size_t Inputs() const {
    size_t n = 0;
    for (const ParamInfo& p : params) n += !p.out;
    return n;
  }
};
struct ClassInfo {
  std::string name, help;
  std::vector<FuncInfo> funcs;
  const FuncInfo* Find(DISPID id, INVOKEKIND kind) const {
    for (const FuncInfo& f : funcs)
      if (f.id == id && f.kind == kind) return &f;
    return nullptr;
  }
};

std::string Narrow(BSTR text) { return text ? py::str(PythonFromBstr(text)).cast<std::string>() : std::string(); }

// A value of a C++ type as Python sees it. Unsigned longs above 2**31 - 1
// come back as float, as the library hands them to script hosts.
std::string Annotation(std::string type, bool result) {
  if (!type.empty() && type.back() == '*' && type != "IUnknown*" && type != "IDispatch*") type.pop_back();
  if (type == "long" || type == "unsigned short") return "int";
  if (type == "unsigned long") return result ? "int | float" : "int";
  if (type == "float") return "float";
  if (type == "BSTR") return "str";
  if (type == "IUnknown*" || type == "IDispatch*") return "Dispatch | None";
  if (type == "VARIANT" || type.empty()) return "object";
  return type;  // an interface of the library: its class
}

// A pointer to a number: the call hands back what the member wrote.
bool PointsToNumber(const std::string& type) {
  static const std::unordered_set<std::string> numbers = {"long*", "unsigned long*", "unsigned short*", "float*"};
  return numbers.count(type) != 0;
}

// Read once per interface: every object of a class shares it.
std::shared_ptr<const ClassInfo> ReadClassInfo(IDispatch* dispatch) {
  static std::map<std::string, std::shared_ptr<const ClassInfo>> known;  // under the GIL
  ITypeInfo* info = nullptr;
  if (FAILED(dispatch->GetTypeInfo(0, 0, &info)) || !info) return nullptr;
  auto c = std::make_shared<ClassInfo>();
  BSTR name = nullptr, help = nullptr;
  if (SUCCEEDED(info->GetDocumentation(MEMBERID_NIL, &name, &help, nullptr, nullptr))) {
    c->name = Narrow(name);
    c->help = Narrow(help);
  }
  SysFreeString(name);
  SysFreeString(help);
  info->Release();
  if (auto it = known.find(c->name); it != known.end()) return it->second;
  // The class reference's text, where it has one, is the help.
  if (const char* doc = bmc_reference_doc(c->name.c_str(), "")) c->help = doc;
  for (const bmc::MemberSignature& m : bmc::DescribeMembers(dispatch)) {
    FuncInfo f;
    f.id = m.id;
    f.kind = m.kind == "get" ? INVOKE_PROPERTYGET : m.kind == "put" ? INVOKE_PROPERTYPUT : INVOKE_FUNC;
    f.name = m.name;
    f.help = m.help;
    if (const char* doc = bmc_reference_doc(c->name.c_str(), m.name.c_str())) f.help = doc;
    f.hidden = m.hidden;
    for (size_t p = 0; p < m.params.size(); ++p) {
      ParamInfo param;
      param.name = m.params[p].name;
      if (param.name.empty())
        param.name = f.kind == INVOKE_PROPERTYPUT && p + 1 == m.params.size() ? "value" : "arg" + std::to_string(p + 1);
      param.out = PointsToNumber(m.params[p].type);
      param.annotation = Annotation(m.params[p].type, param.out);
      f.params.push_back(std::move(param));
    }
    if (m.result != "void") f.result = Annotation(m.result, true);
    c->funcs.push_back(std::move(f));
  }
  known[c->name] = c;
  return c;
}

// What a call hands back, as an annotation: the result, then the out-values.
std::string ReturnAnnotation(const FuncInfo& f) {
  std::vector<std::string> parts;
  if (!f.result.empty()) parts.push_back(f.result);
  for (const ParamInfo& p : f.params)
    if (p.out) parts.push_back(p.annotation);
  if (parts.empty()) return "None";
  if (parts.size() == 1) return parts[0];
  std::string t = "tuple[";
  for (size_t i = 0; i < parts.size(); ++i) t += (i ? ", " : "") + parts[i];
  return t + "]";
}

// ---------------------------------------------------------------- calls

std::string ArgumentMessage(const std::string& name, HRESULT hr, UINT argErr, size_t given, bool tooFew) {
  switch (hr) {
    case DISP_E_MEMBERNOTFOUND: return name + ": not available this way (no such property or method)";
    case DISP_E_BADPARAMCOUNT: return name + (tooFew ? ": too few arguments" : ": too many arguments");
    case DISP_E_PARAMNOTFOUND: return name + ": too few arguments";
    case DISP_E_TYPEMISMATCH:
      if (argErr < given) return name + ": argument " + std::to_string(given - argErr) + " has the wrong type or range";
      return name + ": type mismatch";
    case DISP_E_NONAMEDARGS: return name + ": named arguments are not supported";
    default: return name + ": failed (" + Hex(hr) + ")";
  }
}

struct ExcepInfo : EXCEPINFO {
  ExcepInfo() : EXCEPINFO{} {}
  ~ExcepInfo() {
    SysFreeString(bstrSource);
    SysFreeString(bstrDescription);
    SysFreeString(bstrHelpFile);
  }
  [[noreturn]] void Raise(const std::string& name) const {
    const HRESULT code = scode ? scode : E_FAIL;
    const std::string description = bstrDescription ? Narrow(bstrDescription) : "";
    ::Raise(description.empty() ? name + ": failed (" + Hex(code) + ")" : description, code, description);
  }
};

class Object {
 public:
  explicit Object(IDispatch* dispatch) : dispatch_(dispatch), class_(ReadClassInfo(dispatch)) {}
  ~Object() {
    if (dispatch_) dispatch_->Release();
  }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  IDispatch* dispatch() const { return dispatch_; }
  const ClassInfo* Class() const { return class_.get(); }
  std::shared_ptr<const ClassInfo> SharedClass() const { return class_; }

  // The member's dispatch id; none when the object has no such name.
  bool Id(const std::string& name, DISPID* id) {
    auto it = ids_.find(name);
    if (it != ids_.end()) {
      *id = it->second;
      return it->second != DISPID_UNKNOWN;
    }
    std::u16string wide = Utf16(name);
    LPOLESTR names[1] = {wide.data()};
    DISPID found = DISPID_UNKNOWN;
    const HRESULT hr = dispatch_->GetIDsOfNames(GUID_NULL, names, 1, 0, &found);
    if (FAILED(hr)) found = DISPID_UNKNOWN;
    ids_[name] = found;
    *id = found;
    return found != DISPID_UNKNOWN;
  }

  // A get or method call. The type information says which parameters are
  // out-parameters: each goes as a variable (holding what the caller passed
  // for it, if anything), and what the member wrote comes back after the
  // result, as pywin32 hands them back.
  py::object Call(DISPID id, const std::string& name, WORD flags, const FuncInfo* f, const py::args& args) {
    const size_t given = args.size();
    const size_t declared = f ? f->params.size() : 0;
    size_t count = given;
    while (count < declared && f->params[count].out) ++count;
    VariantArray slots(count);    // the arguments, last first
    VariantArray targets(count);  // the out-parameters' variables, by position
    for (size_t i = 0; i < count; ++i) {
      VARIANT& slot = slots[count - 1 - i];
      if (i < declared && f->params[i].out) {
        if (i < given && !args[i].is_none()) ToVariant(args[i], &targets[i]);
        slot.vt = VT_BYREF | VT_VARIANT;
        slot.pvarVal = &targets[i];
      } else {
        ToVariant(args[i], &slot);
      }
    }
    VARIANT result;
    VariantInit(&result);
    struct ClearResult {
      VARIANT* r;
      ~ClearResult() { VariantClear(r); }
    } clearResult{&result};
    ExcepInfo excep;
    UINT argErr = UINT_MAX;
    HRESULT hr;
    {
      py::gil_scoped_release unlocked;  // the call may wait for the line
      DISPPARAMS params{slots.data(), nullptr, static_cast<UINT>(count), 0};
      hr = dispatch_->Invoke(id, GUID_NULL, 0, flags, &params, &result, &excep, &argErr);
    }
    // A Ctrl-C that came during the call is the caller's next exception.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    if (hr == DISP_E_EXCEPTION) excep.Raise(name);
    if (FAILED(hr)) {
      const bool tooFew = hr == DISP_E_PARAMNOTFOUND || (hr == DISP_E_BADPARAMCOUNT && count < declared);
      Raise(ArgumentMessage(name, hr, argErr, count, tooFew), hr, "");
    }

    std::vector<py::object> values;
    if (f ? !f->result.empty() : result.vt != VT_EMPTY) values.push_back(FromVariant(result));
    for (size_t i = 0; i < count; ++i)
      if (i < declared && f->params[i].out) values.push_back(FromVariant(targets[i]));
    if (values.empty()) return py::none();
    if (values.size() == 1) return values[0];
    py::tuple t(values.size());
    for (size_t i = 0; i < values.size(); ++i) t[i] = values[i];
    return t;
  }

  // A property put: index arguments first, the value last.
  void Put(DISPID id, const std::string& name, const py::args& args) {
    const size_t given = args.size();
    if (given == 0) Raise(name + ": a value is needed", DISP_E_PARAMNOTFOUND, "");
    VariantArray slots(given);  // [value][indexes, last first]
    ToVariant(args[given - 1], &slots[0]);
    for (size_t i = 0; i + 1 < given; ++i) ToVariant(args[i], &slots[given - 1 - i]);
    DISPID named = DISPID_PROPERTYPUT;
    DISPPARAMS params{slots.data(), &named, static_cast<UINT>(given), 1};
    // An object is stored as a script host's Set does it; a member that has
    // only a plain put takes it that way.
    const bool object = slots[0].vt == VT_DISPATCH;
    ExcepInfo excep;
    UINT argErr = UINT_MAX;
    HRESULT hr;
    {
      py::gil_scoped_release unlocked;
      hr = dispatch_->Invoke(id, GUID_NULL, 0, object ? DISPATCH_PROPERTYPUTREF : DISPATCH_PROPERTYPUT, &params,
                             nullptr, &excep, &argErr);
      if (object && hr == DISP_E_MEMBERNOTFOUND)
        hr = dispatch_->Invoke(id, GUID_NULL, 0, DISPATCH_PROPERTYPUT, &params, nullptr, &excep, &argErr);
    }
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    if (hr == DISP_E_EXCEPTION) excep.Raise(name);
    if (FAILED(hr)) {
      // Slot 0 holds the value, the caller's last argument; the message
      // counts from the first.
      Raise(ArgumentMessage(name, hr, argErr, given, hr == DISP_E_PARAMNOTFOUND), hr, "");
    }
  }

 private:
  IDispatch* dispatch_;
  std::shared_ptr<const ClassInfo> class_;       // null for an object without type information
  std::unordered_map<std::string, DISPID> ids_;  // DISPID_UNKNOWN: no such name
};

Object& Of(py::handle wrapper) { return wrapper.cast<Object&>(); }

// Python functions for the members, with their signatures and help: made by
// _bind (kBindHelper) around the call.
PyObject* g_bind = nullptr;  // a leaked reference, like the error class

const char* const kBindHelper = R"py(
import inspect

def _bind(call, qualname, params, returns, doc):
    """A function that calls the member, with its signature for help() and inspect."""
    P = inspect.Parameter
    if params is None:
        signature = inspect.Signature([P("args", P.VAR_POSITIONAL)])
    else:
        signature = inspect.Signature(
            [P(name, P.POSITIONAL_OR_KEYWORD, annotation=annotation + " | None" if out else annotation,
               default=None if out else P.empty)
             for name, annotation, out in params], return_annotation=returns)

    def member(*args, **kwargs):
        # Positional calls go as they are: the library judges the count.
        if not kwargs:
            return call(*args)
        bound = signature.bind(*args, **kwargs)
        return call(*bound.args)

    member.__name__ = qualname.rsplit(".", 1)[-1]
    member.__qualname__ = qualname
    member.__doc__ = doc
    member.__signature__ = signature
    return member
)py";

std::string Doc(const ClassInfo* c, const FuncInfo* f, bool put) {
  if (!f) return "";
  std::string doc = f->help;
  bool outs = false;
  for (const ParamInfo& p : f->params) outs |= p.out;
  if (outs) {
    doc += "\n\nReturns ";
    std::vector<std::string> names;
    if (!f->result.empty()) names.push_back("the result");
    for (const ParamInfo& p : f->params)
      if (p.out) names.push_back(p.name);
    for (size_t i = 0; i < names.size(); ++i) doc += (i ? ", " : "") + names[i];
    doc += names.size() > 1 ? " as a tuple; an out-parameter given a value takes it in." : ".";
  }
  if (put) doc += "\n\nWrites the property " + f->name + " of " + (c ? c->name : std::string("the object")) + ".";
  return doc;
}

// A member reached by name, as a function bound to the wrapper; Set<Name>
// writes the property <Name> with its index arguments and the value last.
py::object BindMember(py::object self, DISPID id, const std::string& name, bool put) {
  Object& object = Of(self);
  const ClassInfo* c = object.Class();
  const FuncInfo* f = nullptr;
  if (c) {
    f = put ? c->Find(id, INVOKE_PROPERTYPUT) : c->Find(id, INVOKE_FUNC);
    if (!f && !put) f = c->Find(id, INVOKE_PROPERTYGET);
  }
  py::cpp_function call = put ? py::cpp_function([self, id, name](py::args args) {
    Of(self).Put(id, name, args);
    return py::object(py::none());
  })
                              : py::cpp_function([self, id, name, f](py::args args) {
                                  return Of(self).Call(id, name, DISPATCH_METHOD | DISPATCH_PROPERTYGET, f, args);
                                });
  py::object params = py::none();
  std::string returns = "None";
  if (f) {
    py::list list;
    for (const ParamInfo& p : f->params) list.append(py::make_tuple(p.name, p.annotation, p.out));
    params = list;
    if (!put) returns = ReturnAnnotation(*f);
  }
  const std::string qualname = (c ? c->name : std::string("Dispatch")) + "." + (put ? "Set" : "") + name;
  return py::reinterpret_borrow<py::object>(g_bind)(call, qualname, params, returns, Doc(c, f, put));
}

py::object GetAttribute(py::object self, const std::string& name) {
  if (name.size() >= 2 && name[0] == '_' && name[1] == '_') throw py::attribute_error(name);
  Object& object = Of(self);
  DISPID id;
  if (!object.Id(name, &id)) {
    // pywin32's form for writing a property with index arguments.
    if (name.size() > 3 && name.compare(0, 3, "Set") == 0 && object.Id(name.substr(3), &id))
      return BindMember(self, id, name.substr(3), true);
    throw py::attribute_error("the object has no member '" + name + "'");
  }
  // A property without index arguments reads as its value; everything else
  // is a member to call. Attribute access never calls a method.
  const ClassInfo* c = object.Class();
  const FuncInfo* get = c ? c->Find(id, INVOKE_PROPERTYGET) : nullptr;
  if (get && get->Inputs() == 0) return object.Call(id, name, DISPATCH_PROPERTYGET, get, py::args());
  return BindMember(self, id, name, false);
}

void SetAttribute(py::object self, const std::string& name, py::object value) {
  if (!name.empty() && name[0] == '_') throw py::attribute_error("cannot set '" + name + "'");
  Object& object = Of(self);
  DISPID id;
  if (!object.Id(name, &id)) throw py::attribute_error("the object has no member '" + name + "'");
  py::tuple args(1);
  args[0] = std::move(value);
  object.Put(id, name, py::reinterpret_borrow<py::args>(args));
}

// The members' names, for dir() and completion.
py::list Members(const Object& object) {
  py::list names;
  if (const ClassInfo* c = object.Class()) {
    std::unordered_set<std::string> seen;
    for (const FuncInfo& f : c->funcs) {
      if (f.hidden) continue;
      if (seen.insert(f.name).second) names.append(f.name);
      if (f.kind == INVOKE_PROPERTYPUT && f.params.size() > 1 && seen.insert("Set" + f.name).second)
        names.append("Set" + f.name);
    }
  }
  return names;
}

// The object's members as data, for the stubs: kind, parameters with their
// annotations, what a call returns, help.
py::dict Describe(const Object& object) {
  py::dict out;
  const ClassInfo* c = object.Class();
  if (!c) throw py::type_error("the object has no type information");
  out["name"] = c->name;
  out["help"] = c->help;
  py::list members;
  for (const FuncInfo& f : c->funcs) {
    if (f.hidden) continue;
    py::dict m;
    m["name"] = f.name;
    m["kind"] = f.kind == INVOKE_PROPERTYGET ? "get" : f.kind == INVOKE_FUNC ? "method" : "put";
    m["help"] = f.help;
    py::list params;
    for (const ParamInfo& p : f.params) params.append(py::make_tuple(p.name, p.annotation, p.out));
    m["params"] = params;
    m["returns"] = ReturnAnnotation(f);
    members.append(m);
  }
  out["members"] = members;
  return out;
}

// The object's identity, as COM defines it: its IUnknown.
uintptr_t Identity(const Object& object) {
  void* unknown = nullptr;
  if (FAILED(object.dispatch()->QueryInterface(IID_IUnknown, &unknown)) || !unknown)
    return reinterpret_cast<uintptr_t>(object.dispatch());
  static_cast<IUnknown*>(unknown)->Release();
  return reinterpret_cast<uintptr_t>(unknown);
}

py::handle g_objectType;

py::object Wrap(IDispatch* dispatch) { return py::cast(std::make_unique<Object>(dispatch)); }

IDispatch* Unwrap(py::handle value) {
  if (!py::isinstance(value, g_objectType)) return nullptr;
  return value.cast<Object&>().dispatch();
}

std::unique_ptr<Object> CreateByProgId(const std::string& progId) {
  std::u16string wide = Utf16(progId);
  CLSID clsid;
  HRESULT hr = CLSIDFromProgID(wide.c_str(), &clsid);
  if (FAILED(hr)) Raise(progId + ": no such class (" + Hex(hr) + ")", hr, "");
  IDispatch* dispatch = nullptr;
  hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(&dispatch));
  if (FAILED(hr) || !dispatch) Raise(progId + ": cannot create the object (" + Hex(hr) + ")", hr, "");
  return std::make_unique<Object>(dispatch);
}

// ---------------------------------------------------------------- trace

// The Python callable behind the library's trace sink. The library may drop
// its copy on any thread, so the reference is let go under the GIL, and not
// at all once the interpreter is gone.
struct PythonSink {
  PyObject* callable;
  explicit PythonSink(py::object f) : callable(f.release().ptr()) {}
  ~PythonSink() {
    if (!Py_IsInitialized()) return;
    py::gil_scoped_acquire locked;
    Py_DECREF(callable);
  }
  void operator()(const std::string& line) const {
    if (!Py_IsInitialized()) return;
    py::gil_scoped_acquire locked;
    // A line may come while an exception is on its way (an object released
    // during unwinding); it is set aside for the call.
    PyObject *type, *value, *traceback;
    PyErr_Fetch(&type, &value, &traceback);
    PyObject* text = PyUnicode_DecodeUTF8(line.data(), static_cast<Py_ssize_t>(line.size()), "replace");
    PyObject* r = text ? PyObject_CallOneArg(callable, text) : nullptr;
    Py_XDECREF(text);
    // A failing sink must not fail the member it traces.
    if (!r) PyErr_WriteUnraisable(callable);
    Py_XDECREF(r);
    PyErr_Restore(type, value, traceback);
  }
};

void SetTrace(py::object callable) {
  if (callable.is_none()) {
    bmc::trace::SetSink({});
    return;
  }
  if (!PyCallable_Check(callable.ptr())) throw py::type_error("trace needs a callable or None");
  auto sink = std::make_shared<PythonSink>(std::move(callable));
  bmc::trace::SetSink([sink](const std::string& line) { (*sink)(line); });
}

void MapPort(int n, py::object path) {
  py::object fspath = py::module_::import("os").attr("fspath")(path);
  if (!py::isinstance<py::str>(fspath)) throw py::type_error("map_port needs a text path");
  if (n < 1 || n > 9) throw py::value_error("map_port: port number " + std::to_string(n) + " is outside 1..9");
  const std::string device = fspath.cast<std::string>();
  if (device.find('\0') != std::string::npos) throw py::value_error("map_port: the path holds a NUL character");
  if (!bmc::SetComPortPath(n, device)) {
    // A malformed device server URL leaves a description of what is wrong.
    const std::string why = bmc::TakeErrorDescription().value_or("COM" + std::to_string(n) + " not mapped");
    throw py::value_error("map_port: " + why);
  }
}

}  // namespace

PYBIND11_MODULE(brenik, m) {
  m.doc() =
      "BrenikMotionCtrl objects for Python, by late binding as win32com.client.Dispatch gives them "
      "on Windows.";

  py::dict scope;
  scope["__name__"] = "brenik";
  py::exec(kErrorClass, scope);
  py::object error = scope["Error"];
  m.attr("Error") = error;
  g_error = error.inc_ref().ptr();

  py::dict helpers;
  helpers["__name__"] = "brenik";
  py::exec(kBindHelper, helpers);
  g_bind = py::object(helpers["_bind"]).inc_ref().ptr();

  py::class_<Object> object(m, "Dispatch",
                            "Dispatch(progid): a new object of the class registered under progid.\n\n"
                            "Properties are attributes; methods and indexed properties are called "
                            "(obj.Parameter(5)); an indexed property is written with "
                            "obj.SetParameter(5, value). Out-parameters come back in a tuple. "
                            "dir(obj) lists the members; help(obj.Member) gives its signature.");
  g_objectType = object;
  object.def(py::init(&CreateByProgId), py::arg("progid"))
      .def("__getattr__", &GetAttribute)
      .def("__setattr__", &SetAttribute)
      .def("__dir__", &Members)
      .def("__eq__",
           [](const Object& a, py::object b) {
             return py::isinstance(b, g_objectType) && Identity(a) == Identity(b.cast<const Object&>());
           })
      .def("__hash__", [](const Object& a) { return Identity(a); })
      .def("__repr__", [](const Object& a) {
        char buf[64];
        std::snprintf(buf, sizeof buf, "<brenik.Dispatch object at 0x%zx>", static_cast<size_t>(Identity(a)));
        return std::string(buf);
      });

  m.def("map_port", &MapPort, py::arg("n"), py::arg("path"),
        "Serve the port name COMn (n = 1..9) by the device at path; an empty path restores /dev/ttyS{n-1}.");
  m.def("describe", &Describe, py::arg("object"),
        "The object's members from its type information: name, kind, parameters (name, annotation, "
        "whether it is an out-parameter), what a call returns and the help string.");
  m.def("trace", &SetTrace, py::arg("callable"),
        "Hand every trace line of the library to callable(line); None switches tracing off.");

  // The sink holds a Python callable: drop it while the interpreter still runs.
  py::module_::import("atexit").attr("register")(py::cpp_function([] { bmc::trace::SetSink({}); }));
}
