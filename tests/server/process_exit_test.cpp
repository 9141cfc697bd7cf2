// A host that ends its process with objects alive, as VB6 programs often
// do: the exit runs the static destructors, and none of them may release
// objects or call into a registry that is already gone.
#include <gtest/gtest.h>

#include <cstdlib>
#include <string>

#include "support/com_helpers.h"
#include "runtime/ref.h"

#ifndef _WIN32
#include <pty.h>
#include <sys/wait.h>
#include <unistd.h>

#include "runtime/portmap.h"
#include "runtime/trace_sink.h"
#include "transport/linetap.h"
#endif

// Under Wine the suite itself is such a host: the harness fails it on a
// non-zero exit status after the last test.

#ifndef _WIN32
namespace bmc::test {
namespace {

// A host object that keeps a system alive, stored where a system goes: the
// library holds it counted, so the system's last reference is the library's.
class Keeper final : public Counted<IUnknown> {
 public:
  explicit Keeper(TolvaControlSystem* sys) : sys_(sys) { sys_->AddRef(); }
  ~Keeper() override { sys_->Release(); }

 private:
  TolvaControlSystem* sys_;
};

// A host's globals: what it holds when it exits.
struct HostGlobals {
  TolvaControlSystem* sys = nullptr;
  TolvaController* c = nullptr;
  TolAxis *ax = nullptr, *own = nullptr;
  TolXYTable* xy = nullptr;
} g_host;

// Everything a host might leave behind; returns false if a step failed.
bool LeaveObjectsAlive() {
  TolvaControlSystem*& sys = g_host.sys;
  if (FAILED(CreateInstanceByProgID("BrenikMotionCtrl.TolvaControlSystem.1", TolvaControlSystem::Iid(),
                                    reinterpret_cast<void**>(&sys))))
    return false;
  TolNetInterface* net = nullptr;
  TolvaController*& c = g_host.c;
  TolAxis*& ax = g_host.ax;
  TolAxis*& own = g_host.own;
  TolXYTable*& xy = g_host.xy;
  if (FAILED(sys->get_NetInterface(&net)) || FAILED(sys->get_MotionController(1, &c))) return false;
  c->get_Axis(1, &ax);  // no line: the probe fails, the axis stays in the table
  if (FAILED(c->get_Axis(1, &ax))) return false;
  if (FAILED(CreateInstanceByProgID("BrenikMotionCtrl.TolAxis.1", TolAxis::Iid(), reinterpret_cast<void**>(&own))))
    return false;
  own->put_System(sys);
  if (FAILED(sys->CreateXYTable(ax, own, &xy))) return false;
  // A second system, alive only through the registry's network interface of
  // the first: releasing that interface at exit would finish it there.
  TolvaControlSystem* other = nullptr;
  if (FAILED(CreateInstanceByProgID("BrenikMotionCtrl.TolvaControlSystem.1", TolvaControlSystem::Iid(),
                                    reinterpret_cast<void**>(&other))))
    return false;
  Keeper* keeper = new Keeper(other);
  other->Release();
  net->put_System(keeper);
  keeper->Release();
  net->Release();  // the registry's reference is now the interface's last
  return true;
}

TEST(ProcessExit, HostThatNeverReleasesItsObjectsExitsCleanly) {
  const pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) {
    // exit, not _exit: the static destructors are what is under test.
    std::exit(LeaveObjectsAlive() ? 0 : 3);
  }
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(0, WEXITSTATUS(status));
}

// What a host holds in a global and stops or releases from its destructor,
// after the library's own statics may already have gone.
struct HeldAxis {
  TolvaControlSystem* sys = nullptr;
  TolAxis* axis = nullptr;
  ~HeldAxis() {
    if (axis) {
      axis->Stop();  // a frame on the line, seen by the host's frame tap
      axis->Release();
    }
    if (sys) sys->Release();
  }
} g_heldAxis;

// A child that holds an axis on a line in a global, with a trace sink and a
// frame tap set, and leaves through exit. Nobody answers on the line: the
// request is written all the same.
int HoldAnAxisAndExit() {
  int master = -1, slave = -1;
  if (openpty(&master, &slave, nullptr, nullptr, nullptr) != 0) return 3;
  if (!SetComPortPath(5, ttyname(slave))) return 3;
  TolvaControlSystem*& sys = g_heldAxis.sys;
  TolNetInterface* net = nullptr;
  if (FAILED(CreateInstanceByProgID("BrenikMotionCtrl.TolvaControlSystem.1", TolvaControlSystem::Iid(),
                                    reinterpret_cast<void**>(&sys))) ||
      FAILED(sys->get_NetInterface(&net)))
    return 3;
  Bstr type("RS232"), name("COM5");
  if (FAILED(net->put_NetworkType(type.get())) || FAILED(net->put_PortName(name.get())) ||
      FAILED(net->put_Timeout(20)))
    return 3;
  net->Release();
  if (FAILED(CreateInstanceByProgID("BrenikMotionCtrl.TolAxis.1", TolAxis::Iid(),
                                    reinterpret_cast<void**>(&g_heldAxis.axis))) ||
      FAILED(g_heldAxis.axis->put_System(sys)) || FAILED(g_heldAxis.axis->put_Address(1)))
    return 3;
  static int lines = 0, frames = 0;  // plain ints: nothing of the host's own is destroyed first
  trace::SetSink([](const std::string&) { ++lines; });
  SetFrameTap([](const TappedFrame&) { ++frames; });
  return 0;
}

TEST(ProcessExit, HostWithATraceSinkAndAFrameTapExitsCleanlyFromItsGlobals) {
  const pid_t child = fork();
  ASSERT_NE(-1, child);
  if (child == 0) std::exit(HoldAnAxisAndExit());
  int status = 0;
  ASSERT_EQ(child, waitpid(child, &status, 0));
  ASSERT_TRUE(WIFEXITED(status)) << "ended by signal " << WTERMSIG(status);
  EXPECT_EQ(0, WEXITSTATUS(status));
}

}  // namespace
}  // namespace bmc::test
#endif
