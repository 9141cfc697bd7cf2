// A POSIX host loads the shared library with dlopen and makes every class
// through DllGetClassObject, as a COM host would through the DLL.
#include <gtest/gtest.h>

#ifndef _WIN32

#include <dlfcn.h>

#include <string>

#include "module/module.h"
#include "server/interfaces.h"
#include "support/com_helpers.h"

namespace bmc::test {
namespace {

using GetClassObjectFn = HRESULT (*)(REFCLSID, REFIID, void**);
using CanUnloadNowFn = HRESULT (*)();

// IOleObject: a container's first question, which POSIX objects never answer.
constexpr IID kIID_IOleObject = {0x00000112, 0x0000, 0x0000, {0xC0, 0, 0, 0, 0, 0, 0, 0x46}};

// Each test loads the library afresh and drops its handle afterwards, so a class is reached only
// through the two entry points looked up here.
class SharedLibrary : public ::testing::Test {
 protected:
  // RTLD_NOW resolves every symbol at load, so an undefined one fails here and not in the middle
  // of a test; RTLD_LOCAL keeps the library's symbols from serving later loads. A failed assertion
  // here skips the test body, but TearDown still runs.
  void SetUp() override {
    handle_ = dlopen(BMC_SHARED_LIBRARY, RTLD_NOW | RTLD_LOCAL);
    ASSERT_NE(nullptr, handle_) << dlerror();
    getClass_ = reinterpret_cast<GetClassObjectFn>(dlsym(handle_, "DllGetClassObject"));
    canUnload_ = reinterpret_cast<CanUnloadNowFn>(dlsym(handle_, "DllCanUnloadNow"));
    ASSERT_NE(nullptr, getClass_);
    ASSERT_NE(nullptr, canUnload_);
  }
  void TearDown() override {
    // The handle is null when dlopen failed, and dlclose must not be given that.
    if (handle_) dlclose(handle_);
  }

  // The caller owns the returned reference and must release it. The check here is non-fatal and a
  // failure can yield null, so callers assert before using the result.
  IClassFactory* Factory(REFCLSID clsid) {
    IClassFactory* factory = nullptr;
    EXPECT_EQ(S_OK, getClass_(clsid, IID_IClassFactory, reinterpret_cast<void**>(&factory)));
    return factory;
  }

  void* handle_ = nullptr;
  GetClassObjectFn getClass_ = nullptr;
  CanUnloadNowFn canUnload_ = nullptr;
};

TEST_F(SharedLibrary, MakesEveryClassAndUnloadsOnceNothingIsHeld) {
  ASSERT_EQ(S_OK, canUnload_());
  size_t count = 0;
  // The list comes from a direct call, not through dlsym, while the factories below come from the
  // loaded library; the loop holds the two against each other.
  const module::ClassEntry* classes = module::Classes(&count);
  for (size_t i = 0; i < count; ++i) {
    const module::ClassEntry& c = classes[i];
    SCOPED_TRACE(c.progId);
    IClassFactory* factory = Factory(*c.clsid);
    ASSERT_NE(nullptr, factory);
    IClassFactory* same = Factory(*c.clsid);
    EXPECT_EQ(factory, same) << "one factory per class, kept";
    // The second request added its own reference to the same factory, so this release leaves the
    // first one valid for CreateInstance.
    same->Release();
    EXPECT_EQ(S_FALSE, canUnload_()) << "a held factory keeps the library";

    IDispatch* object = nullptr;
    ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, IID_IDispatch, reinterpret_cast<void**>(&object)));
    factory->Release();
    EXPECT_EQ(S_FALSE, canUnload_()) << "a living object keeps the library";

    // A non-null start value proves that the failed query itself writes null to the output.
    void* none = reinterpret_cast<void*>(1);
    EXPECT_EQ(E_NOINTERFACE, object->QueryInterface(kIID_IOleObject, &none)) << "no container model here";
    EXPECT_EQ(nullptr, none);
    IProvideClassInfo* provide = nullptr;
    ASSERT_EQ(S_OK, object->QueryInterface(IID_IProvideClassInfo, reinterpret_cast<void**>(&provide)));
    ITypeInfo* info = reinterpret_cast<ITypeInfo*>(1);
    EXPECT_EQ(TYPE_E_CANTLOADLIBRARY, provide->GetClassInfo(&info)) << "no type library on POSIX";
    provide->Release();
    // With the factory and the class information already released, this is the last reference, and
    // the library reports itself unloadable again before the next class.
    object->Release();
    EXPECT_EQ(S_OK, canUnload_());
  }
}

TEST_F(SharedLibrary, MembersAnswerThroughDispatch) {
  IClassFactory* factory = Factory(guids::CLSID_CTolAxis);
  ASSERT_NE(nullptr, factory);
  IDispatch* axis = nullptr;
  ASSERT_EQ(S_OK, factory->CreateInstance(nullptr, TolAxis::Iid(), reinterpret_cast<void**>(&axis)));
  factory->Release();
  VARIANT result;
  VariantInit(&result);
  ASSERT_EQ(S_OK, Call(axis, "Address", DISPATCH_PROPERTYPUT, {Long(7)}, nullptr));
  ASSERT_EQ(S_OK, Call(axis, "get_Address", DISPATCH_PROPERTYGET, {}, &result));
  EXPECT_EQ(7u, result.ulVal);
  axis->Release();
}

TEST_F(SharedLibrary, AggregatesAndRefusesWhatItHasNot) {
  void* out = reinterpret_cast<void*>(1);
  EXPECT_EQ(CLASS_E_CLASSNOTAVAILABLE, getClass_(guids::LIBID_BrenikMotionCtrl, IID_IClassFactory, &out));
  EXPECT_EQ(nullptr, out);
  EXPECT_EQ(E_POINTER, getClass_(guids::CLSID_CTolAxis, IID_IClassFactory, nullptr));

  // It lives on the stack, so Release only counts and never deletes. The count starts at 1 for the
  // test's own reference.
  struct Outer final : IUnknown {
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID, void**) override { return E_NOINTERFACE; }
    ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
    ULONG STDMETHODCALLTYPE Release() override { return --refs; }
    ULONG refs = 1;
  } outer;
  IClassFactory* factory = Factory(guids::CLSID_CTolvaControlSystem);
  ASSERT_NE(nullptr, factory);
  // An aggregated object may be asked only for IUnknown at creation, since the outer object needs
  // the inner one's own IUnknown to control it.
  EXPECT_EQ(CLASS_E_NOAGGREGATION, factory->CreateInstance(&outer, IID_IDispatch, &out));
  IUnknown* inner = nullptr;
  ASSERT_EQ(S_OK, factory->CreateInstance(&outer, IID_IUnknown, reinterpret_cast<void**>(&inner)));
  factory->Release();
  IDispatch* dispatch = nullptr;
  ASSERT_EQ(S_OK, inner->QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)));
  // Interfaces other than the inner IUnknown pass their counting to the outer object: handing out
  // dispatch raises its count from 1 to 2, and releasing it returns it to 1.
  EXPECT_EQ(2u, outer.refs);
  dispatch->Release();
  EXPECT_EQ(1u, outer.refs);
  // The inner IUnknown keeps its own count, so this release ends the object without touching
  // outer.
  inner->Release();
  EXPECT_EQ(S_OK, canUnload_());
}

}  // namespace
}  // namespace bmc::test

#endif
