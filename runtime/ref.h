// A counted reference to a component object, for hosts and the library alike.
#pragma once

#include <atomic>
#include <type_traits>

#include "runtime/com.h"

namespace bmc {

// The identifier an interface is asked for by: an automation interface
// names its own; the few runtime interfaces a small object answers are
// listed here.
template <class I, class = void>
struct IidOf;
template <class I>
struct IidOf<I, std::void_t<decltype(I::Iid())>> {
  static const IID& Get() { return I::Iid(); }
};
template <>
struct IidOf<IErrorInfo> {
  static const IID& Get() { return IID_IErrorInfo; }
};
template <>
struct IidOf<ICreateErrorInfo> {
  static const IID& Get() { return IID_ICreateErrorInfo; }
};
template <>
struct IidOf<ITypeInfo> {
  static const IID& Get() { return IID_ITypeInfo; }
};

// A small object of one's own (one a host hands the library, an error or
// type description the runtime makes): counted references and interface
// answers, written once. It answers IUnknown with Primary, IDispatch where
// Primary is an automation interface, and each of Primary and Also... by its
// identifier; it deletes itself with its last reference.
template <class Primary, class... Also>
class Counted : public Primary, public Also... {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = Find(riid);
    if (!*ppv) return E_NOINTERFACE;
    AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  Counted() = default;
  virtual ~Counted() = default;

 private:
  template <class I>
  static constexpr bool kNamed = !std::is_same_v<I, IUnknown>;

  void* Find(REFIID riid) {
    if (riid == IID_IUnknown) return static_cast<Primary*>(this);
    if constexpr (std::is_base_of_v<IDispatch, Primary>) {
      if (riid == IID_IDispatch) return static_cast<Primary*>(this);
    }
    if constexpr (kNamed<Primary>) {
      if (riid == IidOf<Primary>::Get()) return static_cast<Primary*>(this);
    }
    void* found = nullptr;
    ((found = found ? found : (riid == IidOf<Also>::Get() ? static_cast<Also*>(this) : nullptr)), ...);
    return found;
  }

  std::atomic<ULONG> refs_{1};
};

// The same for an automation interface called only through its table of
// functions: late binding is not served.
template <class Itf>
class CountedVtable : public Counted<Itf> {
 public:
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override { return n ? (*n = 0, S_OK) : E_POINTER; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
};

// A counted reference that releases itself.
template <class I>
class Ref {
 public:
  Ref() = default;
  explicit Ref(I* adopted) : p_(adopted) {}
  Ref(const Ref& o) : p_(o.p_) {
    if (p_) p_->AddRef();
  }
  Ref(Ref&& o) noexcept : p_(o.p_) { o.p_ = nullptr; }
  Ref& operator=(Ref o) noexcept {
    I* old = p_;
    p_ = o.p_;
    o.p_ = old;
    return *this;
  }
  ~Ref() {
    if (p_) p_->Release();
  }
  I* get() const { return p_; }
  I* operator->() const { return p_; }
  explicit operator bool() const { return p_ != nullptr; }
  I** put() {  // for out-parameters: drops what was held
    if (p_) p_->Release();
    p_ = nullptr;
    return &p_;
  }
  I* detach() {
    I* p = p_;
    p_ = nullptr;
    return p;
  }

 private:
  I* p_ = nullptr;
};

}  // namespace bmc
