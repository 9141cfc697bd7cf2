// The registry, the system object, command lists and error reports.
#include <gtest/gtest.h>

#include <atomic>

#include "runtime/messages.h"
#include "runtime/ref.h"
#include "server/mcnetclient.h"
#include "server/motioncontrolsystem.h"
#include "server/pc.h"
#include "support/com_helpers.h"
#include "support/sim_line.h"

#ifndef _WIN32
#include "runtime/posix/overrides.h"
#endif

namespace bmc::test {
namespace {

Ref<TolvaControlSystem> NewSystem() { return Create<TolvaControlSystem>("BrenikMotionCtrl.TolvaControlSystem.1"); }

// A failed get is recorded but does not end the test, since ASSERT cannot be used in a function
// that returns a value. A caller about to use the result can assert it first, as the next test
// does.
Ref<TolNetInterface> NetOf(TolvaControlSystem* sys) {
  Ref<TolNetInterface> net;
  EXPECT_EQ(S_OK, sys->get_NetInterface(net.put())) << LastError();
  return net;
}

TEST(SystemObject, OneNetworkInterfacePerSystem) {
  auto a = NewSystem(), b = NewSystem();
  auto a1 = NetOf(a.get()), a2 = NetOf(a.get()), b1 = NetOf(b.get());
  ASSERT_TRUE(a1 && b1);
  EXPECT_EQ(a1.get(), a2.get());
  EXPECT_NE(a1.get(), b1.get());

  // The way back: the interface names the system it was fetched from, not the other one. The
  // comparison is made on IUnknown because that is what get_System hands out.
  Ref<IUnknown> back;
  EXPECT_EQ(S_OK, a1->get_System(back.put()));
  EXPECT_EQ(static_cast<IUnknown*>(a.get()), back.get());
}

TEST(SystemObject, ReleasingOneSystemKeepsTheOthersInterface) {
  auto a = NewSystem(), b = NewSystem();
  auto bNet = NetOf(b.get());
  Bstr rs232("RS232");
  // The network type serves as a marker: reading "RS232" back at the end shows that b's interface
  // kept its state as well as its pointer.
  ASSERT_EQ(S_OK, bNet->put_NetworkType(rs232.get()));
  // The returned reference ends with this statement. The call is made only so that the registry
  // has something of a's to let go of when a is released.
  NetOf(a.get());
  a = Ref<TolvaControlSystem>();  // final release of a

  auto again = NetOf(b.get());
  EXPECT_EQ(bNet.get(), again.get()) << "only a's entries go";
  Bstr type;
  EXPECT_EQ(S_OK, again->get_NetworkType(type.put()));
  EXPECT_EQ("RS232", type.text());
}

// The interface outlives its system here. It must not keep the system alive, and asking for the
// system afterwards succeeds with null instead of handing out a dangling pointer.
TEST(SystemObject, SystemOfAGoneSystemIsNull) {
  auto sys = NewSystem();
  auto net = NetOf(sys.get());
  sys = Ref<TolvaControlSystem>();
  Ref<IUnknown> back;
  EXPECT_EQ(S_OK, net->get_System(back.put()));
  EXPECT_FALSE(back);
}

// S_FALSE is a success code, so SUCCEEDED would accept both answers; the exact value has to be
// compared.
TEST(SystemObject, SupportsErrorInfoForItsOwnInterfaceOnly) {
  auto sys = NewSystem();
  Ref<ISupportErrorInfo> sei;
  ASSERT_EQ(S_OK, sys->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(sei.put())));
  EXPECT_EQ(S_OK, sei->InterfaceSupportsErrorInfo(TolvaControlSystem::Iid()));
  EXPECT_EQ(S_FALSE, sei->InterfaceSupportsErrorInfo(IID_IDispatch));
  EXPECT_EQ(S_FALSE, sei->InterfaceSupportsErrorInfo(TolNetInterface::Iid()));

  auto net = NetOf(sys.get());
  Ref<ISupportErrorInfo> netSei;
  ASSERT_EQ(S_OK, net->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(netSei.put())));
  EXPECT_EQ(S_OK, netSei->InterfaceSupportsErrorInfo(TolNetInterface::Iid()));
  EXPECT_EQ(S_FALSE, netSei->InterfaceSupportsErrorInfo(IID_IDispatch));
}

// Missing axes are no error when the table is made. get_X reports the gap as S_OK with null, and
// only MoveTo, which needs the axes, fails and says why.
TEST(SystemObject, CreateXYTableHandsOutATableEvenWithoutAxes) {
  auto sys = NewSystem();
  Ref<TolXYTable> table;
  ASSERT_EQ(S_OK, sys->CreateXYTable(nullptr, nullptr, table.put())) << LastError();
  ASSERT_TRUE(table);
  Ref<TolAxis> x;
  ASSERT_EQ(S_OK, table->get_X(x.put()));
  EXPECT_FALSE(x);
  EXPECT_EQ(E_FAIL, table->MoveTo(0, 0));
  EXPECT_EQ("CTolvaControlSystem: TolXYTable -- Axis(s) not specified", LastError());
}

TEST(ErrorReports, LaterReportReplacesEarlierAndCatalogueIsExact) {
  ReportError(ErrorText(0x9));
  ReportError(ErrorText(0x2B));
  EXPECT_EQ("CTolvaControlSystem: Internal Error(0000002B)", LastError());
  // LastError above already took the report, so nothing is left. The earlier text for 0x9 does not
  // come back either: reports are replaced, not stacked.
  EXPECT_EQ(std::nullopt, TakeErrorDescription()) << "the host took it";
  // Compared character by character, spelling and the eight-digit code included, so any rewording
  // of the catalogue fails here.
  const std::vector<std::pair<uint32_t, const char*>> texts = {
      {0x1, "CTolvaControlSystem: Internal Error(00000001)"},
      {0x3, "CTolvaControlSystem: Insufficient memory(00000003)"},
      {0x6, "CTolvaControlSystem: Network communatin error(00000006)"},
      {0x444, "CTolvaControlSystem: Internal Error(00000444)"},
  };
  for (const auto& [code, text] : texts) EXPECT_STREQ(text, ErrorText(code)) << code;
  // Codes without an entry give a null pointer, not a general text, so a caller has to expect null
  // for a code outside the catalogue.
  for (uint32_t unused : {0x0Bu, 0x11u, 0x1Au, 0x29u, 0x2Cu, 0x40u}) EXPECT_EQ(nullptr, ErrorText(unused)) << unused;
}

// ------------------------------------------------------------ command lists

// A client of the command-sequence base, as the controller and axis are.
struct Client : CTolNetClient {
  // Passes the steps to the base's NetSendCommand with CPC::Instance() filled in, so a test varies
  // only the system, the address and the list.
  bool Send(IUnknown* system, uint16_t address, std::initializer_list<CommandStep> steps) {
    return NetSendCommand(system, address, CPC::Instance(), steps);
  }
};

class CommandLists : public ::testing::Test {
 protected:
  // A skip leaves the test body out, but TearDown still runs; net_ is then empty, which is why
  // TearDown tests it.
  void SetUp() override {
    std::string why;
    sim_ = SimLine::Start(&why);
    if (!sim_) GTEST_SKIP() << why;
    // The client below uses this program's registry, so the system must be
    // one of this program's objects too (on Windows, a system made by ProgID
    // lives in the registered module, with a registry of its own).
    ASSERT_EQ(S_OK, CTolvaControlSystem::Create(TolvaControlSystem::Iid(), reinterpret_cast<void**>(sys_.put())));
    net_ = NetOf(sys_.get());
    OpenNetInterface(net_.get(), sim_->PortName(), 150);
    // Starts the line's record afresh, so that Requests() shows only the frames a test itself
    // causes.
    ASSERT_TRUE(sim_->Ok("clear"));
  }
  // On Windows the interface comes from the registered DLL, which does not
  // know this program's system object and so holds it counted.
  void TearDown() override {
    if (net_) net_->put_System(nullptr);
  }
  // Members are destroyed in reverse order: the interface goes first, then the system, and the
  // simulated line last, so the line outlives the objects that talk to it.
  std::unique_ptr<SimLine> sim_;
  Ref<TolvaControlSystem> sys_;
  Ref<TolNetInterface> net_;
};

// The list ends at its first entry, so no frame goes out and the call still succeeds. The client
// has nevertheless fetched the system's network interface by then.
TEST_F(CommandLists, EmptyListSendsNothingButTakesTheLink) {
  Client client;
  EXPECT_TRUE(client.Send(sys_.get(), 1, {{CTolNetClient::kEndOfList, 0, 0}}));
  EXPECT_EQ(net_.get(), client.NetworkLink());
  EXPECT_TRUE(sim_->Requests().empty());
}

TEST_F(CommandLists, SecondStepFailingStopsTheThird) {
  // Gives command 10 a recognisable answer: had one reached the host, m2 would hold something
  // other than its starting 7.
  ASSERT_TRUE(sim_->Ok("reply 10 0x1111 0x2222 0"));
  Client client;
  // The sevens are markers for "not written"; zero could be mistaken for a reply.
  uint16_t m1 = 0, p1 = 0, m2 = 7, m3 = 7;
  // The first step moves the device to 115200 after its reply, so the second
  // (still at 9600 on the host side) goes unanswered.
  EXPECT_FALSE(client.Send(sys_.get(), 0, {{8, 1032, 2048, &m1, &p1}, {10, 0, 0, &m2}, {10, 0, 0, &m3}}));
  // The reply word carries the address in its high byte and the command in its low byte: address 0
  // and command 8 give 0x0008. The first step's outputs stay valid although the list as a whole
  // fails.
  EXPECT_EQ(0x0008, m1);
  EXPECT_EQ(1032, p1);
  EXPECT_EQ(7, m2);
  EXPECT_EQ(7, m3);
  // The unanswered second step counts too, because its frame was sent before the wait for a reply
  // ran out.
  EXPECT_EQ(2u, sim_->Requests().size()) << "the step after the failure is never sent";
}

// The client keeps the network interface from its first send. A later send may name another
// system, yet it goes out on the first one's line; here `other` has no open port, so a switch
// would show as a failure.
TEST_F(CommandLists, LinkIsTakenOnceAndMemberTextReplacesTheInterfaces) {
  Client client;
  ASSERT_TRUE(client.Send(sys_.get(), 1, {{14, 0, 0}}));
  auto other = NewSystem();
  // Asking with another system does not move the client.
  EXPECT_TRUE(client.Send(other.get(), 1, {{14, 0, 0}}));
  EXPECT_EQ(net_.get(), client.NetworkLink());

  ASSERT_TRUE(sim_->Ok("fault always noreply"));
  EXPECT_FALSE(client.Send(sys_.get(), 1, {{14, 0, 0}}));
  // The failed send may have left the interface's own report. Reporting again puts the member's
  // text in its place, and that is the one the host reads.
  ReportError(ErrorText(0x9));  // what a controller member does next
  EXPECT_EQ("CTolvaControlSystem: Internal Error(00000009)", LastError());
}

TEST_F(CommandLists, SystemObjectProbesThroughItsInterface) {
  // Asking again must give the interface that SetUp opened; a fresh one would have no transport
  // and the echo would fail.
  auto again = NetOf(sys_.get());
  EXPECT_EQ(S_OK, again->put_Echo(1));
}

// A stand-in for the controller class, enough for the registry's cache rule.
class StandInController final : public CountedVtable<TolvaController> {
 public:
  // These statics last for the whole process, not for one test. Counts are therefore compared as
  // differences, and a test that sets a switch has to set it back.
  static std::atomic<int> made;
  static std::atomic<int> refuseCreations;  // how many creations give no object
  static std::atomic<bool> addressUnreadable;
  // The registry compares this address with the one asked for to decide whether its cached
  // controller still fits, so a failure here makes the cache miss.
  HRESULT STDMETHODCALLTYPE get_Address(ULONG* v) override {
    if (addressUnreadable) return E_FAIL;
    *v = address_;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_Address(ULONG v) override {
    address_ = v;
    return S_OK;
  }
  // Answers null whatever was set; a test that wants to see the stored system reads system_
  // directly.
  HRESULT STDMETHODCALLTYPE get_System(IUnknown** v) override {
    *v = nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_System(IUnknown* v) override {
    system_ = v;
    return S_OK;
  }
// Supplies the body for every interface member the registry tests do not use. All of them must be
// overridden or the class stays abstract and cannot be created.
#define BMC_NOT_NEEDED(...) \
  override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Reset() BMC_NOT_NEEDED() HRESULT STDMETHODCALLTYPE get_SerialNumber(ULONG*)
      BMC_NOT_NEEDED() HRESULT STDMETHODCALLTYPE get_SoftwareVersion(ULONG*) BMC_NOT_NEEDED() HRESULT STDMETHODCALLTYPE
      get_SoftwareDateTime(LONG*) BMC_NOT_NEEDED() HRESULT STDMETHODCALLTYPE get_DigitalOutput(LONG, LONG*)
          BMC_NOT_NEEDED() HRESULT STDMETHODCALLTYPE put_DigitalOutput(LONG, LONG)
              BMC_NOT_NEEDED() HRESULT STDMETHODCALLTYPE get_DigitalInput(ULONG, LONG*)
                  BMC_NOT_NEEDED() HRESULT STDMETHODCALLTYPE
      get_DifferentialInput(ULONG, LONG*) BMC_NOT_NEEDED() HRESULT STDMETHODCALLTYPE get_AnalogInput(ULONG, FLOAT*)
          BMC_NOT_NEEDED() HRESULT STDMETHODCALLTYPE get_OperationMode(LONG*) BMC_NOT_NEEDED() HRESULT STDMETHODCALLTYPE
      put_OperationMode(LONG) BMC_NOT_NEEDED() HRESULT STDMETHODCALLTYPE get_ControlMode(USHORT*)
          BMC_NOT_NEEDED() HRESULT STDMETHODCALLTYPE put_ControlMode(USHORT) BMC_NOT_NEEDED() HRESULT STDMETHODCALLTYPE
      get_DataLogTime(LONG*) BMC_NOT_NEEDED() HRESULT STDMETHODCALLTYPE put_DataLogTime(LONG)
          BMC_NOT_NEEDED() HRESULT STDMETHODCALLTYPE get_DataLogAutoTrigger(ULONG*)
              BMC_NOT_NEEDED() HRESULT STDMETHODCALLTYPE put_DataLogAutoTrigger(ULONG)
                  BMC_NOT_NEEDED() HRESULT STDMETHODCALLTYPE GetDataLogInfo(LONG, LONG, LONG*, ULONG*, ULONG*)
                      BMC_NOT_NEEDED() HRESULT STDMETHODCALLTYPE get_DataLogChannel(ULONG, ULONG, LONG*)
                          BMC_NOT_NEEDED() HRESULT STDMETHODCALLTYPE
      put_DataLogChannel(ULONG, ULONG, LONG) BMC_NOT_NEEDED() HRESULT STDMETHODCALLTYPE TriggerDataLog()
          BMC_NOT_NEEDED() HRESULT STDMETHODCALLTYPE get_DataLog(LONG, ULONG, LONG*)
              BMC_NOT_NEEDED() HRESULT STDMETHODCALLTYPE SaveParameters() BMC_NOT_NEEDED() HRESULT STDMETHODCALLTYPE
      get_Axis(LONG, TolAxis**) BMC_NOT_NEEDED() HRESULT STDMETHODCALLTYPE parameterRecovery()
          BMC_NOT_NEEDED() HRESULT STDMETHODCALLTYPE ClearErrors() BMC_NOT_NEEDED() HRESULT STDMETHODCALLTYPE
      get_Error(LONG*) BMC_NOT_NEEDED() HRESULT STDMETHODCALLTYPE get_ErrorDescription(ULONG, BSTR*)
          BMC_NOT_NEEDED() HRESULT STDMETHODCALLTYPE get_DiffOutput(LONG, LONG, LONG, LONG, LONG*)
              BMC_NOT_NEEDED() HRESULT STDMETHODCALLTYPE put_DiffOutput(LONG, LONG, LONG, LONG, LONG)
                  BMC_NOT_NEEDED() HRESULT STDMETHODCALLTYPE put_Echo(LONG, LONG) BMC_NOT_NEEDED()
#undef BMC_NOT_NEEDED
                      IUnknown* system_ = nullptr;

 private:
  ~StandInController() override = default;
  ULONG address_ = 0;
};
std::atomic<int> StandInController::made{0};
std::atomic<int> StandInController::refuseCreations{0};
std::atomic<bool> StandInController::addressUnreadable{false};

HRESULT MakeStandIn(REFIID iid, void** out) {
  // Counts down, so a setting of 1 refuses one creation and lets the next through. A refused
  // creation is not added to `made`.
  if (StandInController::refuseCreations > 0) {
    --StandInController::refuseCreations;
    *out = nullptr;
    return E_OUTOFMEMORY;
  }
  ++StandInController::made;
  auto* c = new StandInController();
  const HRESULT hr = c->QueryInterface(iid, out);
  // Drops the creation's own reference once QueryInterface has taken one for the caller. If the
  // interface was refused, this release destroys the object.
  c->Release();
  return hr;
}

// Puts the stand-in under the controller's ProgID for one test: on POSIX in
// the platform layer's class table, on Windows as a ProgID key and a
// class object registered with COM for this process.
class ControllerCache : public ::testing::Test {
 protected:
#ifdef _WIN32
  struct Factory final : IClassFactory {
    HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
      if (riid == IID_IUnknown || riid == IID_IClassFactory) {
        *ppv = this;
        return S_OK;
      }
      *ppv = nullptr;
      return E_NOINTERFACE;
    }
    // The factory is a member of the fixture, so references do not govern its life. The constant
    // counts keep COM from ever seeing it reach zero.
    ULONG STDMETHODCALLTYPE AddRef() override { return 2; }
    ULONG STDMETHODCALLTYPE Release() override { return 1; }
    HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown*, REFIID iid, void** out) override {
      return MakeStandIn(iid, out);
    }
    HRESULT STDMETHODCALLTYPE LockServer(BOOL) override { return S_OK; }
  };
  static constexpr CLSID kStandIn = {0x6B1F2E51, 0x33A0, 0x4C8E, { 0x9A, 0x47, 0x0D, 0x5E, 0x21, 0x8C, 0x74, 0x3B }};
  static constexpr char kKey[] = "BrenikMotionCtrl.TolvaController.1";

  void SetUp() override {
    // The module's own registration of the ProgID comes back afterwards.
    char held[64] = {};
    LONG size = sizeof held;
    // The key's default value is the module's class id. If there is none, registered_ stays empty,
    // and TearDown takes that as a sign to delete the key.
    if (RegQueryValueA(HKEY_CLASSES_ROOT, (std::string(kKey) + "\\CLSID").c_str(), held, &size) == ERROR_SUCCESS)
      registered_ = held;
    HKEY key = nullptr;
    // Opens the key if it exists and creates it otherwise, so both a registered and an
    // unregistered module are covered.
    ASSERT_EQ(ERROR_SUCCESS, RegCreateKeyExA(HKEY_CLASSES_ROOT, (std::string(kKey) + "\\CLSID").c_str(), 0, nullptr, 0,
                                             KEY_WRITE, nullptr, &key, nullptr));
    wchar_t wide[64] = {};
    StringFromGUID2(kStandIn, wide, 64);
    std::string text;
    // The text of a GUID is plain ASCII, so narrowing it one character at a time loses nothing.
    for (const wchar_t* p = wide; *p; ++p) text.push_back(static_cast<char>(*p));
    // The size given for a REG_SZ value includes the terminating null, hence the + 1.
    RegSetValueExA(key, nullptr, 0, REG_SZ, reinterpret_cast<const BYTE*>(text.c_str()),
                   static_cast<DWORD>(text.size() + 1));
    RegCloseKey(key);
    // MULTIPLEUSE lets one registration serve repeated creations, which the cache test needs. The
    // cookie is what TearDown revokes it by.
    ASSERT_EQ(S_OK, CoRegisterClassObject(kStandIn, &factory_, CLSCTX_INPROC_SERVER, REGCLS_MULTIPLEUSE, &cookie_));
  }
  void TearDown() override {
    // Revoked before the fixture is destroyed, since COM would otherwise still point at factory_.
    CoRevokeClassObject(cookie_);
    // Later tests and scripts must not see the stand-in.
    if (registered_.empty()) {
      // No class id was there before, so the whole ProgID key goes; in the other case only the
      // class id is put back.
      RegDeleteTreeA(HKEY_CLASSES_ROOT, kKey);
    } else {
      RegSetValueA(HKEY_CLASSES_ROOT, (std::string(kKey) + "\\CLSID").c_str(), REG_SZ, registered_.c_str(),
                   static_cast<DWORD>(registered_.size()));
    }
  }
  std::string registered_;
  Factory factory_;
  DWORD cookie_ = 0;
#else
  void SetUp() override {
    // The class id stays the controller's own; only the function that makes the object is
    // exchanged.
    posix::RegisterClassOverride("BrenikMotionCtrl.TolvaController.1", guids::CLSID_CTolvaController, MakeStandIn);
  }
  void TearDown() override { posix::UnregisterClassOverride("BrenikMotionCtrl.TolvaController.1"); }
#endif
};

TEST_F(ControllerCache, OnlyTheAddressAskedForLastIsCached) {
  // This program's own system object, whose registry makes the controller in
  // this process, where the stand-in lives.
  Ref<TolvaControlSystem> sys;
  ASSERT_EQ(S_OK, CTolvaControlSystem::Create(TolvaControlSystem::Iid(), reinterpret_cast<void**>(sys.put())));
  auto ask = [&](LONG address) {
    Ref<TolvaController> c;
    EXPECT_EQ(S_OK, sys->get_MotionController(address, c.put())) << LastError();
    return c;
  };
  // Resolving the ProgID and creating the class are checked on their own first, so that a broken
  // setup is not mistaken for a fault of the cache.
  CLSID resolved{};
  ASSERT_EQ(S_OK, ResolveProgID("BrenikMotionCtrl.TolvaController.1", &resolved)) << "the stand-in's ProgID";
  {
    Ref<TolvaController> direct;
    ASSERT_EQ(S_OK, CoCreateInstance(resolved, nullptr, CLSCTX_INPROC_SERVER, TolvaController::Iid(),
                                     reinterpret_cast<void**>(direct.put())))
        << "the stand-in's class";
  }
  // Read after the direct creation above, which has already raised the count.
  const int before = StandInController::made;
  // Four asks, three creations: 3 is made, 3 again comes from the cache, 4 takes its place, and 3
  // has to be made anew. All four references are held, so two objects cannot share an address by
  // reuse of freed memory.
  auto c3 = ask(3), again = ask(3), c4 = ask(4), c3b = ask(3);
  EXPECT_EQ(c3.get(), again.get());
  EXPECT_NE(c3.get(), c4.get());
  EXPECT_NE(c3.get(), c3b.get());
  EXPECT_EQ(3, StandInController::made - before);
  // 3 + 65536 is 65539, whose low 16 bits are 3, so this finds the controller cached last.
  EXPECT_EQ(c3b.get(), ask(3 + 65536).get()) << "only the low 16 bits of the address count";

  ULONG address = 0;
  c4->get_Address(&address);
  EXPECT_EQ(4u, address);
  EXPECT_EQ(static_cast<IUnknown*>(sys.get()), static_cast<StandInController*>(c4.get())->system_);
}

TEST_F(ControllerCache, FailedCreationRecordsNoControllerAndTheNextAskTriesAgain) {
  Ref<TolvaControlSystem> sys;
  ASSERT_EQ(S_OK, CTolvaControlSystem::Create(TolvaControlSystem::Iid(), reinterpret_cast<void**>(sys.put())));
  StandInController::refuseCreations = 1;
  Ref<TolvaController> c;
  // The factory's E_OUTOFMEMORY does not reach the host; the member answers E_FAIL with its own
  // text.
  EXPECT_EQ(E_FAIL, sys->get_MotionController(3, c.put()));
  EXPECT_EQ("CTolvaControlSystem: Internal Error(00000001)", LastError());
  EXPECT_FALSE(c);
  // The single refusal is used up, so this succeeds unless the failed attempt was remembered.
  EXPECT_EQ(S_OK, sys->get_MotionController(3, c.put())) << LastError();
  EXPECT_TRUE(c);
}

TEST_F(ControllerCache, AnUnreadableAddressIsTakenForAnotherOne) {
  Ref<TolvaControlSystem> sys;
  ASSERT_EQ(S_OK, CTolvaControlSystem::Create(TolvaControlSystem::Iid(), reinterpret_cast<void**>(sys.put())));
  Ref<TolvaController> first, second, third;
  ASSERT_EQ(S_OK, sys->get_MotionController(3, first.put()));
  // The cached controller really has address 3 but cannot say so, so it is not matched and a
  // second one is made.
  StandInController::addressUnreadable = true;
  ASSERT_EQ(S_OK, sys->get_MotionController(3, second.put()));
  StandInController::addressUnreadable = false;
  EXPECT_NE(first.get(), second.get()) << "a new controller is made";
  // With addresses readable again, the cache must hold the second controller: the miss replaced
  // the first one.
  ASSERT_EQ(S_OK, sys->get_MotionController(3, third.put()));
  EXPECT_EQ(second.get(), third.get());
}

// The same low-16-bit rule on the real controller class: 5 + 65536 is 65541, which again stands
// for 5. The address and the system are set by the time the host receives the controller.
TEST(SystemObject, MotionControllerIsTheRegistrysControllerForTheAddress) {
  auto sys = NewSystem();
  Ref<TolvaController> a, again, other;
  ASSERT_EQ(S_OK, sys->get_MotionController(5, a.put())) << LastError();
  ASSERT_EQ(S_OK, sys->get_MotionController(5 + 65536, again.put())) << LastError();
  ASSERT_EQ(S_OK, sys->get_MotionController(6, other.put())) << LastError();
  EXPECT_EQ(a.get(), again.get());
  EXPECT_NE(a.get(), other.get());
  ULONG address = 0;
  EXPECT_EQ(S_OK, a->get_Address(&address));
  EXPECT_EQ(5u, address);
  Ref<IUnknown> back;
  EXPECT_EQ(S_OK, a->get_System(back.put()));
  EXPECT_EQ(static_cast<IUnknown*>(sys.get()), back.get());
}

// ------------------------------------------------------------ messages

#ifdef _WIN32
std::atomic<int> g_windowCalls{0};
LRESULT CALLBACK CountingProc(HWND h, UINT m, WPARAM w, LPARAM l) {
  // Only WM_APP is counted, because creating and destroying the window also sends messages to this
  // procedure.
  if (m == WM_APP) ++g_windowCalls;
  return DefWindowProcA(h, m, w, l);
}

TEST(PumpWinMessages, OneMessagePerCallAndQuitStays) {
  auto sys = NewSystem();
  WNDCLASSA wc{};
  wc.lpfnWndProc = CountingProc;
  wc.hInstance = GetModuleHandleA(nullptr);
  wc.lpszClassName = "BrenikPumpTest";
  RegisterClassA(&wc);
  HWND window = CreateWindowA("BrenikPumpTest", "", 0, 0, 0, 0, 0, HWND_MESSAGE, nullptr, wc.hInstance, nullptr);
  ASSERT_NE(nullptr, window);
  MSG drain;
  // Empties the thread's queue, so that the next call really meets an empty one and the counts
  // below are not disturbed.
  while (PeekMessageA(&drain, nullptr, 0, 0, PM_REMOVE)) {
  }
  EXPECT_EQ(S_OK, sys->PumpWinMessages());  // empty queue
  g_windowCalls = 0;
  PostMessageA(window, WM_APP, 0, 0);
  PostMessageA(window, WM_APP, 0, 0);
  EXPECT_EQ(S_OK, sys->PumpWinMessages());
  EXPECT_EQ(1, g_windowCalls);
  EXPECT_EQ(S_OK, sys->PumpWinMessages());
  EXPECT_EQ(2, g_windowCalls);
  // Posted, the quit message takes its place in the queue like any other
  // (PostQuitMessage would only raise a flag seen once the queue is empty).
  PostThreadMessageA(GetCurrentThreadId(), WM_QUIT, 0, 0);
  PostMessageA(window, WM_APP, 0, 0);
  // The call still reports S_OK, but it neither removes the quit message nor looks behind it: the
  // WM_APP posted after it stays undelivered.
  EXPECT_EQ(S_OK, sys->PumpWinMessages());
  EXPECT_EQ(2, g_windowCalls) << "nothing passes the quit message";
  MSG head;
  ASSERT_TRUE(PeekMessageA(&head, nullptr, 0, 0, PM_REMOVE));
  EXPECT_EQ(static_cast<UINT>(WM_QUIT), head.message);
  // Clears the WM_APP that was held back, so nothing is left for later tests on this thread.
  while (PeekMessageA(&drain, nullptr, 0, 0, PM_REMOVE)) {
  }
  DestroyWindow(window);
}
#else
TEST(PumpWinMessages, OneMessagePerCallAndQuitStays) {
  auto sys = NewSystem();
  // The queue belongs to the thread and may still hold messages from an earlier test.
  ClearThreadMessages();
  EXPECT_EQ(S_OK, sys->PumpWinMessages());
  int handled = 0;
  PostThreadMessageToSelf(0x8000, [&] { ++handled; });
  PostThreadMessageToSelf(0x8000, [&] { ++handled; });
  EXPECT_EQ(S_OK, sys->PumpWinMessages());
  EXPECT_EQ(1, handled);
  // Queued behind the second message, so the next call still handles that one and the count
  // reaches 2; only then does the quit message stand at the head.
  PostQuitMessageToSelf();
  EXPECT_EQ(S_OK, sys->PumpWinMessages());
  EXPECT_EQ(2, handled);
  PostThreadMessageToSelf(0x8000, [&] { ++handled; });
  EXPECT_EQ(S_OK, sys->PumpWinMessages());
  EXPECT_EQ(2, handled) << "nothing passes the quit message";
  EXPECT_TRUE(QuitMessageAtHead());
  // Left in place, the quit message would block the pump for every later test on this thread.
  ClearThreadMessages();
}
#endif

}  // namespace
}  // namespace bmc::test
