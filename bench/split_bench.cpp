// Replies in pieces, as USB adapters and RS-485 converters hand them over:
// the library's exchange against the least a program can do on the same
// line without spinning (a raw loop: flush, write, then poll and read until
// the 8th byte is in). The two take turns in short blocks on one simulator
// whose replies come in two pieces with a gap (one piece at gap 0).
// Counters: exchanges per second and median latency of each, their ratio
// ("rate_ratio"), and CPU time per exchange of the calling thread with its
// ratio ("cpu_ratio").
#include <benchmark/benchmark.h>

#include <poll.h>

#include <algorithm>
#include <string>
#include <vector>

#include "loops.h"
#include "runtime/portmap.h"
#include "sim/controller_model.h"
#include "sim/pty_server.h"

namespace {

using bench::Now;
using bench::ThreadCpu;

constexpr int kPort = 5;

// termios and nothing else: sleeps in poll for each piece, reads what came.
class RawPollLoop {
 public:
  explicit RawPollLoop(const std::string& path) : fd_(bench::OpenRawLine(path, B9600)) {}
  ~RawPollLoop() { close(fd_); }
  bool Ok() const { return fd_ >= 0; }
  bool Exchange() {
    static const uint8_t echo[8] = {0x01, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x01, 0x0E};
    tcflush(fd_, TCIOFLUSH);
    if (write(fd_, echo, 8) != 8) return false;
    uint8_t reply[8];
    size_t got = 0;
    while (got < 8) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) return false;
      const ssize_t n = read(fd_, reply + got, 8 - got);
      if (n <= 0) return false;
      got += static_cast<size_t>(n);
    }
    return reply[0] == 0x01 && reply[1] == 0x0E;
  }

 private:
  int fd_;
};

struct Tally {
  double wall = 0, cpu = 0;
  std::vector<double> latencies;
  template <class Loop>
  bool Block(Loop& loop, int count) {
    for (int i = 0; i < 5; ++i)
      if (!loop.Exchange()) return false;  // past the first, slower exchanges
    const double w = Now(), c = ThreadCpu();
    for (int i = 0; i < count; ++i) {
      const double t = Now();
      if (!loop.Exchange()) return false;
      latencies.push_back(Now() - t);
    }
    wall += Now() - w;
    cpu += ThreadCpu() - c;
    return true;
  }
  double PerSecond() const { return static_cast<double>(latencies.size()) / wall; }
  double CpuUs() const { return cpu / static_cast<double>(latencies.size()) * 1e6; }
  double MedianUs() {
    std::nth_element(latencies.begin(), latencies.begin() + latencies.size() / 2, latencies.end());
    return latencies[latencies.size() / 2] * 1e6;
  }
};

void BM_SplitReply(benchmark::State& state) {
  const auto gapUs = static_cast<uint32_t>(state.range(0));
  bmc::sim::ControllerModel model;
  model.SetDelivery(bmc::sim::Delivery{gapUs == 0 ? 1u : 2u, gapUs, 0});
  bmc::sim::PtyServer server(model);
  if (!server.Start()) return state.SkipWithError("no pseudo-terminal");
  bmc::SetComPortPath(kPort, server.LinePath());
  constexpr int kBlock = 200;
  Tally lib, raw;
  for (auto _ : state) {
    for (int round = 0; round < 10; ++round) {
      {
        bench::Library loop(kPort, 0);
        if (!loop.Ok() || !lib.Block(loop, kBlock)) return state.SkipWithError("library exchange failed");
      }
      {
        RawPollLoop loop(server.LinePath());
        if (!loop.Ok() || !raw.Block(loop, kBlock)) return state.SkipWithError("raw exchange failed");
      }
    }
  }
  state.counters["lib_per_s"] = lib.PerSecond();
  state.counters["raw_per_s"] = raw.PerSecond();
  state.counters["rate_ratio"] = lib.PerSecond() / raw.PerSecond();
  state.counters["lib_median_us"] = lib.MedianUs();
  state.counters["raw_median_us"] = raw.MedianUs();
  state.counters["lib_cpu_us"] = lib.CpuUs();
  state.counters["raw_cpu_us"] = raw.CpuUs();
  state.counters["cpu_ratio"] = lib.CpuUs() / raw.CpuUs();
  bmc::SetComPortPath(kPort, "");
}

BENCHMARK(BM_SplitReply)->Arg(0)->Arg(50)->Arg(200)->Arg(1000)->Iterations(1)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
