// One request/reply exchange over a pseudo-terminal to the simulator: the
// library's SendCommand against what a program can do on the same line with
// termios alone: the raw loop (flush, write, poll, FIONREAD, read), the
// minimal loop (flush, write, poll, read) and the VMIN 8 loop (write, a
// blocking read; no purge). Compare exchanges per second (items/s) and CPU
// time per exchange (the benchmark thread's own CPU time).
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <termios.h>
#include <unistd.h>

#include <memory>
#include <vector>

#include "loops.h"
#include "protocol/protocol.h"
#include "runtime/com.h"
#include "runtime/portmap.h"
#include "server/comobject.h"
#include "server/interfaces.h"
#include "sim/controller_model.h"
#include "sim/pty_server.h"
#include "transport/frame.h"

namespace {

struct Line {
  bmc::sim::ControllerModel model;
  std::unique_ptr<bmc::sim::PtyServer> server;
  Line() {
    server = std::make_unique<bmc::sim::PtyServer>(model);
    if (!server->Start()) std::abort();
    bmc::SetComPortPath(7, server->LinePath());
  }
};

void BM_SendCommand(benchmark::State& state) {
  Line line;
  bmc::Ref<TolNetInterface> net;
  bmc::CreateInstanceByProgID("BrenikMotionCtrl.TolNetInterface.1", TolNetInterface::Iid(),
                              reinterpret_cast<void**>(net.put()));
  BSTR type = bmc::AllocBstr("RS232"), port = bmc::AllocBstr("COM7");
  if (FAILED(net->put_NetworkType(type)) || FAILED(net->put_PortName(port))) {
    state.SkipWithError("cannot open the simulator line");
    return;
  }
  SysFreeString(type);
  SysFreeString(port);
  for (auto _ : state) {
    USHORT msg = 0, p1 = 0, p2 = 0;
    if (FAILED(net->SendCommand(1, bmc::protocol::cmd::kEcho, 0, 0, &msg, &p1, &p2))) {
      state.SkipWithError("exchange failed");
      break;
    }
    benchmark::DoNotOptimize(msg);
  }
  state.SetItemsProcessed(state.iterations());
}

template <class Loop>
void BM_Floor(benchmark::State& state) {
  Line line;
  Loop loop(line.server->LinePath(), B9600);
  if (!loop.Ok()) {
    state.SkipWithError("cannot open the simulator line");
    return;
  }
  for (auto _ : state) {
    if (!loop.Exchange()) {
      state.SkipWithError("exchange failed");
      break;
    }
  }
  state.SetItemsProcessed(state.iterations());
}

BENCHMARK(BM_SendCommand)->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_Floor<bench::RawLoop>)->Name("BM_RawTermiosLoop")->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_Floor<bench::MinimalLoop>)->Name("BM_MinimalLoop")->MinTime(1.0)->UseRealTime();
BENCHMARK(BM_Floor<bench::VminLoop>)->Name("BM_VminLoop")->MinTime(1.0)->UseRealTime();

}  // namespace

// The two loops share the machine with the simulator's thread, whose wake-up
// dominates an exchange and drifts from run to run: repetitions in random
// interleaving compare like with like. Flags on the command line still win.
int main(int argc, char** argv) {
  std::vector<char*> args(argv, argv + argc);
  static char interleave[] = "--benchmark_enable_random_interleaving=true";
  static char repetitions[] = "--benchmark_repetitions=8";
  static char aggregates[] = "--benchmark_report_aggregates_only=true";
  args.insert(args.begin() + 1, {interleave, repetitions, aggregates});
  int count = static_cast<int>(args.size());
  benchmark::Initialize(&count, args.data());
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
