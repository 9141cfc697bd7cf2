// Lines behind a device server: Debian's ser2net on loopback in front of the
// simulator's pty, all in one run.
//   - the library against pyserial over the same URL (socket:// and
//     rfc2217://), in exchanges per second and CPU time per exchange;
//   - the library over ser2net against the library on the pty itself, and
//     over an accepter left at ser2net's default chardelay.
// Short blocks of each side take turns, so a drift of the shared machine
// hits both alike. Ratios are "rate_ratio", "cpu_ratio" and "of_direct".
#include <benchmark/benchmark.h>

#include <algorithm>
#include <string>

#include "bench_support.h"
#include "runtime/portmap.h"
#include "runtime/trace.h"
#include "sim/controller_model.h"
#include "sim/device_server.h"
#include "sim/pty_server.h"

namespace {

using bmc::bench::Library;
using bmc::bench::Now;
using bmc::bench::Pyserial;
using bmc::bench::ThreadCpu;

constexpr int kPort = 5;
constexpr int32_t kRate = 9600;  // the rate ser2net's raw accepters keep

// The simulator on a pty with ser2net in front of it, and a second one on a
// pty of its own for the direct line: ser2net keeps reading its line for a
// moment after a client has gone, so the two cannot share one.
struct Plant {
  bmc::sim::ControllerModel model, directModel;
  bmc::sim::PtyServer server, direct;
  bmc::sim::Ser2net ser2net;
  std::string why;
  explicit Plant(bool wireTiming) : server(model, Options(wireTiming)), direct(directModel, Options(wireTiming)) {
    if (!server.Start() || !direct.Start())
      why = "no pseudo-terminal";
    else if (!ser2net.Start(server.LinePath(), &why))
      return;
  }
  bool Ok() const { return why.empty(); }
  static bmc::sim::PtyServer::Options Options(bool wireTiming) {
    bmc::sim::PtyServer::Options o;
    o.wireTiming = wireTiming;
    return o;
  }
  std::string Url(int64_t via) const {
    switch (via) {
      case 0: return ser2net.RawUrl();
      case 1: return ser2net.Rfc2217Url();
      default: return ser2net.DefaultChardelayUrl();
    }
  }
};

using bench::Tally;

// The last port failure the library traced, for a benchmark's error.
std::string& LastFailure() {
  static std::string line;
  return line;
}
const bool kTracingFailures = [] {
  bmc::trace::SetSink([](const std::string& line) {
    if (line.find(" failed: ") != std::string::npos) LastFailure() = line;
  });
  return true;
}();

// A block of exchanges through a fresh library port, after a few to settle.
bool LibraryBlock(const std::string& path, int block, Tally* t) {
  bmc::SetComPortPath(kPort, path);
  Library lib(kPort, kRate);
  if (!lib.Ok()) return false;
  for (int i = 0; i < 5; ++i) lib.Exchange();
  const double w = Now(), c = ThreadCpu();
  for (int i = 0; i < block; ++i)
    if (!lib.Exchange()) return false;
  t->wall += Now() - w;
  t->cpu += ThreadCpu() - c;
  t->count += block;
  return true;
}

// range(0): 0 socket://, 1 rfc2217://; range(1): wire timing off or on.
// Over socket:// pyserial's loop purges as the library does (its purges
// drop what it holds, as ours do). Over RFC 2217 it leaves them out: each
// of its reset_*_buffer calls waits for ser2net's answer to PURGE-DATA,
// and the loop would measure that wait (about ten exchanges a second)
// rather than pyserial.
void BM_NetworkAgainstPyserial(benchmark::State& state) {
  Plant plant(state.range(1) != 0);
  if (!plant.Ok()) return state.SkipWithError(plant.why.c_str());
  const std::string url = plant.Url(state.range(0));
  const bool telnet = state.range(0) == 1;
  Pyserial py(telnet ? url + "?ign_set_control" : url, kRate,
              telnet ? std::vector<std::string>{"--no-purge"} : std::vector<std::string>{});
  const int block = state.range(1) ? 20 : 400;
  Tally lib, pys;
  for (auto _ : state) {
    for (int round = 0; round < 6; ++round) {
      if (!LibraryBlock(url, block, &lib))
        return state.SkipWithError(("library exchange failed: " + LastFailure()).c_str());
      double w = 0, c = 0;
      if (!py.Run(block, &w, &c)) return state.SkipWithError("the pyserial loop failed");
      pys.wall += w;
      pys.cpu += c;
      pys.count += block;
    }
  }
  state.counters["lib_per_s"] = lib.PerS();
  state.counters["py_per_s"] = pys.PerS();
  state.counters["lib_cpu_us"] = lib.CpuUs();
  state.counters["py_cpu_us"] = pys.CpuUs();
  state.counters["rate_ratio"] = lib.PerS() / pys.PerS();
  state.counters["cpu_ratio"] = lib.CpuUs() / pys.CpuUs();
}

// range(0): 0 socket://, 1 rfc2217://, 2 socket:// at ser2net's default
// chardelay; range(1): wire timing off or on.
void BM_NetworkAgainstDirect(benchmark::State& state) {
  Plant plant(state.range(1) != 0);
  if (!plant.Ok()) return state.SkipWithError(plant.why.c_str());
  const std::string url = plant.Url(state.range(0));
  const int block = state.range(1) ? 20 : 300;
  Tally direct, net;
  for (auto _ : state) {
    for (int round = 0; round < 6; ++round) {
      if (!LibraryBlock(plant.direct.LinePath(), block, &direct)) return state.SkipWithError("direct exchange failed");
      if (!LibraryBlock(url, block, &net)) return state.SkipWithError("network exchange failed");
    }
  }
  state.counters["direct_per_s"] = direct.PerS();
  state.counters["net_per_s"] = net.PerS();
  state.counters["direct_cpu_us"] = direct.CpuUs();
  state.counters["net_cpu_us"] = net.CpuUs();
  state.counters["of_direct"] = net.PerS() / direct.PerS();
}

// The library over socket:// against the least raw TCP allows with a purge
// (bench/loops.h: a draining recv, the send, a blocking recv) and against
// pyserial, in blocks taking turns over ser2net's raw accepter, so that the
// floor's own share of pyserial's time is measured alongside; range(0):
// wire timing.
void BM_NetworkAgainstFloor(benchmark::State& state) {
  Plant plant(state.range(0) != 0);
  if (!plant.Ok()) return state.SkipWithError(plant.why.c_str());
  const std::string url = plant.Url(0);
  const uint16_t port = static_cast<uint16_t>(std::stoi(url.substr(url.rfind(':') + 1)));
  const int block = state.range(0) ? 20 : 400;
  Pyserial py(url, kRate);
  Tally lib, floor, pys;
  for (auto _ : state) {
    for (int round = 0; round < 6; ++round) {
      if (!LibraryBlock(url, block, &lib))
        return state.SkipWithError(("library exchange failed: " + LastFailure()).c_str());
      double pw = 0, pc = 0;
      if (!py.Run(block, &pw, &pc)) return state.SkipWithError("the pyserial loop failed");
      pys.wall += pw;
      pys.cpu += pc;
      pys.count += block;
      ::bench::SocketLoop loop("127.0.0.1", port);
      if (!loop.Ok()) return state.SkipWithError("cannot connect the socket loop");
      for (int i = 0; i < 5; ++i) loop.Exchange();
      const double w = Now(), c = ThreadCpu();
      for (int i = 0; i < block; ++i)
        if (!loop.Exchange()) return state.SkipWithError("socket loop failed");
      floor.wall += Now() - w;
      floor.cpu += ThreadCpu() - c;
      floor.count += block;
    }
  }
  state.counters["lib_per_s"] = lib.PerS();
  state.counters["floor_per_s"] = floor.PerS();
  state.counters["lib_cpu_us"] = lib.CpuUs();
  state.counters["floor_cpu_us"] = floor.CpuUs();
  state.counters["py_cpu_us"] = pys.CpuUs();
  state.counters["rate_ratio"] = lib.PerS() / floor.PerS();
  state.counters["cpu_ratio"] = lib.CpuUs() / floor.CpuUs();
  state.counters["lib_cpu_of_py"] = lib.CpuUs() / pys.CpuUs();
  state.counters["floor_cpu_of_py"] = floor.CpuUs() / pys.CpuUs();
  state.counters["lib_rate_of_py"] = lib.PerS() / pys.PerS();
}

BENCHMARK(BM_NetworkAgainstPyserial)
    ->ArgNames({"rfc2217", "wire"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_NetworkAgainstFloor)->ArgNames({"wire"})->Arg(0)->Arg(1)->Iterations(1)->UseRealTime();
BENCHMARK(BM_NetworkAgainstDirect)
    ->ArgNames({"via", "wire"})
    ->Args({0, 0})
    ->Args({1, 0})
    ->Args({2, 0})
    ->Args({0, 1})
    ->Args({1, 1})
    ->Args({2, 1})
    ->Iterations(1)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
