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
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <memory>
#include <string>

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

double Now() { return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count(); }

double ThreadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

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
class Library {
 public:
  Library(int32_t rate) {
    bmc::CreateInstanceByProgID("BrenikMotionCtrl.TolNetInterface.1", TolNetInterface::Iid(),
                                reinterpret_cast<void**>(net_.put()));
    BSTR type = bmc::AllocBstr("RS232"), port = bmc::AllocBstr("COM" + std::to_string(kPort));
    ok_ = net_ && SUCCEEDED(net_->put_NetworkType(type)) && SUCCEEDED(net_->put_PortName(port)) &&
          SUCCEEDED(net_->put_BaudRate(rate));
    SysFreeString(type);
    SysFreeString(port);
  }
  bool Ok() const { return ok_; }
  bool Exchange() {
    USHORT msg = 0, p1 = 0, p2 = 0;
    return SUCCEEDED(net_->SendCommand(1, bmc::protocol::cmd::kEcho, 0, 0, &msg, &p1, &p2));
  }

 private:
  bmc::Ref<TolNetInterface> net_;
  bool ok_ = false;
};

// What a program does with nothing but termios on the same line.
class RawLoop {
 public:
  RawLoop(const std::string& path, speed_t speed) : fd_(open(path.c_str(), O_RDWR | O_NOCTTY)) {
    termios t{};
    tcgetattr(fd_, &t);
    cfmakeraw(&t);
    cfsetispeed(&t, speed);
    cfsetospeed(&t, speed);
    tcsetattr(fd_, TCSANOW, &t);
  }
  ~RawLoop() { close(fd_); }
  bool Exchange() {
    static const bmc::frame::Bytes echo = bmc::frame::EncodeRequest(1, bmc::protocol::cmd::kEcho, 0, 0);
    tcflush(fd_, TCIOFLUSH);
    if (write(fd_, echo.data(), echo.size()) != static_cast<ssize_t>(echo.size())) return false;
    int queued = 0;
    while (queued < 8) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) return false;
      ioctl(fd_, FIONREAD, &queued);
    }
    uint8_t reply[8];
    return read(fd_, reply, 8) == 8;
  }

 private:
  int fd_;
};

// pyserial_loop.py as a child, fed counts on its stdin.
class Pyserial {
 public:
  Pyserial(const std::string& path, int32_t rate) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      close(in[0]), close(in[1]), close(out[0]), close(out[1]);
      const std::string script = std::string(BMC_BENCH_DIR) + "/pyserial_loop.py";
      const std::string r = std::to_string(rate);
      execl("/usr/bin/python3", "python3", script.c_str(), path.c_str(), r.c_str(), static_cast<char*>(nullptr));
      _exit(127);
    }
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~Pyserial() {
    if (to_) fclose(to_);
    if (from_) fclose(from_);
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  // Runs count exchanges; false when the script failed.
  bool Run(int count, double* wall, double* cpu) {
    if (!to_ || !from_) return false;
    std::fprintf(to_, "%d\n", count);
    std::fflush(to_);
    return std::fscanf(from_, "%lf %lf", wall, cpu) == 2;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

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

}  // namespace

BENCHMARK_MAIN();
