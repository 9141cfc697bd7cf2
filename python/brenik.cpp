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
#include <csignal>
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

    hresult       the failure code (a signed 32-bit value, as pywin32 gives it)
    code          the catalogue number of the description, e.g. 0x2B for
                  "CTolvaControlSystem: Internal Error(0000002B)"; None when
                  the text carries no number
    description   the text the library recorded for the call; "" when none
    port_failure  why the line failed, in the port's words, e.g. "no reply
                  from address 1 within 300 ms"; "" when the port did not fail

    str() gives the description and, after a colon, the port's reason.
    """

    def __init__(self, message, hresult=None, code=None, description="", port_failure=""):
        super().__init__(message)
        self.hresult = hresult
        self.code = code
        self.description = description
        self.port_failure = port_failure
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

// The port's reason, when there is one, follows the text the message starts
// with: "<catalogue text>: <port reason>", as the tools print it.
[[noreturn]] void Raise(std::string message, HRESULT hr, const std::string& description,
                        const std::string& portFailure = "") {
  if (!portFailure.empty()) message += ": " + portFailure;
  py::object cls = py::reinterpret_borrow<py::object>(g_error);
  py::object error = cls(message, py::int_(static_cast<int32_t>(hr)),
                         description.empty() ? py::none() : CodeOf(description), description, portFailure);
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

// What an attribute name stands for on one class, resolved on its first use
// and kept with the class: every later use is a look-up.
struct Member {
  enum Kind {
    kNone,   // no such member
    kValue,  // a property without index arguments: read as an attribute
    kCall,   // a method or an indexed property: a function to call
    kSet,    // Set<Name>: writes the indexed property <Name>
  };
  Kind kind = kNone;
  DISPID id = DISPID_UNKNOWN;
  std::string name;              // the member as messages name it: as asked, less "Set"
  const FuncInfo* f = nullptr;   // the call's shape; null without type information
  py::object bind;               // makes the member's function for one object (kBindHelper)
};
using MemberTable = std::unordered_map<std::string, Member>;

struct ClassInfo {
  std::string name, help;
  std::vector<FuncInfo> funcs;
  mutable MemberTable members;  // under the GIL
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
  // Under the GIL; never destroyed, as it holds Python objects that must
  // not go after the interpreter has.
  static auto& known = *new std::map<std::string, std::shared_ptr<const ClassInfo>>;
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
  [[noreturn]] void Raise(const std::string& name, const std::string& portFailure) const {
    const HRESULT code = scode ? scode : E_FAIL;
    const std::string description = bstrDescription ? Narrow(bstrDescription) : "";
    ::Raise(description.empty() ? name + ": failed (" + Hex(code) + ")" : description, code, description, portFailure);
  }
};

// While a call waits on the line, Python's Ctrl-C has no way in: its handler
// only marks the signal, and the interpreter acts on it once the call is
// back. So the call leaves a check with the thread's waits, which ask it
// when a signal cuts them short and once a period in long waits: when a
// SIGINT has come, the wait ends as a time-out would, and the signal is
// handed back to Python when the call returns (out of the line's lock),
// where its handler runs as usual. Python acts on signals in its main thread
// only; calls from other threads wait as they always did.
class InterruptibleWait {
 public:
  static constexpr uint32_t kPeriodMs = 100;
  static void NoteMainThread(unsigned long ident) { mainThread_ = ident; }

  // *interrupted says afterwards whether the wait took a Ctrl-C.
  explicit InterruptibleWait(bool* interrupted)
      : interrupted_(interrupted), armed_(PyThread_get_thread_ident() == mainThread_) {
    if (armed_) bmc::SetWaitCheck(&Check, interrupted_, kPeriodMs);
  }
  ~InterruptibleWait() {
    if (armed_) bmc::SetWaitCheck(nullptr, nullptr, 0);
  }
  InterruptibleWait(const InterruptibleWait&) = delete;
  InterruptibleWait& operator=(const InterruptibleWait&) = delete;

 private:
  static bool Check(void* interrupted) {
    PyGILState_STATE state = PyGILState_Ensure();
    // Takes the mark without running the handler: a handler that calls the
    // library would find the line locked by this very call.
    const bool taken = PyOS_InterruptOccurred() != 0;
    PyGILState_Release(state);
    *static_cast<bool*>(interrupted) = taken;
    return taken;
  }

  static inline unsigned long mainThread_ = 0;
  bool* interrupted_;
  bool armed_;
};

// The library's object behind a wrapper, shared with the functions of the
// members fetched from it: a fetched member keeps the object alive, but the
// wrapper, which keeps those functions, is not kept alive by them, so
// dropping the last wrapper still releases the object at once.
class Core {
 public:
  explicit Core(IDispatch* dispatch) : dispatch_(dispatch), class_(ReadClassInfo(dispatch)) {}
  ~Core() {
    if (dispatch_) dispatch_->Release();
  }
  Core(const Core&) = delete;
  Core& operator=(const Core&) = delete;

  IDispatch* dispatch() const { return dispatch_; }
  const ClassInfo* Class() const { return class_.get(); }

  // What name stands for on this object's class.
  Member& Resolve(const std::string& name) {
    MemberTable& table = class_ ? class_->members : own_;
    auto it = table.find(name);
    if (it != table.end()) return it->second;
    Member m;
    if (Id(name, &m.id)) {
      m.name = name;
      const FuncInfo* get = class_ ? class_->Find(m.id, INVOKE_PROPERTYGET) : nullptr;
      // A property without index arguments reads as its value; everything
      // else is a member to call. Attribute access never calls a method.
      if (get && get->Inputs() == 0) {
        m.kind = Member::kValue;
        m.f = get;
      } else {
        m.kind = Member::kCall;
        m.f = class_ ? class_->Find(m.id, INVOKE_FUNC) : nullptr;
        if (!m.f) m.f = get;
      }
    } else if (name.size() > 3 && name.compare(0, 3, "Set") == 0 && Id(name.substr(3), &m.id)) {
      // pywin32's form for writing a property with index arguments.
      m.kind = Member::kSet;
      m.name = name.substr(3);
      m.f = class_ ? class_->Find(m.id, INVOKE_PROPERTYPUT) : nullptr;
    }
    return table.emplace(name, std::move(m)).first->second;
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
    std::string portFailure;
    bool interrupted = false;
    {
      py::gil_scoped_release unlocked;  // the call may wait for the line
      InterruptibleWait wait(&interrupted);
      DISPPARAMS params{slots.data(), nullptr, static_cast<UINT>(count), 0};
      hr = dispatch_->Invoke(id, GUID_NULL, 0, flags, &params, &result, &excep, &argErr);
      portFailure = bmc::TakePortFailure();  // the thread's, so read before anything else runs on it
    }
    AfterCall(interrupted);
    if (hr == DISP_E_EXCEPTION) excep.Raise(name, portFailure);
    if (FAILED(hr)) {
      const bool tooFew = hr == DISP_E_PARAMNOTFOUND || (hr == DISP_E_BADPARAMCOUNT && count < declared);
      Raise(ArgumentMessage(name, hr, argErr, count, tooFew), hr, "");
    }

    // The common shapes need no list.
    const bool hasResult = f ? !f->result.empty() : result.vt != VT_EMPTY;
    size_t outs = 0;
    for (size_t i = 0; i < count && i < declared; ++i) outs += f->params[i].out;
    if (outs == 0) return hasResult ? FromVariant(result) : py::none();
    py::tuple values(outs + hasResult);
    size_t k = 0;
    if (hasResult) values[k++] = FromVariant(result);
    for (size_t i = 0; i < count && i < declared; ++i)
      if (f->params[i].out) values[k++] = FromVariant(targets[i]);
    if (values.size() == 1) return values[0];
    return std::move(values);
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
    std::string portFailure;
    bool interrupted = false;
    {
      py::gil_scoped_release unlocked;
      InterruptibleWait wait(&interrupted);
      hr = dispatch_->Invoke(id, GUID_NULL, 0, object ? DISPATCH_PROPERTYPUTREF : DISPATCH_PROPERTYPUT, &params,
                             nullptr, &excep, &argErr);
      if (object && hr == DISP_E_MEMBERNOTFOUND)
        hr = dispatch_->Invoke(id, GUID_NULL, 0, DISPATCH_PROPERTYPUT, &params, nullptr, &excep, &argErr);
      portFailure = bmc::TakePortFailure();
    }
    AfterCall(interrupted);
    if (hr == DISP_E_EXCEPTION) excep.Raise(name, portFailure);
    if (FAILED(hr)) {
      // Slot 0 holds the value, the caller's last argument; the message
      // counts from the first.
      Raise(ArgumentMessage(name, hr, argErr, given, hr == DISP_E_PARAMNOTFOUND), hr, "");
    }
  }

 private:
  // A Ctrl-C that came during the call is the caller's next exception; when
  // its handler raises nothing, the call's own outcome stands.
  static void AfterCall(bool interrupted) {
    if (interrupted) PyErr_SetInterruptEx(SIGINT);
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
  }

  // The member's dispatch id; false when the object has no such name.
  bool Id(const std::string& name, DISPID* id) {
    std::u16string wide = Utf16(name);
    LPOLESTR names[1] = {wide.data()};
    *id = DISPID_UNKNOWN;
    return SUCCEEDED(dispatch_->GetIDsOfNames(GUID_NULL, names, 1, 0, id)) && *id != DISPID_UNKNOWN;
  }

  IDispatch* dispatch_;
  std::shared_ptr<const ClassInfo> class_;  // null for an object without type information
  MemberTable own_;                         // the members of such an object
};

// The Python object: its attribute dictionary keeps the members fetched so
// far, so that fetching one again never reaches this module.
struct Object {
  std::shared_ptr<Core> core;
};

Core& Of(py::handle wrapper) { return *wrapper.cast<Object&>().core; }

// Python functions for the members, with their signatures and help: _bind
// (kBindHelper) makes, once per member of a class, what makes the function
// for one object around its call.
PyObject* g_bind = nullptr;  // a leaked reference, like the error class

const char* const kBindHelper = R"py(
import inspect

def _bind(qualname, params, returns, doc):
    """What makes the member's function around a call, with its signature for help() and inspect."""
    P = inspect.Parameter
    if params is None:
        signature = inspect.Signature([P("args", P.VAR_POSITIONAL)])
    else:
        signature = inspect.Signature(
            [P(name, P.POSITIONAL_OR_KEYWORD, annotation=annotation + " | None" if out else annotation,
               default=None if out else P.empty)
             for name, annotation, out in params], return_annotation=returns)
    name = qualname.rsplit(".", 1)[-1]

    def bind(call):
        def member(*args, **kwargs):
            # Positional calls go as they are: the library judges the count.
            if not kwargs:
                return call(*args)
            bound = signature.bind(*args, **kwargs)
            return call(*bound.args)

        member.__name__ = name
        member.__qualname__ = qualname
        member.__doc__ = doc
        member.__signature__ = signature
        return member
    return bind
)py";

// The help of a member, as help() and the functions' __doc__ give it: every
// docstring of a member is made here.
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

// The member's function for the object behind self, kept in self's
// attribute dictionary; Set<Name> writes the property <Name> with its index
// arguments and the value last.
py::object BindMember(py::handle self, const py::str& attribute, Member& m) {
  const std::shared_ptr<Core>& core = self.cast<Object&>().core;
  const ClassInfo* c = core->Class();
  const bool put = m.kind == Member::kSet;
  if (!m.bind) {
    py::object params = py::none();
    std::string returns = "None";
    if (m.f) {
      py::list list;
      for (const ParamInfo& p : m.f->params) list.append(py::make_tuple(p.name, p.annotation, p.out));
      params = list;
      if (!put) returns = ReturnAnnotation(*m.f);
    }
    const std::string qualname = (c ? c->name : std::string("Dispatch")) + "." + (put ? "Set" : "") + m.name;
    m.bind = py::reinterpret_borrow<py::object>(g_bind)(qualname, params, returns, Doc(c, m.f, put));
  }
  const Member* member = &m;  // the table's entries never move
  py::cpp_function call = put ? py::cpp_function([core, member](py::args args) {
    core->Put(member->id, member->name, args);
    return py::object(py::none());
  })
                              : py::cpp_function([core, member](py::args args) {
                                  return core->Call(member->id, member->name, DISPATCH_METHOD | DISPATCH_PROPERTYGET,
                                                    member->f, args);
                                });
  py::object function = m.bind(call);
  py::object dict = py::reinterpret_steal<py::object>(PyObject_GenericGetDict(self.ptr(), nullptr));
  if (!dict || PyDict_SetItem(dict.ptr(), attribute.ptr(), function.ptr()) != 0) throw py::error_already_set();
  return function;
}

// Reached only for names the attribute dictionary does not hold: properties,
// and members on their first fetch.
py::object GetAttribute(py::object self, py::str attribute) {
  const std::string name = attribute;
  if (name.size() >= 2 && name[0] == '_' && name[1] == '_') throw py::attribute_error(name);
  Core& core = Of(self);
  Member& m = core.Resolve(name);
  switch (m.kind) {
    case Member::kNone: throw py::attribute_error("the object has no member '" + name + "'");
    case Member::kValue: return core.Call(m.id, m.name, DISPATCH_PROPERTYGET, m.f, py::args());
    default: return BindMember(self, attribute, m);
  }
}

void SetAttribute(py::object self, const std::string& name, py::object value) {
  if (!name.empty() && name[0] == '_') throw py::attribute_error("cannot set '" + name + "'");
  Core& core = Of(self);
  const Member& m = core.Resolve(name);
  if (m.kind != Member::kValue && m.kind != Member::kCall)
    throw py::attribute_error("the object has no member '" + name + "'");
  py::tuple args(1);
  args[0] = std::move(value);
  core.Put(m.id, name, py::reinterpret_borrow<py::args>(args));
}

// The members' names, for dir() and completion.
py::list Members(const Object& object) {
  py::list names;
  if (const ClassInfo* c = object.core->Class()) {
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
  const ClassInfo* c = object.core->Class();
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
  IDispatch* dispatch = object.core->dispatch();
  void* unknown = nullptr;
  if (FAILED(dispatch->QueryInterface(IID_IUnknown, &unknown)) || !unknown) return reinterpret_cast<uintptr_t>(dispatch);
  static_cast<IUnknown*>(unknown)->Release();
  return reinterpret_cast<uintptr_t>(unknown);
}

py::handle g_objectType;

py::object Wrap(IDispatch* dispatch) { return py::cast(Object{std::make_shared<Core>(dispatch)}); }

IDispatch* Unwrap(py::handle value) {
  if (!py::isinstance(value, g_objectType)) return nullptr;
  return value.cast<Object&>().core->dispatch();
}

Object CreateByProgId(const std::string& progId) {
  std::u16string wide = Utf16(progId);
  CLSID clsid;
  HRESULT hr = CLSIDFromProgID(wide.c_str(), &clsid);
  if (FAILED(hr)) Raise(progId + ": no such class (" + Hex(hr) + ")", hr, "");
  IDispatch* dispatch = nullptr;
  hr = CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, IID_IDispatch, reinterpret_cast<void**>(&dispatch));
  if (FAILED(hr) || !dispatch) Raise(progId + ": cannot create the object (" + Hex(hr) + ")", hr, "");
  return Object{std::make_shared<Core>(dispatch)};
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

  // Python handles signals in the main thread only: a wait elsewhere keeps
  // to its time-out.
  InterruptibleWait::NoteMainThread(
      py::module_::import("threading").attr("main_thread")().attr("ident").cast<unsigned long>());

  py::class_<Object> object(m, "Dispatch", py::dynamic_attr(),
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
