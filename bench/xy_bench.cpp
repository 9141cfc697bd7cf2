// Frames per DoMove point: the XY table's own point move against the
// sequence that also takes the tick count and reads the X axis's
// MaxVelocity before each of its two waits, values it never uses. Both run
// the same line's points against one simulator; the frames are counted from
// the simulator's log (host to device), so the figure is exact and does not
// depend on the machine. The time per point is given beside it.
#include <benchmark/benchmark.h>

#include <chrono>
#include <cstdlib>
#include <string>
#include <utility>
#include <vector>

#include "runtime/clock.h"
#include "runtime/com.h"
#include "runtime/messages.h"
#include "runtime/portmap.h"
#include "server/comobject.h"
#include "server/interfaces.h"
#include "sim/controller_model.h"
#include "sim/pty_server.h"

namespace {

constexpr int kPort = 7;
constexpr uint8_t kX = 1, kY = 2;
// LineTo(1000, 300) from (0, 0) with steps of 100: nine points.
constexpr LONG kEndX = 1000, kEndY = 300;

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

size_t Requests(bmc::sim::ControllerModel& model) {
  size_t n = 0;
  for (const auto& e : model.Log()) n += e.dir == bmc::sim::LogEntry::Dir::ToDevice ? 1 : 0;
  return n;
}

struct Rig {
  bmc::sim::ControllerModel model;
  bmc::sim::PtyServer server{model};
  bmc::Ref<TolvaControlSystem> sys;
  bmc::Ref<TolAxis> x, y;
  bmc::Ref<TolXYTable> table;

  Rig() {
    model.SetPresentRate(115200);
    if (!server.Start()) std::abort();
    bmc::SetComPortPath(kPort, server.LinePath());
    bmc::Ref<TolNetInterface> net;
    BSTR type = bmc::AllocBstr("RS232"), port = bmc::AllocBstr("COM" + std::to_string(kPort));
    const bool ok =
        SUCCEEDED(bmc::CreateInstanceByProgID("BrenikMotionCtrl.TolvaControlSystem.1", TolvaControlSystem::Iid(),
                                              reinterpret_cast<void**>(sys.put()))) &&
        SUCCEEDED(sys->get_NetInterface(net.put())) && SUCCEEDED(net->put_NetworkType(type)) &&
        SUCCEEDED(net->put_PortName(port)) && SUCCEEDED(net->put_BaudRate(115200)) && MakeAxis(x, kX) &&
        MakeAxis(y, kY) && SUCCEEDED(sys->CreateXYTable(x.get(), y.get(), table.put()));
    SysFreeString(type);
    SysFreeString(port);
    if (!ok) std::abort();
  }
  bool MakeAxis(bmc::Ref<TolAxis>& axis, uint8_t address) {
    return SUCCEEDED(bmc::CreateInstanceByProgID("BrenikMotionCtrl.TolAxis.1", TolAxis::Iid(),
                                                 reinterpret_cast<void**>(axis.put()))) &&
           SUCCEEDED(axis->put_System(sys.get())) && SUCCEEDED(axis->put_Address(address)) &&
           SUCCEEDED(axis->put_AxisNumber(address));
  }
  // Both axes at (0, 0), with the log and the stops emptied.
  void Restart() {
    if (FAILED(table->MoveTo(0, 0))) std::abort();
    model.ClearLog();
    model.ClearStops();
  }
};

// The point move with the unused reads: the tick count and X's MaxVelocity
// before each wait.
bool WaitDone(TolAxis* axis) {
  LONG done = 0;
  do {
    if (FAILED(axis->get_Done(&done))) return false;
    bmc::DispatchOneWaitingMessage();
  } while (done == 0);
  return true;
}
bool MoveWithUnusedReads(TolAxis* x, TolAxis* y, LONG px, LONG py) {
  if (FAILED(x->MoveAbsolute(px, 1)) || FAILED(x->Go(1)) || FAILED(x->EnableDone(1)) ||
      FAILED(y->MoveAbsolute(py, 1)) || FAILED(y->Go(1)) || FAILED(y->EnableDone(1)))
    return false;
  FLOAT velocity = 0;
  volatile uint32_t tick = bmc::SystemClock().Ticks();
  if (FAILED(x->get_MaxVelocity(&velocity)) || !WaitDone(x)) return false;
  tick = bmc::SystemClock().Ticks();
  if (FAILED(x->get_MaxVelocity(&velocity)) || !WaitDone(y)) return false;
  (void)tick;
  return true;
}

void BM_FramesPerPoint(benchmark::State& state) {
  Rig rig;
  size_t tablePoints = 0, tableFrames = 0, otherPoints = 0, otherFrames = 0;
  double tableSeconds = 0, otherSeconds = 0;
  for (auto _ : state) {
    // The table's line: its two start reads are the line's, not a point's.
    rig.Restart();
    double t0 = Now();
    if (FAILED(rig.table->LineTo(kEndX, kEndY))) {
      state.SkipWithError("LineTo failed");
      return;
    }
    tableSeconds += Now() - t0;
    const auto points = rig.model.VisitedPoints(kX, kY);
    tablePoints += points.size();
    tableFrames += Requests(rig.model) - 2;

    // The same points, each with the unused reads.
    rig.Restart();
    t0 = Now();
    for (const auto& [px, py] : points) {
      if (!MoveWithUnusedReads(rig.x.get(), rig.y.get(), px, py)) {
        state.SkipWithError("point move failed");
        return;
      }
    }
    otherSeconds += Now() - t0;
    if (rig.model.VisitedPoints(kX, kY) != points) {
      state.SkipWithError("the two sequences went different ways");
      return;
    }
    otherPoints += points.size();
    otherFrames += Requests(rig.model);
  }
  const double table = static_cast<double>(tableFrames) / static_cast<double>(tablePoints);
  const double other = static_cast<double>(otherFrames) / static_cast<double>(otherPoints);
  state.counters["points"] = static_cast<double>(tablePoints) / static_cast<double>(state.iterations());
  state.counters["table_frames_per_point"] = table;
  state.counters["unused_reads_frames_per_point"] = other;
  state.counters["fewer_per_point"] = other - table;
  state.counters["table_us_per_point"] = tableSeconds * 1e6 / static_cast<double>(tablePoints);
  state.counters["unused_reads_us_per_point"] = otherSeconds * 1e6 / static_cast<double>(otherPoints);
}

}  // namespace

BENCHMARK(BM_FramesPerPoint)->Iterations(20)->UseRealTime()->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
