// The COM boilerplate every automation class shares, written once: counted
// references, QueryInterface over the class's interfaces, ISupportErrorInfo,
// IDispatch through the class's member table, and type and class information
// from the module's type library where the platform has one.
#pragma once

#include <atomic>
#include <cstdint>
#include <exception>
#include <new>
#include <string>

#include "runtime/com.h"
#include "runtime/controls.h"
#include "runtime/inproc.h"
#include "runtime/ref.h"
#include "runtime/trace.h"
#include "server/dispatch.h"
#include "server/errors.h"
#include "server/typeinfo.h"
#include "server/lifetime.h"

namespace bmc {

// The site of a guard that writes no lines of its own.
inline constexpr trace::Site kUntraced{nullptr, 0, nullptr, nullptr, nullptr};

// What a member's result means to the one trace frame (runtime/trace.h): no
// exception leaves it (memory exhaustion becomes E_OUTOFMEMORY, any other
// exception E_FAIL), and a failure that recorded no description of its own
// clears the thread's error object, so that a host never reads an earlier
// failure's text as this one's. It lives here because the error object is
// the server's.
class MemberOutcome {
 public:
  bool Succeeded(HRESULT hr) const {
    if (FAILED(hr) && ReportCount() == reportsBefore_) ClearError();
    return SUCCEEDED(hr);
  }
  template <class Result>
  static Result Caught() noexcept {
    try {
      throw;
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    } catch (...) {
      return E_FAIL;
    }
  }

 private:
  uint64_t reportsBefore_ = ReportCount();
};

// Derived provides `static dispatch::MemberTable Members()` and may provide
// `void FinalRelease()`; it is made only through Create (and so on the heap).
// Kind says which control aspects a container finds on the object.
//
// Every object can be aggregated: the interfaces it hands out delegate their
// IUnknown to the controlling unknown (the outer object, or the object's own
// when it stands alone), and a separate inner unknown owns the count.
template <class Derived, class Itf, const CLSID* Clsid, ControlKind Kind = ControlKind::Basic>
class AutomationObject : public Itf, public ISupportErrorInfo, public IProvideClassInfo {
 public:
  static constexpr ControlKind kControlKind = Kind;
  static constexpr const CLSID& ClassId() { return *Clsid; }

  // A new object answering iid, holding one reference for the caller.
  static HRESULT Create(REFIID iid, void** out) { return Create(nullptr, iid, out); }
  // The same inside an outer object: then only the inner unknown may be
  // asked for, as aggregation requires.
  static HRESULT Create(IUnknown* outer, REFIID iid, void** out) {
    if (!out) return E_POINTER;
    *out = nullptr;
    if (outer && iid != IID_IUnknown) return CLASS_E_NOAGGREGATION;
    Derived* object = nullptr;
    try {
      object = new Derived();
    } catch (const std::bad_alloc&) {
      return E_OUTOFMEMORY;
    } catch (...) {
      return E_FAIL;
    }
    AutomationObject* base = object;
    base->outer_ = outer;
    const HRESULT hr = base->inner_.QueryInterface(iid, out);
    base->inner_.Release();  // drops the construction reference; the caller's stays
    return hr;
  }

  // IUnknown, delegating
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    return outer_ ? outer_->QueryInterface(riid, ppv) : inner_.QueryInterface(riid, ppv);
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return outer_ ? outer_->AddRef() : inner_.AddRef(); }
  ULONG STDMETHODCALLTYPE Release() override { return outer_ ? outer_->Release() : inner_.Release(); }

  // A reference for a holder that did not count its own: succeeds only while
  // the object is alive and not in its final release.
  bool TryAddRef() {
    if (!outer_) return inner_.TryAddRef();
    // Aggregated: the outer object keeps this one alive, so it lives while
    // this one does; the reference handed out is released on the outer.
    if (!inner_.TryAddRef()) return false;
    outer_->AddRef();
    inner_.Release();
    return true;
  }

  // ISupportErrorInfo: only the class's own interface reports descriptions.
  HRESULT STDMETHODCALLTYPE InterfaceSupportsErrorInfo(REFIID riid) override {
    return riid == Itf::Iid() ? S_OK : S_FALSE;
  }

  // IDispatch
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* count) override {
    if (!count) return E_POINTER;
    *count = 1;
    return S_OK;
  }
  // The module's type library where the platform has one, else the same
  // description made from the member table.
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT index, LCID, ITypeInfo** info) override {
    if (!info) return E_POINTER;
    *info = nullptr;
    if (index != 0) return DISP_E_BADINDEX;
    if (HasTypeInfo()) return ModuleTypeInfo(Itf::Iid(), info);
    return dispatch::TableTypeInfo(Itf::Iid(), Derived::Members(), info);
  }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR* names, UINT count, LCID, DISPID* ids) override {
    return trace::Run<MemberOutcome>(kUntraced,
                                     [&] { return dispatch::GetIDsOfNames(Derived::Members(), names, count, ids); });
  }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID id, REFIID, LCID, WORD flags, DISPPARAMS* params, VARIANT* result,
                                   EXCEPINFO* excep, UINT* argErr) override {
    return dispatch::Invoke(Derived::Members(), static_cast<Itf*>(this), id, flags, params, result, excep, argErr);
  }

  // IProvideClassInfo
  HRESULT STDMETHODCALLTYPE GetClassInfo(ITypeInfo** info) override { return ModuleTypeInfo(*Clsid, info); }

  AutomationObject(const AutomationObject&) = delete;
  AutomationObject& operator=(const AutomationObject&) = delete;

 protected:
  AutomationObject() {
    (void)kTableRegistered;
    lifetime::Lock();
  }
  virtual ~AutomationObject() {
    DestroyControlAspects(aspects_);
    lifetime::Unlock();
  }

  void FinalRelease() {}

  // Records the catalogue text of code for the calling thread; the member
  // returns E_FAIL right after.
  static HRESULT Fail(uint32_t code) {
    ReportError(ErrorText(code));
    return E_FAIL;
  }
  static HRESULT FailWith(const char* text) {
    ReportError(text);
    return E_FAIL;
  }

  // The reference the registry and other classes key on.
  IUnknown* Identity() { return static_cast<Itf*>(this); }

 private:
  // Type information of another interface (a property that hands out an
  // axis) is found through its class's table.
  static inline const bool kTableRegistered = dispatch::RegisterTable(Itf::Iid(), &Derived::Members);

  // The object's own IUnknown: the count, and the interfaces the object
  // has. Standing alone, the object's identity is its automation interface,
  // as it always was; inside an outer object it is this inner unknown.
  class InnerUnknown final : public IUnknown {
   public:
    explicit InnerUnknown(AutomationObject* owner) : owner_(owner) {}
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
      if (!ppv) return E_POINTER;
      *ppv = nullptr;
      AutomationObject* o = owner_;
      if (riid == IID_IUnknown) {
        *ppv = o->outer_ ? static_cast<IUnknown*>(this) : static_cast<IUnknown*>(static_cast<Itf*>(o));
      } else if (riid == IID_IDispatch || riid == Itf::Iid()) {
        *ppv = static_cast<Itf*>(o);
      } else if (riid == IID_ISupportErrorInfo) {
        *ppv = static_cast<ISupportErrorInfo*>(o);
      } else if (riid == IID_IProvideClassInfo) {
        *ppv = static_cast<IProvideClassInfo*>(o);
      } else {
        const ControlIdentity identity{o->Controlling(), Clsid, &Itf::Iid(), Kind};
        return QueryControlAspect(&o->aspects_, identity, riid, ppv);
      }
      static_cast<IUnknown*>(*ppv)->AddRef();
      return S_OK;
    }
    ULONG STDMETHODCALLTYPE AddRef() override { return (++refs_) & ~kFinalReleasing; }
    ULONG STDMETHODCALLTYPE Release() override {
      const ULONG left = --refs_;
      if (left == 0) {
        // Held alive while the final-release step runs, so that step may hand
        // the object to calls that add and drop references; marked, so that
        // TryAddRef never revives it.
        refs_ = kFinalReleasing | 1;
        Derived* object = static_cast<Derived*>(owner_);
        object->FinalRelease();
        delete object;
      }
      return left & ~kFinalReleasing;
    }
    bool TryAddRef() {
      ULONG n = refs_.load();
      while (n != 0 && !(n & kFinalReleasing)) {
        if (refs_.compare_exchange_weak(n, n + 1)) return true;
      }
      return false;
    }

   private:
    static constexpr ULONG kFinalReleasing = 0x80000000u;
    AutomationObject* owner_;
    std::atomic<ULONG> refs_{1};
  };

  IUnknown* Controlling() { return outer_ ? outer_ : static_cast<IUnknown*>(static_cast<Itf*>(this)); }

  InnerUnknown inner_{this};
  IUnknown* outer_ = nullptr;  // not counted: the outer object owns this one
  ControlAspects* aspects_ = nullptr;
};

// The body of a member as a block: BMC_MEMBER({ return ...; }), written in the
// member itself (its __func__ names it; kTraceClass comes with the class's
// generated declarations). The body is a lambda that captures by reference
// and returns an HRESULT.
#define BMC_MEMBER(...)                                                       \
  ::bmc::trace::Run<::bmc::MemberOutcome>(BMC_MEMBER_SITE(kTraceClass, __func__), \
                                          [&]() -> HRESULT __VA_ARGS__)
// The same guard for a member whose trace lines are written by hand.
#define BMC_GUARDED(...) ::bmc::trace::Run<::bmc::MemberOutcome>(::bmc::kUntraced, [&]() -> HRESULT __VA_ARGS__)

}  // namespace bmc
