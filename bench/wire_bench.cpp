// The library's exchange loop against what bounds it, each comparison made
// within one benchmark run against one simulator:
//   - the physical limit, with wire timing: two frame times (8 bytes of 10
//     bits each way) plus the simulator's own turn-around;
//   - pyserial doing the same loop (purge, write, read 8) on the same line,
//     in exchanges per second and CPU time per exchange;
//   - the raw termios loop, in CPU time per exchange.
// The comparisons alternate short blocks of each loop, so a drift of the
// shared machine hits both alike. Results are counters; ratios are named
// "of_limit", "rate_ratio" and "cpu_ratio".
#include <benchmark/benchmark.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

#include "bench_support.h"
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

constexpr int kPort = 6;

using bench::Now;
using bench::ThreadCpu;

double FrameSeconds(int32_t rate) { return 80.0 / rate; }

struct Line {
  bmc::sim::ControllerModel model;
  bmc::sim::PtyServer server;
  explicit Line(int32_t rate, bool wireTiming) : server(model, Options(wireTiming)) {
    model.SetPresentRate(rate);
    if (!server.Start()) std::abort();
    bmc::SetComPortPath(kPort, server.LinePath());
  }
  static bmc::sim::PtyServer::Options Options(bool wireTiming) {
    bmc::sim::PtyServer::Options o;
    o.wireTiming = wireTiming;
    return o;
  }
};

// The library's network interface on the simulator's line, at rate.
struct Library : bench::Library {
  explicit Library(int32_t rate) : bench::Library(kPort, rate) {}
};

using bench::RawLoop;

using bmc::bench::Now;
using bmc::bench::Pyserial;
using bmc::bench::ThreadCpu;

speed_t SpeedOf(int32_t rate) {
  switch (rate) {
    case 9600: return B9600;
    case 19200: return B19200;
    case 115200: return B115200;
    case 460800: return B460800;
    default: return B921600;
  }
}

// Exchanges per second with wire timing against the line's limit. The raw
// termios loop takes turns with the library on the same line: its share of
// the limit is what the pseudo-terminal and the scheduler leave to any
// program.
void BM_AgainstLineLimit(benchmark::State& state) {
  const int32_t rate = static_cast<int32_t>(state.range(0));
  Line line(rate, true);
  const int block = static_cast<int>(0.2 / (2 * FrameSeconds(rate)));
  double libWall = 0, rawWall = 0;
  long libCount = 0, rawCount = 0;
  uint64_t replies = 0;
  int64_t turnaroundNs = 0;
  auto timed = [&](auto& loop, double* wall, long* count) {
    for (int i = 0; i < 20; ++i) loop.Exchange();  // past the first, slower exchanges
    const auto before = line.server.TurnaroundSoFar();
    const double start = Now();
    for (int i = 0; i < block; ++i)
      if (!loop.Exchange()) return false;
    *wall += Now() - start;
    *count += block;
    const auto after = line.server.TurnaroundSoFar();
    replies += after.replies - before.replies;
    turnaroundNs += after.totalNs - before.totalNs;
    return true;
  };
  for (auto _ : state) {
    for (int round = 0; round < 10; ++round) {
      {
        Library lib(rate);
        if (!lib.Ok() || !timed(lib, &libWall, &libCount)) return state.SkipWithError("library exchange failed");
      }
      RawLoop raw(line.server.LinePath(), SpeedOf(rate));
      if (!timed(raw, &rawWall, &rawCount)) return state.SkipWithError("raw exchange failed");
    }
  }
  const double turnaround = replies ? double(turnaroundNs) * 1e-9 / double(replies) : 0;
  const double limit = 1.0 / (2 * FrameSeconds(rate) + turnaround);
  state.counters["exchanges_per_s"] = libCount / libWall;
  state.counters["limit_per_s"] = limit;
  state.counters["turnaround_us"] = turnaround * 1e6;
  state.counters["of_limit"] = libCount / libWall / limit;
  state.counters["raw_of_limit"] = rawCount / rawWall / limit;
}

// The library and pyserial take turns on one simulated line.
void BM_AgainstPyserial(benchmark::State& state) {
  const int32_t rate = static_cast<int32_t>(state.range(0));
  Line line(rate, true);
  Pyserial py(line.server.LinePath(), rate);
  // About a fifth of a second of exchanges a block at the physical limit.
  const int block = std::max(10, static_cast<int>(0.2 / (2 * FrameSeconds(rate))));
  double libWall = 0, libCpu = 0, pyWall = 0, pyCpu = 0;
  long libCount = 0, pyCount = 0;
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      {
        Library lib(rate);
        if (!lib.Ok()) return state.SkipWithError("cannot open the simulator line");
        lib.Exchange();
        const double w = Now(), c = ThreadCpu();
        for (int i = 0; i < block; ++i)
          if (!lib.Exchange()) return state.SkipWithError("exchange failed");
        libWall += Now() - w;
        libCpu += ThreadCpu() - c;
        libCount += block;
      }
      double w = 0, c = 0;
      if (!py.Run(block, &w, &c)) return state.SkipWithError("the pyserial loop failed");
      pyWall += w;
      pyCpu += c;
      pyCount += block;
    }
  }
  state.counters["lib_per_s"] = libCount / libWall;
  state.counters["py_per_s"] = pyCount / pyWall;
  state.counters["lib_cpu_us"] = libCpu / libCount * 1e6;
  state.counters["py_cpu_us"] = pyCpu / pyCount * 1e6;
  state.counters["rate_ratio"] = (libCount / libWall) / (pyCount / pyWall);
  state.counters["cpu_ratio"] = (libCpu / libCount) / (pyCpu / pyCount);
}

// CPU time per exchange, the library against the raw termios loop.
void BM_AgainstRawLoop(benchmark::State& state) {
  const int32_t rate = static_cast<int32_t>(state.range(0));
  const bool wireTiming = state.range(1) != 0;
  Line line(rate, wireTiming);
  constexpr int kBlock = 200;
  double libCpu = 0, rawCpu = 0;
  long count = 0;
  for (auto _ : state) {
    for (int round = 0; round < 5; ++round) {
      {
        Library lib(rate);
        if (!lib.Ok()) return state.SkipWithError("cannot open the simulator line");
        lib.Exchange();
        const double c = ThreadCpu();
        for (int i = 0; i < kBlock; ++i)
          if (!lib.Exchange()) return state.SkipWithError("exchange failed");
        libCpu += ThreadCpu() - c;
      }
      {
        RawLoop raw(line.server.LinePath(), SpeedOf(rate));
        raw.Exchange();
        const double c = ThreadCpu();
        for (int i = 0; i < kBlock; ++i)
          if (!raw.Exchange()) return state.SkipWithError("raw exchange failed");
        rawCpu += ThreadCpu() - c;
      }
      count += kBlock;
    }
  }
  state.counters["lib_cpu_us"] = libCpu / count * 1e6;
  state.counters["raw_cpu_us"] = rawCpu / count * 1e6;
  state.counters["cpu_ratio"] = libCpu / rawCpu;
}

// The library against the floors a program could write with termios alone
// (bench/loops.h): the minimal loop (flush, write, poll, read) and the
// VMIN 8 loop (write, blocking read, no purge), with the raw loop beside
// them, in blocks taking turns on one line; rate and CPU time per exchange.
void BM_AgainstFloors(benchmark::State& state) {
  const int32_t rate = static_cast<int32_t>(state.range(0));
  const bool wireTiming = state.range(1) != 0;
  Line line(rate, wireTiming);
  const int block = wireTiming ? std::max(20, static_cast<int>(0.1 / (2 * FrameSeconds(rate)))) : 300;
  bench::Tally lib, minimal, vmin, raw;
  auto timed = [&](auto& loop, bench::Tally* t) {
    for (int i = 0; i < 5; ++i) loop.Exchange();
    const double w = Now(), c = ThreadCpu();
    for (int i = 0; i < block; ++i)
      if (!loop.Exchange()) return false;
    t->wall += Now() - w;
    t->cpu += ThreadCpu() - c;
    t->count += block;
    return true;
  };
  for (auto _ : state) {
    for (int round = 0; round < 8; ++round) {
      {
        Library l(rate);
        if (!l.Ok() || !timed(l, &lib)) return state.SkipWithError("library exchange failed");
      }
      {
        bench::MinimalLoop m(line.server.LinePath(), SpeedOf(rate));
        if (!m.Ok() || !timed(m, &minimal)) return state.SkipWithError("minimal loop failed");
      }
      {
        bench::VminLoop v(line.server.LinePath(), SpeedOf(rate));
        if (!v.Ok() || !timed(v, &vmin)) return state.SkipWithError("VMIN loop failed");
      }
      {
        RawLoop r(line.server.LinePath(), SpeedOf(rate));
        if (!timed(r, &raw)) return state.SkipWithError("raw loop failed");
      }
    }
  }
  state.counters["lib_per_s"] = lib.PerS();
  state.counters["lib_cpu_us"] = lib.CpuUs();
  state.counters["min_per_s"] = minimal.PerS();
  state.counters["min_cpu_us"] = minimal.CpuUs();
  state.counters["vmin_per_s"] = vmin.PerS();
  state.counters["vmin_cpu_us"] = vmin.CpuUs();
  state.counters["raw_cpu_us"] = raw.CpuUs();
  state.counters["rate_of_min"] = lib.PerS() / minimal.PerS();
  state.counters["cpu_of_min"] = lib.CpuUs() / minimal.CpuUs();
  state.counters["rate_of_vmin"] = lib.PerS() / vmin.PerS();
  state.counters["cpu_of_vmin"] = lib.CpuUs() / vmin.CpuUs();
  state.counters["cpu_of_raw"] = lib.CpuUs() / raw.CpuUs();
}

BENCHMARK(BM_AgainstLineLimit)->Arg(115200)->Arg(921600)->Iterations(1)->UseRealTime();
BENCHMARK(BM_AgainstPyserial)
    ->Arg(9600)
    ->Arg(19200)
    ->Arg(115200)
    ->Arg(460800)
    ->Arg(921600)
    ->Iterations(1)
    ->UseRealTime();
BENCHMARK(BM_AgainstRawLoop)->Args({115200, 0})->Args({115200, 1})->Iterations(1)->UseRealTime();
BENCHMARK(BM_AgainstFloors)->Args({115200, 0})->Args({115200, 1})->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
