// brenik: the library's objects for Python on POSIX, through late binding.
//
// Nothing here knows a class of the library: every object is an IDispatch,
// every member is reached by name (GetIDsOfNames) and called through Invoke,
// so classes added to the library are served as they come. Values cross
// through VARIANTs and the library's own coercion, as they do from a script
// host on Windows.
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

// ---------------------------------------------------------------- calls

// Without type information a caller cannot know how many out-parameters a
// member has, so the module offers by-reference variants after the caller's
// arguments, as many as kMaxOuts, and takes one away while the dispatcher
// refuses them. A refusal happens before the member runs: too many arguments,
// or a Null landing on an input (Null converts to nothing). The count that
// works is kept per member and argument count.
constexpr size_t kMaxOuts = 16;

// A count refusal means too few arguments when a longer list got past the
// count check (and was refused for a placeholder's type instead).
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

class Object {
 public:
  explicit Object(IDispatch* dispatch) : dispatch_(dispatch) {}
  ~Object() {
    if (dispatch_) dispatch_->Release();
  }
  Object(const Object&) = delete;
  Object& operator=(const Object&) = delete;

  IDispatch* dispatch() const { return dispatch_; }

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

  enum class Outcome { Done, NotAPlainProperty };

  // A get or method call with the caller's arguments; the result and any
  // out-values as pywin32 hands them back. With probe, a member that cannot
  // be called without arguments, or is no property, reports so instead of
  // raising (attribute access decides between a value and a callable).
  Outcome Call(DISPID id, const std::string& name, WORD flags, const py::args& args, bool probe, py::object* out) {
    const size_t given = args.size();
    VariantArray slots(kMaxOuts + given);  // [outs offered][arguments, last first]
    for (size_t i = 0; i < given; ++i) ToVariant(args[i], &slots[kMaxOuts + given - 1 - i]);
    VARIANT targets[kMaxOuts];
    for (size_t j = 0; j < kMaxOuts; ++j) {
      VariantInit(&targets[j]);
      targets[j].vt = VT_NULL;
      slots[j].vt = VT_BYREF | VT_VARIANT;
      slots[j].pvarVal = &targets[j];
    }
    struct ClearTargets {
      VARIANT* t;
      ~ClearTargets() {
        for (size_t j = 0; j < kMaxOuts; ++j) VariantClear(&t[j]);
      }
    } clearTargets{targets};

    const auto key = std::make_tuple(id, flags, given);
    auto known = outs_.find(key);
    size_t outs = known != outs_.end() ? known->second : kMaxOuts;

    VARIANT result;
    VariantInit(&result);
    EXCEPINFO excep{};
    UINT argErr = UINT_MAX;
    HRESULT hr;
    bool countAccepted = false;  // a longer list passed the count check
    {
      py::gil_scoped_release unlocked;  // the call may wait for the line
      for (;;) {
        DISPPARAMS params{slots.data() + (kMaxOuts - outs), nullptr, static_cast<UINT>(given + outs), 0};
        argErr = UINT_MAX;
        hr = dispatch_->Invoke(id, GUID_NULL, 0, flags, &params, &result, &excep, &argErr);
        const bool refusedOffer =
            outs > 0 && (hr == DISP_E_BADPARAMCOUNT || (hr == DISP_E_TYPEMISMATCH && argErr < outs));
        if (!refusedOffer) break;
        if (hr != DISP_E_BADPARAMCOUNT) countAccepted = true;
        --outs;
      }
    }
    struct ClearResult {
      VARIANT* r;
      EXCEPINFO* e;
      ~ClearResult() {
        VariantClear(r);
        SysFreeString(e->bstrSource);
        SysFreeString(e->bstrDescription);
        SysFreeString(e->bstrHelpFile);
      }
    } clearResult{&result, &excep};

    // A Ctrl-C that came during the call is the caller's next exception.
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();

    if (SUCCEEDED(hr)) outs_[key] = outs;
    if (hr == DISP_E_EXCEPTION) {
      const HRESULT scode = excep.scode ? excep.scode : E_FAIL;
      std::string description;
      if (excep.bstrDescription) description = py::str(PythonFromBstr(excep.bstrDescription));
      Raise(description.empty() ? name + ": failed (" + Hex(scode) + ")" : description, scode, description);
    }
    if (FAILED(hr)) {
      const bool tooFew = hr == DISP_E_PARAMNOTFOUND || (hr == DISP_E_BADPARAMCOUNT && countAccepted);
      if (probe && (hr == DISP_E_MEMBERNOTFOUND || hr == DISP_E_TYPEMISMATCH || tooFew))
        return Outcome::NotAPlainProperty;
      Raise(ArgumentMessage(name, hr, argErr == UINT_MAX ? argErr : argErr - static_cast<UINT>(outs), given, tooFew),
            hr, "");
    }

    std::vector<py::object> values;
    if (result.vt != VT_EMPTY) values.push_back(FromVariant(result));
    for (size_t j = 0; j < outs; ++j) values.push_back(FromVariant(targets[kMaxOuts - outs + (outs - 1 - j)]));
    if (values.empty())
      *out = py::none();
    else if (values.size() == 1)
      *out = values[0];
    else {
      py::tuple t(values.size());
      for (size_t i = 0; i < values.size(); ++i) t[i] = values[i];
      *out = t;
    }
    return Outcome::Done;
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
    EXCEPINFO excep{};
    UINT argErr = UINT_MAX;
    HRESULT hr;
    {
      py::gil_scoped_release unlocked;
      hr = dispatch_->Invoke(id, GUID_NULL, 0, object ? DISPATCH_PROPERTYPUTREF : DISPATCH_PROPERTYPUT, &params,
                             nullptr, &excep, &argErr);
      if (object && hr == DISP_E_MEMBERNOTFOUND)
        hr = dispatch_->Invoke(id, GUID_NULL, 0, DISPATCH_PROPERTYPUT, &params, nullptr, &excep, &argErr);
    }
    std::string description;
    if (excep.bstrDescription) description = py::str(PythonFromBstr(excep.bstrDescription));
    const HRESULT scode = excep.scode ? excep.scode : E_FAIL;
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrHelpFile);
    if (PyErr_CheckSignals() != 0) throw py::error_already_set();
    if (hr == DISP_E_EXCEPTION)
      Raise(description.empty() ? name + ": failed (" + Hex(scode) + ")" : description, scode, description);
    if (FAILED(hr)) {
      // Slot 0 holds the value, the caller's last argument; the message
      // counts from the first.
      Raise(ArgumentMessage(name, hr, argErr, given, hr == DISP_E_PARAMNOTFOUND), hr, "");
    }
  }

  // Whether attribute access found the name to be no plain property, so
  // that it hands out the bound member at once.
  bool KnownCallable(const std::string& name) const { return callable_.count(name) != 0; }
  void MarkCallable(const std::string& name) { callable_.insert(name); }

 private:
  IDispatch* dispatch_;
  std::unordered_map<std::string, DISPID> ids_;              // DISPID_UNKNOWN: no such name
  std::map<std::tuple<DISPID, WORD, size_t>, size_t> outs_;  // out-parameters per call form
  std::unordered_set<std::string> callable_;
};

// A member reached by name: calling it calls the member; a Set<Name> member
// writes the property <Name> with its index arguments and the value last.
struct Member {
  py::object owner;  // the Python wrapper, which keeps the object alive
  DISPID id;
  std::string name;
  bool put;
};

Object& Of(py::handle wrapper) { return wrapper.cast<Object&>(); }

py::object CallMember(const Member& m, const py::args& args) {
  Object& object = Of(m.owner);
  if (m.put) {
    object.Put(m.id, m.name, args);
    return py::none();
  }
  py::object out;
  object.Call(m.id, m.name, DISPATCH_METHOD | DISPATCH_PROPERTYGET, args, false, &out);
  return out;
}

py::object GetAttribute(py::object self, const std::string& name) {
  if (name.size() >= 2 && name[0] == '_' && name[1] == '_') throw py::attribute_error(name);
  Object& object = Of(self);
  DISPID id;
  if (!object.Id(name, &id)) {
    // pywin32's form for writing a property with index arguments.
    if (name.size() > 3 && name.compare(0, 3, "Set") == 0 && object.Id(name.substr(3), &id))
      return py::cast(Member{self, id, name.substr(3), true});
    throw py::attribute_error("the object has no member '" + name + "'");
  }
  if (!object.KnownCallable(name)) {
    py::object value;
    if (object.Call(id, name, DISPATCH_PROPERTYGET, py::args(), true, &value) == Object::Outcome::Done) return value;
    object.MarkCallable(name);
  }
  return py::cast(Member{self, id, name, false});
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
  if (!bmc::SetComPortPath(n, device)) throw py::value_error("map_port: COM" + std::to_string(n) + " not mapped");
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

  py::class_<Member>(m, "Member", "A method or indexed property of an object, bound to it.")
      .def("__call__", &CallMember)
      .def("__repr__",
           [](const Member& self) { return "<brenik member " + std::string(self.put ? "Set" : "") + self.name + ">"; });

  py::class_<Object> object(m, "Dispatch",
                            "Dispatch(progid): a new object of the class registered under progid.\n\n"
                            "Properties are attributes; methods and indexed properties are called "
                            "(obj.Parameter(5)); an indexed property is written with "
                            "obj.SetParameter(5, value). Out-parameters come back in a tuple.");
  g_objectType = object;
  object.def(py::init(&CreateByProgId), py::arg("progid"))
      .def("__getattr__", &GetAttribute)
      .def("__setattr__", &SetAttribute)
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
  m.def("trace", &SetTrace, py::arg("callable"),
        "Hand every trace line of the library to callable(line); None switches tracing off.");

  // The sink holds a Python callable: drop it while the interpreter still runs.
  py::module_::import("atexit").attr("register")(py::cpp_function([] { bmc::trace::SetSink({}); }));
}
