// BrenikMotion against the library it is built on, on one simulated line at
// 115200 baud with wire timing:
//   - Position reads through Tango (from the device, not the polling cache)
//     against the library's own EncoderPosition reads: reads per second, and
//     "of_direct", the one over the other;
//   - the time from a client's Stop to the Stop frame on the line while
//     another client keeps the line busy with reads, against the time of one
//     exchange ("stop_ms", "exchange_ms", and "stop_minus_exchange_ms").
// The server runs as its own process without a database, on loopback; the
// simulator runs in this process, so the Stop frame's arrival is timed on
// the same clock as the client's call.
#include <benchmark/benchmark.h>
#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <tango.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "runtime/com.h"
#include "runtime/portmap.h"
#include "runtime/ref.h"
#include "server/interfaces.h"
#include "sim/controller_model.h"
#include "sim/pty_server.h"

namespace {

constexpr int32_t kRate = 115200;
constexpr int kPort = 7;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// The simulated line, for the whole run; it notes when each Stop arrives.
struct Sim {
  bmc::sim::ControllerModel model;
  bmc::sim::PtyServer server;
  std::atomic<int64_t> lastStopNs{0};
  Sim() : server(model, Options()) {
    model.SetPresentRate(kRate);
    model.SetLogSink([this](const bmc::sim::LogEntry& e) {
      if (e.dir == bmc::sim::LogEntry::Dir::ToDevice && e.bytes.size() == 8 && e.bytes[1] == 60)
        lastStopNs = NowNs();
    });
    if (!server.Start()) std::abort();
  }
  static bmc::sim::PtyServer::Options Options() {
    bmc::sim::PtyServer::Options o;
    o.wireTiming = true;
    return o;
  }
};
Sim& TheSim() {
  static Sim sim;
  return sim;
}

double g_directPerSecond = 0;

// The server, started on the simulator's line once the direct reads are
// done with it (the line is exclusive), and ended with the process.
class Server {
  // The server's standard output, made in TMPDIR like any temporary file of
  // ours; a name of its own, never one another user could have laid down.
  static std::string OutputFile() {
    const char* tmp = std::getenv("TMPDIR");
    std::string path = std::string(tmp && *tmp ? tmp : "/tmp") + "/tango_bench_XXXXXX";
    const int fd = mkstemp(path.data());
    if (fd < 0) {
      std::perror("tango_bench: a file for the server's output");
      std::exit(1);
    }
    close(fd);
    return path;
  }

 public:
  Server() {
    port_ = FreePort();
    const std::string endpoint = "giop:tcp:127.0.0.1:" + std::to_string(port_);
    const std::string out = OutputFile();
    std::vector<std::string> argv = {BMC_TANGO_SERVER, "bench", "-nodb", "-dlist", "BrenikAxis::bench/brenik/axis1",
                                     "--port", TheSim().server.LinePath(), "--rate", std::to_string(kRate),
                                     "-ORBendPoint", endpoint};
    pid_ = fork();
    if (pid_ == 0) {
      std::freopen(out.c_str(), "w", stdout);
      std::vector<char*> args;
      for (std::string& a : argv) args.push_back(a.data());
      args.push_back(nullptr);
      execv(args[0], args.data());
      _exit(127);
    }
    for (int i = 0; i < 2000 && !Ready(out); ++i) usleep(5000);
    std::remove(out.c_str());
  }
  ~Server() {
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  std::unique_ptr<Tango::DeviceProxy> Proxy() const {
    std::string name = "tango://127.0.0.1:" + std::to_string(port_) + "/bench/brenik/axis1#dbase=no";
    auto p = std::make_unique<Tango::DeviceProxy>(name);
    p->set_source(Tango::DEV);
    return p;
  }

 private:
  static int FreePort() {
    const int s = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t n = sizeof a;
    bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a);
    getsockname(s, reinterpret_cast<sockaddr*>(&a), &n);
    close(s);
    return ntohs(a.sin_port);
  }
  static bool Ready(const std::string& out) {
    std::ifstream in(out);
    std::string line;
    while (std::getline(in, line))
      if (line.find("Ready to accept request") != std::string::npos) return true;
    return false;
  }
  pid_t pid_ = -1;
  int port_ = 0;
};
// Ended at exit, before the simulator it was started on.
Server& TheServer() {
  static Server server;
  return server;
}

// The library's own axis on the simulator's line, as BrenikMotion makes it.
struct DirectAxis {
  bmc::Ref<TolvaControlSystem> sys;
  bmc::Ref<TolNetInterface> net;
  bmc::Ref<TolAxis> axis;
  bool open = false;
  DirectAxis() {
    bmc::SetComPortPath(kPort, TheSim().server.LinePath());
    bmc::CreateInstanceByProgID("BrenikMotionCtrl.TolvaControlSystem.1", TolvaControlSystem::Iid(),
                                reinterpret_cast<void**>(sys.put()));
    BSTR rs232 = bmc::AllocBstr("RS232"), name = bmc::AllocBstr("COM" + std::to_string(kPort));
    open = sys && SUCCEEDED(sys->get_NetInterface(net.put())) && SUCCEEDED(net->put_NetworkType(rs232)) &&
           SUCCEEDED(net->put_PortName(name)) && SUCCEEDED(net->put_BaudRate(kRate)) &&
           SUCCEEDED(bmc::CreateInstanceByProgID("BrenikMotionCtrl.TolAxis.1", TolAxis::Iid(),
                                                 reinterpret_cast<void**>(axis.put())));
    SysFreeString(rs232);
    SysFreeString(name);
    if (open) axis->put_System(sys.get()), axis->put_Address(1), axis->put_AxisNumber(1);
  }
};

void DirectPositionRead(benchmark::State& state) {
  DirectAxis d;
  if (!d.open) return state.SkipWithError("the library cannot open the simulator's line");
  LONG position = 0;
  const int64_t start = NowNs();
  for (auto _ : state) {
    if (FAILED(d.axis->get_EncoderPosition(&position))) return state.SkipWithError("EncoderPosition failed");
    benchmark::DoNotOptimize(position);
  }
  g_directPerSecond = state.iterations() / ((NowNs() - start) * 1e-9);
  state.counters["reads_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
}

void TangoPositionRead(benchmark::State& state) {
  std::unique_ptr<Tango::DeviceProxy> p;
  try {
    p = TheServer().Proxy();
    p->read_attribute("Position");
  } catch (const Tango::DevFailed& e) {
    return state.SkipWithError(e.errors[0].desc.in());
  }
  Tango::DevLong position = 0;
  const int64_t start = NowNs();
  for (auto _ : state) {
    Tango::DeviceAttribute a = p->read_attribute("Position");
    a >> position;
    benchmark::DoNotOptimize(position);
  }
  const double seconds = (NowNs() - start) * 1e-9;
  state.counters["reads_per_s"] = benchmark::Counter(static_cast<double>(state.iterations()), benchmark::Counter::kIsRate);
  if (g_directPerSecond > 0 && seconds > 0)
    state.counters["of_direct"] = state.iterations() / seconds / g_directPerSecond;
}

void TangoStopWhileBusy(benchmark::State& state) {
  std::unique_ptr<Tango::DeviceProxy> p, reader;
  try {
    p = TheServer().Proxy();
    reader = TheServer().Proxy();
  } catch (const Tango::DevFailed& e) {
    return state.SkipWithError(e.errors[0].desc.in());
  }
  std::atomic<bool> done{false};
  std::thread busy([&] {
    while (!done) {
      try {
        reader->read_attribute("Position");
      } catch (const Tango::DevFailed&) {
      }
    }
  });
  std::vector<double> latencies;
  for (auto _ : state) {
    const int64_t before = TheSim().lastStopNs.load();
    const int64_t t0 = NowNs();
    p->command_inout("Stop");
    const int64_t arrived = TheSim().lastStopNs.load();
    if (arrived == before) {
      done = true;
      busy.join();
      return state.SkipWithError("no Stop frame reached the line");
    }
    const double seconds = (arrived - t0) * 1e-9;
    latencies.push_back(seconds);
    state.SetIterationTime(seconds);
  }
  done = true;
  busy.join();
  if (latencies.empty()) return;
  std::sort(latencies.begin(), latencies.end());
  const double exchangeMs = g_directPerSecond > 0 ? 1000.0 / g_directPerSecond : 0;
  const double median = latencies[latencies.size() / 2] * 1000;
  state.counters["stop_ms_median"] = median;
  state.counters["stop_ms_p90"] = latencies[latencies.size() * 9 / 10] * 1000;
  state.counters["stop_ms_max"] = latencies.back() * 1000;
  state.counters["exchange_ms"] = exchangeMs;
  state.counters["stop_minus_exchange_ms"] = median - exchangeMs;
}

}  // namespace

int main(int argc, char** argv) {
  benchmark::Initialize(&argc, argv);
  // In order: the line is the library's alone first, then the server's.
  benchmark::RegisterBenchmark("DirectPositionRead", DirectPositionRead)->MinTime(2.0)->UseRealTime();
  benchmark::RegisterBenchmark("TangoPositionRead", TangoPositionRead)->MinTime(2.0)->UseRealTime();
  benchmark::RegisterBenchmark("TangoStopWhileBusy", TangoStopWhileBusy)->Iterations(200)->UseManualTime();
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
