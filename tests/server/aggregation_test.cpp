// Every class of the module can live inside an outer object: its interfaces
// share the outer identity and count, its inner unknown stays its own.
#include <gtest/gtest.h>

#include <atomic>
#include <string>

#include "module/module.h"
#include "server/lifetime.h"
#include "support/com_helpers.h"

namespace bmc::test {
namespace {

// An outer object that exposes what its inner object has.
class Outer final : public IUnknown {
 public:
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown) {
      *ppv = this;
      AddRef();
      return S_OK;
    }
    // The query goes to the inner object's own unknown, which answers from its own interfaces. A
    // delegating interface kept here would send the query straight back to this method, without
    // end.
    return inner ? inner->QueryInterface(riid, ppv) : E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs; }
  ULONG STDMETHODCALLTYPE Release() override { return --refs; }  // lives on the test's stack

  // Starts at one for the stack variable itself, so balanced calls bring it back to 1 and Release
  // has nothing to delete.
  std::atomic<ULONG> refs{1};
  IUnknown* inner = nullptr;
};

// The returned pointer is for comparison: its reference is already dropped, so the caller must
// hold another one on the object.
IUnknown* IdentityOf(IUnknown* p) {
  IUnknown* id = nullptr;
  EXPECT_EQ(S_OK, p->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&id)));
  if (id) id->Release();
  return id;
}

class Aggregation : public ::testing::TestWithParam<size_t> {
 protected:
  const module::ClassEntry& Entry() const {
    size_t count = 0;
    return module::Classes(&count)[GetParam()];
  }
};

TEST_P(Aggregation, InterfacesDelegateToTheOuterAndTheInnerUnknownIsItsOwn) {
  const module::ClassEntry& c = Entry();
  Outer outer;
  // COM lets an outer object ask for IID_IUnknown alone. The result lands straight in outer.inner,
  // so the outer can forward queries from here on.
  ASSERT_EQ(S_OK, CoCreateInstance(*c.clsid, &outer, CLSCTX_INPROC_SERVER, IID_IUnknown,
                                   reinterpret_cast<void**>(&outer.inner)))
      << c.progId;
  ASSERT_NE(nullptr, outer.inner);
  EXPECT_EQ(1u, outer.refs.load()) << "creating the inner object takes no reference on the outer";

  // The inner unknown answers for itself.
  IUnknown* again = nullptr;
  ASSERT_EQ(S_OK, outer.inner->QueryInterface(IID_IUnknown, reinterpret_cast<void**>(&again)));
  EXPECT_EQ(outer.inner, again);
  again->Release();

  // Its automation interface belongs to the outer object.
  IDispatch* dispatch = nullptr;
  ASSERT_EQ(S_OK, outer.QueryInterface(IID_IDispatch, reinterpret_cast<void**>(&dispatch)));
  // From here the outer count runs 2, then 3 with AddRef, 2 after Release, 3 with support and back
  // down to 1; IdentityOf adds and drops one each time.
  EXPECT_EQ(2u, outer.refs.load()) << "the reference handed out is counted on the outer";
  EXPECT_EQ(static_cast<IUnknown*>(&outer), IdentityOf(dispatch));
  dispatch->AddRef();
  EXPECT_EQ(3u, outer.refs.load());
  dispatch->Release();
  UINT count = 0;
  EXPECT_EQ(S_OK, dispatch->GetTypeInfoCount(&count)) << "calls reach the inner object";
  ISupportErrorInfo* support = nullptr;
  ASSERT_EQ(S_OK, dispatch->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(&support)));
  EXPECT_EQ(static_cast<IUnknown*>(&outer), IdentityOf(support));
  support->Release();
  dispatch->Release();
  EXPECT_EQ(1u, outer.refs.load());

  // Taken just before the release, so other live objects do not disturb the comparison.
  [[maybe_unused]] const long alive = lifetime::Count();
  outer.inner->Release();
  outer.inner = nullptr;
#ifndef _WIN32
  // Under Wine the object lives in the registered DLL, with its own count.
  EXPECT_EQ(alive - 1, lifetime::Count()) << "releasing the inner unknown ends it";
#endif
}

TEST_P(Aggregation, AnOuterObjectMayAskOnlyForTheInnerUnknown) {
  const module::ClassEntry& c = Entry();
  Outer outer;
  // A non-null start value shows that the failing call clears the pointer.
  void* made = reinterpret_cast<void*>(1);
  EXPECT_EQ(CLASS_E_NOAGGREGATION, CoCreateInstance(*c.clsid, &outer, CLSCTX_INPROC_SERVER, IID_IDispatch, &made))
      << c.progId;
  EXPECT_EQ(nullptr, made);
  EXPECT_EQ(1u, outer.refs.load());
}

size_t ClassCount() {
  size_t count = 0;
  module::Classes(&count);
  return count;
}

INSTANTIATE_TEST_SUITE_P(EveryClass, Aggregation, ::testing::Range<size_t>(0, ClassCount()),
                         [](const ::testing::TestParamInfo<size_t>& info) {
                           size_t count = 0;
                           // Test names may hold letters, digits and underscores, so the part up
                           // to the first dot is cut: A.B gives B. Without a dot, npos + 1 wraps
                           // to 0 and the whole name stays.
                           std::string name = module::Classes(&count)[info.param].versionIndependentProgId;
                           return name.substr(name.find('.') + 1);
                         });

}  // namespace
}  // namespace bmc::test
