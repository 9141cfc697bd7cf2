// A small object of a test's own, standing in for one a host would pass to
// the library: its counted references and interface answers, written once.
#pragma once

#include <atomic>
#include <type_traits>

#include "runtime/com.h"

namespace bmc::test {

// Answers IUnknown and, for an automation interface, IDispatch and the
// interface itself; deletes itself with its last reference.
template <class Itf>
class HostObject : public Itf {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    *ppv = nullptr;
    if (!Answers(riid)) return E_NOINTERFACE;
    *ppv = static_cast<Itf*>(this);
    this->AddRef();
    return S_OK;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }

 protected:
  HostObject() = default;
  virtual ~HostObject() = default;

 private:
  static bool Answers(REFIID riid) {
    if (riid == IID_IUnknown) return true;
    if constexpr (std::is_base_of_v<IDispatch, Itf>) return riid == IID_IDispatch || riid == Itf::Iid();
    return false;
  }
  std::atomic<ULONG> refs_{1};
};

// The same for an automation interface called only through its table of
// functions: late binding is not served.
template <class Itf>
class HostDispatchObject : public HostObject<Itf> {
 public:
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }
};

}  // namespace bmc::test
