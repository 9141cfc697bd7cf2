// A system reached through another object, as a proxy from another
// apartment reaches it: the library's objects recognise the system behind it
// by the identity it serves, work on that system's own line, and never make
// a network interface of their own for it.
#include <gtest/gtest.h>

#include <string>
#include <thread>

#include "support/com_helpers.h"
#include "runtime/ref.h"
#include "support/sim_line.h"

#ifdef _WIN32
#include <objbase.h>
#endif

namespace bmc::test {
namespace {

Ref<TolvaControlSystem> NewSystem() { return Create<TolvaControlSystem>("BrenikMotionCtrl.TolvaControlSystem.1"); }

ULONG RefsOf(IUnknown* p) {
  p->AddRef();
  return p->Release();
}

// Stands in for a proxy: another object with the system's interface that
// forwards every call, or one that answers a given identity text of its own.
class StandIn final : public CountedVtable<TolvaControlSystem> {
 public:
  static Ref<StandIn> For(TolvaControlSystem* system) { return Ref<StandIn>(new StandIn(system, "")); }
  static Ref<StandIn> Answering(const std::string& identity) { return Ref<StandIn>(new StandIn(nullptr, identity)); }

  HRESULT STDMETHODCALLTYPE get_NetInterface(TolNetInterface** pVal) override {
    return system_ ? system_->get_NetInterface(pVal) : E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_MotionController(LONG Address, TolvaController** pVal) override {
    return system_ ? system_->get_MotionController(Address, pVal) : E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE PumpWinMessages() override { return system_ ? system_->PumpWinMessages() : E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE CreateXYTable(TolAxis* X, TolAxis* Y, TolXYTable** XYTable) override {
    return system_ ? system_->CreateXYTable(X, Y, XYTable) : E_NOTIMPL;
  }
  HRESULT STDMETHODCALLTYPE get_SystemIdentity(BSTR* pVal) override {
    if (system_) return system_->get_SystemIdentity(pVal);
    *pVal = AllocBstr(identity_);
    return S_OK;
  }

 private:
  StandIn(TolvaControlSystem* system, std::string identity) : identity_(std::move(identity)) {
    if (system) system->AddRef();
    system_ = Ref<TolvaControlSystem>(system);
  }
  Ref<TolvaControlSystem> system_;
  std::string identity_;
};

Ref<TolAxis> NewAxis(IUnknown* system) {
  auto axis = Create<TolAxis>("BrenikMotionCtrl.TolAxis.1");
  axis->put_Address(1);
  axis->put_AxisNumber(1);
  EXPECT_EQ(S_OK, axis->put_System(system));
  return axis;
}

std::string IdentityOf(TolvaControlSystem* sys) {
  Bstr text;
  EXPECT_EQ(S_OK, sys->get_SystemIdentity(text.put()));
  return text.text().value_or("");
}

class SystemThroughAnotherObject : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string why;
    sim_ = SimLine::Start(&why);
    if (!sim_) GTEST_SKIP() << why;
    sys_ = NewSystem();
  }
  Ref<TolNetInterface> OpenLine() {
    Ref<TolNetInterface> net;
    EXPECT_EQ(S_OK, sys_->get_NetInterface(net.put())) << LastError();
    OpenNetInterface(net.get(), sim_->PortName(), 150);
    EXPECT_TRUE(sim_->Ok("clear"));
    return net;
  }
  std::unique_ptr<SimLine> sim_;
  Ref<TolvaControlSystem> sys_;
};

TEST_F(SystemThroughAnotherObject, WorksOnTheSystemsOwnLine) {
  const Ref<TolNetInterface> net = OpenLine();
  const ULONG before = RefsOf(net.get());
  const Ref<StandIn> proxy = StandIn::For(sys_.get());

  const Ref<TolAxis> axis = NewAxis(proxy.get());
  EXPECT_EQ(S_OK, axis->MoveAbsolute(1000, 0)) << LastError();
  EXPECT_EQ(1u, sim_->Requests().size());
  EXPECT_EQ(before + 1, RefsOf(net.get())) << "the axis's link is the system's own interface";

  const auto controller = Create<TolvaController>("BrenikMotionCtrl.TolvaController.1");
  ASSERT_EQ(S_OK, controller->put_System(proxy.get()));
  ULONG serial = 0;
  EXPECT_EQ(S_OK, controller->get_SerialNumber(&serial)) << LastError();
  Ref<IUnknown> back;
  EXPECT_EQ(S_OK, controller->get_System(back.put()));
  EXPECT_EQ(static_cast<IUnknown*>(static_cast<TolvaControlSystem*>(proxy.get())), back.get())
      << "System get hands back what was put";
  Ref<TolAxis> fromController;
  EXPECT_EQ(S_OK, controller->get_Axis(2, fromController.put())) << LastError();
  EXPECT_EQ(S_OK, fromController->Stop()) << LastError() << ": its axes reach the same line";
}

TEST_F(SystemThroughAnotherObject, NeverMakesTheSystemsNetworkInterface) {
  const Ref<StandIn> proxy = StandIn::For(sys_.get());
  const Ref<TolAxis> axis = NewAxis(proxy.get());
  EXPECT_EQ(E_FAIL, axis->Stop());
  EXPECT_EQ(Internal(0x25), LastError()) << "as a system whose interface cannot be made";
  // The interface made now, in the system's own apartment, is the one the
  // axis then finds.
  const Ref<TolNetInterface> net = OpenLine();
  EXPECT_EQ(S_OK, axis->Stop()) << LastError();
  EXPECT_EQ(1u, sim_->Requests().size());
}

TEST_F(SystemThroughAnotherObject, GoneOrForeignIdentitiesAreNeverTaken) {
  const Ref<TolNetInterface> net = OpenLine();
  auto gone = NewSystem();
  const std::string goneIdentity = IdentityOf(gone.get());
  std::string other = IdentityOf(sys_.get());
  other[other.size() - 20] = other[other.size() - 20] == '0' ? '1' : '0';  // another module's copy
  gone = Ref<TolvaControlSystem>();
  const std::string live = IdentityOf(sys_.get());
  ASSERT_NE(goneIdentity, live);

  for (const std::string& identity : {goneIdentity, other, std::string("BrenikMotionCtrl system"), std::string()}) {
    const Ref<StandIn> forged = StandIn::Answering(identity);
    const Ref<TolAxis> axis = NewAxis(forged.get());
    EXPECT_EQ(E_FAIL, axis->Stop()) << identity;
    EXPECT_EQ(Internal(0x25), LastError()) << identity;
    const auto controller = Create<TolvaController>("BrenikMotionCtrl.TolvaController.1");
    controller->put_System(forged.get());
    Ref<IUnknown> back;
    EXPECT_EQ(S_OK, controller->get_System(back.put()));
    if (identity == goneIdentity || identity == other) {
      EXPECT_FALSE(back) << identity << ": a system gone, or one that nothing here can prove alive, is none";
    } else {
      EXPECT_EQ(static_cast<IUnknown*>(static_cast<TolvaControlSystem*>(forged.get())), back.get())
          << identity << ": any other object is held and handed back";
    }
  }
  EXPECT_TRUE(sim_->Requests().empty()) << "nothing reached the live system's line";
}

#ifdef _WIN32
bool TypeLibraryUnderLocaleZero() {
  HKEY key = nullptr;
  if (RegOpenKeyExA(HKEY_CLASSES_ROOT, "TypeLib\\{8A5E6553-8F29-4F55-BDB9-541F1B42BAA6}\\1.0\\0", 0, KEY_READ, &key) !=
      ERROR_SUCCESS)
    return false;
  RegCloseKey(key);
  return true;
}

// The real thing: the system marshaled to a worker thread of its own
// apartment, whose axis moves on the system's line while this apartment
// serves the calls. (A multi-threaded worker behaves the same, but the axis
// it makes lives in Wine's host apartment for as long as the process, and
// would keep the module loaded for the tests that follow: that host runs in
// a program of its own.)
TEST_F(SystemThroughAnotherObject, ThroughARealProxyFromAnotherApartment) {
  const Ref<TolNetInterface> net = OpenLine();
  IStream* stream = nullptr;
  const HRESULT marshaled = CoMarshalInterThreadInterfaceInStream(TolvaControlSystem::Iid(), sys_.get(), &stream);
  if (FAILED(marshaled) && !TypeLibraryUnderLocaleZero())
    GTEST_SKIP() << "the automation marshaler finds the type library only under locale 0, where the "
                    "registration has not put it";
  ASSERT_EQ(S_OK, marshaled);
  HANDLE finished = CreateEventA(nullptr, TRUE, FALSE, nullptr);
  HRESULT moved = E_UNEXPECTED, stopped = E_UNEXPECTED;
  std::string text;
  std::thread worker([&] {
    CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED);
    {
      Ref<TolvaControlSystem> remote;
      if (SUCCEEDED(CoGetInterfaceAndReleaseStream(stream, TolvaControlSystem::Iid(),
                                                   reinterpret_cast<void**>(remote.put())))) {
        const Ref<TolAxis> axis = NewAxis(remote.get());
        moved = axis->MoveAbsolute(1000, 0);
        text = LastError();
        remote = Ref<TolvaControlSystem>();
        stopped = axis->Stop();  // the axis holds the proxy: the system is still there
      }
    }
    CoUninitialize();
    SetEvent(finished);
  });
  // The worker's calls on the system come here as window messages.
  while (MsgWaitForMultipleObjects(1, &finished, FALSE, 30000, QS_ALLINPUT) == WAIT_OBJECT_0 + 1) {
    MSG msg;
    while (PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) DispatchMessageA(&msg);
  }
  worker.join();
  CloseHandle(finished);
  EXPECT_EQ(S_OK, moved) << text;
  EXPECT_EQ(S_OK, stopped);
  EXPECT_EQ(2u, sim_->Requests().size()) << "both on the system's own line";
}
#endif

}  // namespace
}  // namespace bmc::test
