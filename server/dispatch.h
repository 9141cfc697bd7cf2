// Late binding for the dual interfaces: one member table per class (dispatch
// id, name, kind, invoker) and one GetIDsOfNames/Invoke for both platforms.
//
// The type library's own ITypeInfo::Invoke is not enough for script hosts:
// a put-ref of an object-valued property, variables passed for out-pointers
// (by-reference variants) and the accessor names with get_/put_ must work.
#pragma once

#include <cstddef>
#include <cstring>
#include <new>
#include <string>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include "runtime/com.h"

namespace bmc::dispatch {

enum class Kind : unsigned char { Get, Put, Method };

struct Member {
  DISPID id;
  const char* name;
  Kind kind;
  bool retval;  // the last pointer parameter is the call's result
  HRESULT (*invoke)(IDispatch* self, DISPPARAMS* params, VARIANT* result, UINT* argErr);
  size_t (*vtableOffset)();    // byte offset of the slot in the interface's function table
  std::string (*signature)();  // parameter types, e.g. "I4,PTR I4"
  bool objectValued;           // a put whose value is an interface reference
  // Per parameter, the interface a USERDEFINED type names; null for the rest.
  std::vector<const IID*> (*references)();
};

struct MemberTable {
  const Member* begin;
  size_t count;
  const Member* end() const { return begin + count; }
};

template <size_t N>
constexpr MemberTable TableOf(const Member (&members)[N]) {
  return MemberTable{members, N};
}

// Name lookup: case is ignored, and accessors answer to get_/put_ + name.
HRESULT GetIDsOfNames(const MemberTable& table, LPOLESTR* names, UINT count, DISPID* ids);
// Chooses the member for the id and call flags, runs it, and turns a failure
// into an exception with the thread's error description for the host.
HRESULT Invoke(const MemberTable& table, IDispatch* self, DISPID id, WORD flags, DISPPARAMS* params, VARIANT* result,
               EXCEPINFO* excep, UINT* argErr);

// ------------------------------------------------------------ argument traits

// How a value crosses from a script host to a C++ parameter and back.
template <class T>
struct Scalar;
template <>
struct Scalar<LONG> {
  static constexpr VARTYPE vt = VT_I4;
  static const char* Name() { return "I4"; }
};
template <>
struct Scalar<ULONG> {
  static constexpr VARTYPE vt = VT_UI4;
  static const char* Name() { return "UI4"; }
};
template <>
struct Scalar<USHORT> {
  static constexpr VARTYPE vt = VT_UI2;
  static const char* Name() { return "UI2"; }
};
template <>
struct Scalar<FLOAT> {
  static constexpr VARTYPE vt = VT_R4;
  static const char* Name() { return "R4"; }
};

// Reads a scalar parameter from a variant (by value or by reference).
template <class T>
HRESULT ReadScalar(VARIANT* v, T* out) {
  VARIANT tmp;
  VariantInit(&tmp);
  HRESULT hr = VariantChangeType(&tmp, v, 0, Scalar<T>::vt);
  if (FAILED(hr)) return hr;
  std::memcpy(out, &tmp.lVal, sizeof(T));  // all scalar members share the union's start
  return S_OK;
}

// Writes a result for a script host. Script languages have no unsigned
// types, so unsigned words travel as signed longs when they fit.
void StoreLong(VARIANT* v, LONG x);
void StoreUnsigned(VARIANT* v, ULONG x);
void StoreFloat(VARIANT* v, FLOAT x);
inline void Store(VARIANT* v, LONG x) { StoreLong(v, x); }
inline void Store(VARIANT* v, ULONG x) { StoreUnsigned(v, x); }
inline void Store(VARIANT* v, USHORT x) { StoreLong(v, x); }
inline void Store(VARIANT* v, FLOAT x) { StoreFloat(v, x); }

// The target of an out-pointer argument: a missing argument means null, a
// by-reference variant is written back after the call.
VARIANT* ByRefTarget(VARIANT* arg);
bool IsMissing(const VARIANT* arg);

// Which out-values the member running under Invoke on this thread wrote. A
// value written and a value left alone look the same afterwards (a member
// may write just what the variable held), so a member whose out-values stand
// even when it then fails writes them through WriteOutValue; after a failure
// only those go back to the host. Invoke watches the slots it passes; a
// member's calls on other objects, with slots of their own, leave no mark.
class WrittenOuts {
 public:
  WrittenOuts() : outer_(Current()) { Current() = this; }
  ~WrittenOuts() { Current() = outer_; }
  WrittenOuts(const WrittenOuts&) = delete;
  WrittenOuts& operator=(const WrittenOuts&) = delete;

  static void Watch(const void* slot) {
    WrittenOuts* w = Current();
    if (w && w->count_ < kSlots) w->slots_[w->count_++] = Slot{slot, false};
  }
  static void Note(const void* slot) {
    if (WrittenOuts* w = Current())
      for (size_t i = 0; i < w->count_; ++i)
        if (w->slots_[i].at == slot) w->slots_[i].written = true;
  }
  static bool Wrote(const void* slot) {
    if (const WrittenOuts* w = Current())
      for (size_t i = 0; i < w->count_; ++i)
        if (w->slots_[i].at == slot) return w->slots_[i].written;
    return false;
  }

 private:
  // Thread-local, and a plain pointer: nothing to destroy at a thread's end.
  static WrittenOuts*& Current();
  struct Slot {
    const void* at;
    bool written;
  };
  static constexpr size_t kSlots = 16;  // more than any member has pointers
  Slot slots_[kSlots]{};
  size_t count_ = 0;
  WrittenOuts* outer_;
};

// An out-value that reaches a script host even if the member fails later.
template <class T, class V>
void WriteOutValue(T* slot, V value) {
  *slot = static_cast<T>(value);
  WrittenOuts::Note(slot);
}

template <class T, class = void>
struct Param;

// Scalars passed by value.
template <class T>
struct Param<T, std::enable_if_t<std::is_arithmetic_v<T>>> {
  T value{};
  static constexpr bool kOptional = false;
  static constexpr bool kObject = false;
  static std::string Describe() { return Scalar<T>::Name(); }
  static const IID* Reference() { return nullptr; }
  HRESULT From(VARIANT* v) { return ReadScalar(v, &value); }
  T Get() { return value; }
  HRESULT WriteBack(bool) { return S_OK; }
};

// Strings passed in: the parameter owns its converted copy.
template <>
struct Param<BSTR> {
  VARIANT holder{};
  static constexpr bool kOptional = false;
  static constexpr bool kObject = false;
  static std::string Describe() { return "BSTR"; }
  static const IID* Reference() { return nullptr; }
  HRESULT From(VARIANT* v) {
    VariantInit(&holder);
    return VariantChangeType(&holder, v, 0, VT_BSTR);
  }
  BSTR Get() { return holder.bstrVal; }
  HRESULT WriteBack(bool) { return S_OK; }
  ~Param() { VariantClear(&holder); }
};

// Interface references passed in: any object that answers the interface.
template <class I>
struct Param<I*, std::enable_if_t<std::is_base_of_v<IUnknown, I>>> {
  I* object = nullptr;
  static constexpr bool kOptional = false;
  static constexpr bool kObject = true;
  static std::string Describe() {
    if constexpr (std::is_same_v<I, IUnknown>)
      return "UNKNOWN";
    else if constexpr (std::is_same_v<I, IDispatch>)
      return "DISPATCH";
    else
      return "PTR USERDEFINED";
  }
  static const IID* Reference() {
    if constexpr (std::is_same_v<I, IUnknown> || std::is_same_v<I, IDispatch>)
      return nullptr;
    else
      return &I::Iid();
  }
  HRESULT From(VARIANT* v) {
    VARIANT tmp;
    VariantInit(&tmp);
    HRESULT hr = VariantChangeType(&tmp, v, 0, VT_UNKNOWN);
    if (FAILED(hr)) return hr;
    if (!tmp.punkVal) return S_OK;
    if constexpr (std::is_same_v<I, IUnknown>) {
      object = tmp.punkVal;
      return S_OK;
    } else {
      hr = tmp.punkVal->QueryInterface(I::Iid(), reinterpret_cast<void**>(&object));
      tmp.punkVal->Release();
      return FAILED(hr) ? DISP_E_TYPEMISMATCH : S_OK;
    }
  }
  I* Get() { return object; }
  HRESULT WriteBack(bool) { return S_OK; }
  ~Param() {
    if (object) object->Release();
  }
};

// Whether a by-reference variable of this type can take a number at all
// (whether it can take a given value is known only once it is converted).
bool CanTakeNumber(VARTYPE base);
// Bytes a by-reference variable of a numeric type occupies.
size_t NumberSize(VARTYPE base);

// Scalars passed out through a pointer that is not the call's result.
template <class T>
struct Param<T*, std::enable_if_t<std::is_arithmetic_v<T>>> {
  T value{};
  T initial{};
  VARIANT* target = nullptr;
  bool present = false;
  static constexpr bool kOptional = true;
  static constexpr bool kObject = false;
  static std::string Describe() { return std::string("PTR ") + Scalar<T>::Name(); }
  static const IID* Reference() { return nullptr; }
  HRESULT From(VARIANT* v) {
    if (!v || IsMissing(v)) return S_OK;
    present = true;
    if (v->vt & VT_BYREF) {
      if (!v->byref) return E_INVALIDARG;
      target = ByRefTarget(v);
      // A referenced variant that is itself a reference to a variant is
      // malformed; one that refers to a variable must be able to take a number.
      if (target->vt == (VT_BYREF | VT_VARIANT)) return E_INVALIDARG;
      if (target->vt & VT_BYREF) {
        if (!target->byref) return E_INVALIDARG;
        if (!CanTakeNumber(target->vt & VT_TYPEMASK)) return DISP_E_TYPEMISMATCH;
      }
    }
    if (SUCCEEDED(ReadScalar(v, &initial))) value = initial;  // in/out: keep what the caller held
    return S_OK;
  }
  T* Get() {
    if (!present) return nullptr;
    WrittenOuts::Watch(&value);
    return &value;
  }
  // A variable that cannot take the value fails the call; it is never
  // silently left as it was. After a failure only what the member wrote as
  // standing goes back: any other leaves the caller's variable (and its
  // type) as it was.
  HRESULT WriteBack(bool failed) {
    if (!target) return S_OK;
    if (failed && !WrittenOuts::Wrote(&value)) return S_OK;
    if ((target->vt & VT_BYREF) && (target->vt & VT_TYPEMASK) == Scalar<T>::vt) {
      std::memcpy(target->byref, &value, sizeof(T));
      return S_OK;
    }
    if (target->vt & VT_BYREF) {  // typed reference of another type: convert into it
      const VARTYPE base = target->vt & VT_TYPEMASK;
      VARIANT tmp;
      VariantInit(&tmp);
      Store(&tmp, value);
      VARIANT conv;
      VariantInit(&conv);
      const HRESULT hr = VariantChangeType(&conv, &tmp, 0, base);
      if (FAILED(hr)) return hr;
      if (base == VT_BSTR) {
        SysFreeString(*target->pbstrVal);
        *target->pbstrVal = conv.bstrVal;
      } else {
        std::memcpy(target->byref, &conv.lVal, NumberSize(base));
      }
      return S_OK;
    }
    VariantClear(target);
    Store(target, value);
    return S_OK;
  }
};

// The call's result: a scalar, string or interface reference for the host.
template <class T>
struct Result {
  T value{};
  static std::string Describe() {
    if constexpr (std::is_same_v<T, BSTR>)
      return "PTR BSTR";
    else if constexpr (std::is_same_v<T, IUnknown*>)
      return "PTR UNKNOWN";
    else if constexpr (std::is_pointer_v<T>)
      return "PTR PTR USERDEFINED";
    else
      return std::string("PTR ") + Scalar<T>::Name();
  }
  static const IID* Reference() {
    if constexpr (std::is_pointer_v<T> && !std::is_same_v<T, IUnknown*> && !std::is_same_v<T, BSTR>)
      return &std::remove_pointer_t<T>::Iid();
    else
      return nullptr;
  }
  T* Get() {
    WrittenOuts::Watch(&value);
    return &value;
  }
  // After a failure a number the member wrote as standing still reaches the
  // host (its documented out-value on failure); a string or reference never
  // does.
  void HandFailed(VARIANT* out) {
    if constexpr (std::is_pointer_v<T>) {
      Hand(nullptr);
    } else if (out && WrittenOuts::Wrote(&value)) {
      Store(out, value);
    }
  }
  void Hand(VARIANT* out) {
    if constexpr (std::is_same_v<T, BSTR>) {
      if (out) {
        out->vt = VT_BSTR;
        out->bstrVal = value;
      } else
        SysFreeString(value);
    } else if constexpr (std::is_same_v<T, IUnknown*>) {
      if (out) {
        out->vt = VT_UNKNOWN;
        out->punkVal = value;
      } else if (value)
        value->Release();
    } else if constexpr (std::is_pointer_v<T>) {
      if (out) {
        out->vt = VT_DISPATCH;
        out->pdispVal = value;
      } else if (value)
        value->Release();
    } else {
      if (out) Store(out, value);
    }
  }
};

// ------------------------------------------------------------------ binding

template <class T>
struct Strip {
  using type = T;
};
template <class T>
struct Strip<T*> {
  using type = T;
};

template <auto F>
struct Bind;

template <class I, class... A, HRESULT (STDMETHODCALLTYPE I::*F)(A...)>
struct Bind<F> {
  static constexpr size_t kCount = sizeof...(A);

  using Invoker = HRESULT (*)(IDispatch* self, DISPPARAMS* params, VARIANT* result, UINT* argErr);

  // The member's invoker, chosen at compile time for its input count, so a
  // call goes from the table straight to the binding.
  template <bool Retval>
  static constexpr Invoker InvokerOf() {
    return Pick<Retval>(std::make_index_sequence < Retval ? kCount - 1 : kCount > {});
  }

  static size_t VtableOffset() {
    // A pointer to a virtual member holds 1 + the slot's byte offset in the
    // Itanium C++ ABI, which both our compilers use.
    auto f = F;
    struct {
      uintptr_t ptr;
      ptrdiff_t adj;
    } raw;
    static_assert(sizeof raw == sizeof f, "unexpected member-pointer layout");
    std::memcpy(&raw, &f, sizeof raw);
    return static_cast<size_t>(raw.ptr - 1);
  }

  template <bool Retval>
  static std::string Signature() {
    std::string s;
    auto add = [&s](const std::string& d) { s += s.empty() ? d : "," + d; };
    if constexpr (Retval) {
      SignatureInputs(add, std::make_index_sequence<kCount - 1>{});
      add(Result<typename Strip<std::tuple_element_t<kCount - 1, std::tuple<A...>>>::type>::Describe());
    } else {
      SignatureInputs(add, std::make_index_sequence<kCount>{});
    }
    return s;
  }

  template <bool Retval>
  static std::vector<const IID*> References() {
    std::vector<const IID*> refs;
    if constexpr (Retval) {
      ReferenceInputs(refs, std::make_index_sequence<kCount - 1>{});
      refs.push_back(Result<typename Strip<std::tuple_element_t<kCount - 1, std::tuple<A...>>>::type>::Reference());
    } else {
      ReferenceInputs(refs, std::make_index_sequence<kCount>{});
    }
    return refs;
  }

  static constexpr bool LastIsObject() {
    if constexpr (kCount == 0) {
      return false;
    } else {
      using Last = std::tuple_element_t<kCount - 1, std::tuple<A...>>;
      return std::is_pointer_v<Last> && std::is_base_of_v<IUnknown, std::remove_pointer_t<Last>>;
    }
  }

 private:
  template <bool Retval, size_t... K>
  static constexpr Invoker Pick(std::index_sequence<K...>) {
    return &Invoke<Retval, K...>;
  }

  template <size_t... K>
  static void ReferenceInputs(std::vector<const IID*>& refs, std::index_sequence<K...>) {
    (refs.push_back(Param<std::tuple_element_t<K, std::tuple<A...>>>::Reference()), ...);
  }

  template <class Add, size_t... K>
  static void SignatureInputs(Add& add, std::index_sequence<K...>) {
    (add(Param<std::tuple_element_t<K, std::tuple<A...>>>::Describe()), ...);
  }

  template <bool Retval, size_t... K>
  static HRESULT Invoke(IDispatch* self, DISPPARAMS* dp, VARIANT* result, UINT* argErr) {
    using Args = std::tuple<A...>;
    constexpr size_t inputs = sizeof...(K);
    // The arrays and counts were checked by dispatch::Invoke before this runs.
    const UINT given = dp->cArgs;
    if (given > inputs) return DISP_E_BADPARAMCOUNT;
    // A property put carries its value as the named argument DISPID_PROPERTYPUT
    // in slot 0; index arguments and method arguments come in reverse order.
    const bool put = dp->cNamedArgs == 1;
    auto slotOf = [&](size_t k) -> long {
      if (put) {
        if (k + 1 == inputs) return 0;
        return k + 1 < given ? static_cast<long>(given - 1 - k) : -1;
      }
      return k < given ? static_cast<long>(given - 1 - k) : -1;
    };
    std::tuple<Param<std::tuple_element_t<K, Args>>...> params;
    HRESULT hr = S_OK;
    auto load = [&](auto& p, size_t k) {
      if (FAILED(hr)) return;
      const long slot = slotOf(k);
      using P = std::decay_t<decltype(p)>;
      if (slot < 0) {
        if (!P::kOptional) hr = DISP_E_BADPARAMCOUNT;  // too few arguments
        return;
      }
      hr = p.From(&dp->rgvarg[slot]);
      if (FAILED(hr)) {
        if (argErr) *argErr = static_cast<UINT>(slot);
        if (hr != E_OUTOFMEMORY && hr != E_INVALIDARG) hr = DISP_E_TYPEMISMATCH;
      }
    };
    (load(std::get<K>(params), K), ...);
    (void)load;
    if (FAILED(hr)) return hr;

    I* itf = static_cast<I*>(self);
    // What the member wrote goes back whether it failed or not: the
    // documented "writes X, then fails" cases must reach script hosts.
    WrittenOuts outs;
    HRESULT written = S_OK;
    auto writeBack = [&](auto& p) {
      const HRESULT w = p.WriteBack(FAILED(hr));
      if (SUCCEEDED(written)) written = w;
    };
    (void)writeBack;
    if constexpr (Retval) {
      Result<typename Strip<std::tuple_element_t<kCount - 1, Args>>::type> out;
      hr = (itf->*F)(std::get<K>(params).Get()..., out.Get());
      (writeBack(std::get<K>(params)), ...);
      if (FAILED(hr)) {
        out.HandFailed(result);
        return hr;
      }
      if (FAILED(written)) {
        out.Hand(nullptr);  // nothing is handed out from a failed call
        return written;
      }
      out.Hand(result);
    } else {
      hr = (itf->*F)(std::get<K>(params).Get()...);
      (writeBack(std::get<K>(params)), ...);
      if (FAILED(hr)) return hr;
      if (FAILED(written)) return written;
    }
    return hr;
  }
};

template <auto F, Kind K, bool Retval>
Member Make(DISPID id, const char* name) {
  using B = Bind<F>;
  Member m{};
  m.id = id;
  m.name = name;
  m.kind = K;
  m.retval = Retval;
  m.invoke = B::template InvokerOf<Retval>();
  m.signature = &B::template Signature<Retval>;
  m.references = &B::template References<Retval>;
  m.vtableOffset = &B::VtableOffset;
  m.objectValued = K == Kind::Put && B::LastIsObject();
  return m;
}

}  // namespace bmc::dispatch

// Table rows: a property getter whose last parameter is the result, a setter,
// a method, a method with a result, and a getter whose pointers are plain
// out-parameters rather than a result.
#define BMC_GET(id, name, pmf) ::bmc::dispatch::Make<pmf, ::bmc::dispatch::Kind::Get, true>(id, name)
#define BMC_GET_OUTS(id, name, pmf) ::bmc::dispatch::Make<pmf, ::bmc::dispatch::Kind::Get, false>(id, name)
#define BMC_PUT(id, name, pmf) ::bmc::dispatch::Make<pmf, ::bmc::dispatch::Kind::Put, false>(id, name)
#define BMC_METHOD(id, name, pmf) ::bmc::dispatch::Make<pmf, ::bmc::dispatch::Kind::Method, false>(id, name)
#define BMC_METHOD_RESULT(id, name, pmf) ::bmc::dispatch::Make<pmf, ::bmc::dispatch::Kind::Method, true>(id, name)
