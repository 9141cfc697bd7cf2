// Lines behind a device server: the port map's URLs, and the library against
// the real servers a plant uses (Debian's ser2net, raw and RFC 2217, and
// socat as a second raw server) on loopback in front of the simulator's pty.
// The servers are part of the test command: a missing one fails these tests.
#ifndef _WIN32

#include <gtest/gtest.h>
#include <netinet/in.h>
#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <fstream>
#include <mutex>
#include <thread>

#include "runtime/portmap.h"
#include "runtime/posix/unique_fd.h"
#include "runtime/waitcheck.h"
#include "sim/controller_model.h"
#include "sim/device_server.h"
#include "sim/pty_server.h"
#include "support/com_helpers.h"
#include "support/failure_lines.h"
#include "support/loopback.h"
#include "support/sim_line.h"
#include "transport/linetap.h"
#include "transport/rs232interface.h"

namespace bmc::test {
namespace {

using Frame = std::vector<uint8_t>;

// ------------------------------------------------------------- the port map

TEST(PortMapUrl, MalformedUrlsAreRefusedWithWhatIsWrong) {
  struct Case {
    std::string url;
    const char* says;
  };
  const std::string label63(63, 'a');
  const Case refused[] = {
      {"rfc2217://127.0.0.1", "no port"},
      {"rfc2217://:4000", "no host"},
      {"socket://127.0.0.1:0", "port '0' is not a number from 1 to 65535"},
      {"socket://127.0.0.1:70000", "port '70000'"},
      {"socket://127.0.0.1:40x0", "port '40x0'"},
      {"rfc2217://127.0.0.1:4000/dev", "a path ('/dev') after the port"},
      {"rfc2217://[::1:4000", "closing ']'"},
      {"rfc2217://bad host:4000", "'bad host' is not a host name"},
      {"tcp://127.0.0.1:4000", "unknown scheme 'tcp://'"},
      {"rfc2217://127.0.0.1:4000?baud=9600", "unknown option 'baud'"},
      {"socket://127.0.0.1:4000?ign_set_control", "unknown option 'ign_set_control'"},
      {"rfc2217://127.0.0.1:4000?timeout=", "timeout needs a positive number of seconds"},
      {"rfc2217://127.0.0.1:4000?timeout=-1", "not '-1'"},
      {"rfc2217://127.0.0.1:4000?timeout=0", "not '0'"},
      {"rfc2217://127.0.0.1:4000?ign_set_control=1", "ign_set_control takes no value"},
      {"rfc2217://127.0.0.1:4000?logging=loud", "logging needs debug"},
      {"rfc2217://127.0.0.1:4000?&timeout=1", "an empty option"},
      // Typos that would otherwise be taken for device paths.
      {" socket://127.0.0.1:4000", "a space before the URL"},
      {"rfc2217:/127.0.0.1:4000", "'rfc2217' must be followed by '://'"},
      {"rfc2217:127.0.0.1:4000", "'rfc2217' must be followed by '://'"},
      {"Socket//127.0.0.1:4000", "'socket' must be followed by '://'"},
      {"rfc2217%3A//127.0.0.1:4000", "an encoded ':' ('%3A') after 'rfc2217'"},
      {"rfc2217://[:::::::::]:4000", "':::::::::' is not an IPv6 address"},
      {"rfc2217://[1.2.3.4]:4000", "'1.2.3.4' is not an IPv6 address"},
      {"rfc2217://[fe80::1%]:4000", "is not an IPv6 address"},
      {"socket://" + std::string(100000, 'h') + ":4000", "a host name of 100000 characters (at most 253)"},
      {"socket://" + std::string(100000, 'h') + ":4000", "hhh... (100014 characters); the form is socket://"},
      {"socket://" + label63 + "a.local:4000", "a label of 64 characters in the host name (at most 63)"},
      {"socket://plant..local:4000", "an empty label in the host name"},
      {"socket://.local:4000", "an empty label in the host name"},
      {"socket://127.0.0.1:00000000000000000000000004000", "port '00000000000000000000000004000' is not a number"},
  };
  ASSERT_TRUE(SetComPortPath(6, "/dev/ttyUSB3"));
  for (const Case& c : refused) {
    EXPECT_FALSE(SetComPortPath(6, c.url)) << c.url.substr(0, 80);
    const std::string why = TakeErrorDescription().value_or("<none>");
    EXPECT_NE(std::string::npos, why.find(c.says)) << c.url.substr(0, 80) << ": " << why.substr(0, 200);
    EXPECT_LT(why.size(), 400u) << "a reason quotes a long text in part";
    EXPECT_EQ(0u, why.rfind("COM6: ", 0)) << why;
    EXPECT_EQ("/dev/ttyUSB3", ComPortPath("COM6")) << "a refused URL leaves the mapping as it was";
  }
  const std::string accepted[] = {
      "rfc2217://127.0.0.1:4000",
      "rfc2217://[::ffff:127.0.0.1]:4000",
      "socket://[fe80::1%eth0]:4000",
      "socket://" + label63 + "." + label63 + ".local.:1",
      "socket-line",
      "rfc2217.log",
      "RFC2217://localhost:4000?timeout=0.5&ign_set_control&poll_modem&logging=debug",
      "socket://[::1]:4000?timeout=2",
      "socket://device-server.plant_7.local:65535?logging=error",
      "/dev/ttyUSB0",
      "relative/path:with:colons",
  };
  for (const std::string& path : accepted) {
    EXPECT_TRUE(SetComPortPath(6, path)) << path << ": " << TakeErrorDescription().value_or("");
    EXPECT_EQ(path, ComPortPath("COM6"));
  }
  // URLs come in through the map only; the port names stay COM1 to COM9.
  EXPECT_FALSE(CRS232Interface::IsValidPortName("rfc2217://127.0.0.1:4000"));
  EXPECT_FALSE(CRS232Interface::IsValidPortName("socket://127.0.0.1:4000"));
  SetComPortPath(6, "");
}

TEST(NetworkPort, ConnectAndNegotiationAreBoundedAndSayWhy) {
  FailureLines failures;
  CRS232Interface rs;
  ASSERT_TRUE(SetComPortPath(6, "socket://127.0.0.1:" + std::to_string(sim::FreeLoopbackPort())));
  EXPECT_FALSE(rs.SetPortName("COM6"));
  EXPECT_TRUE(SomeLineSaying(failures.Take(), "cannot connect to 127.0.0.1:")) << "nobody listens";
  const std::string sentence = TakePortFailure();
  EXPECT_EQ(0u, sentence.rfind("COM6 (socket://127.0.0.1:", 0)) << sentence;
  EXPECT_NE(std::string::npos, sentence.find("Connection refused")) << sentence;

  // A listener that never speaks telnet: the kernel accepts the connection,
  // the COM-PORT option goes unanswered, and the open gives up in time.
  posix::UniqueFd silent;
  const uint16_t silentPort = ListenOnLoopback(silent);
  ASSERT_NE(0, silentPort);
  ASSERT_TRUE(SetComPortPath(6, "rfc2217://127.0.0.1:" + std::to_string(silentPort) + "?timeout=0.2"));
  EXPECT_FALSE(rs.SetPortName("COM6"));
  EXPECT_TRUE(SomeLineSaying(failures.Take(), "did not answer the telnet COM-PORT option (RFC 2217) within 200 ms"));
  SetComPortPath(6, "");
}

// ------------------------------------------------- servers on loopback

// Just enough of a server's telnet layer for our client's opening: the
// rate and the line settings are answered, what needs no answer is not.
struct ServerTelnet {
  enum class In { Data, Iac, Verb, Sub, SubIac } state = In::Data;
  uint8_t verb = 0;
  std::vector<uint8_t> sub;
  std::vector<uint8_t> data;       // the client's data bytes
  std::vector<std::string> heard;  // "purge" and "frame" (each 8 data bytes), in order
  // True once the line settings (the stop size, the last awaited) are
  // answered.
  bool Take(const uint8_t* bytes, size_t count, std::vector<uint8_t>* owed) {
    bool settled = false;
    for (size_t i = 0; i < count; ++i) {
      const uint8_t b = bytes[i];
      switch (state) {
        case In::Data:
          if (b == 0xFF) {
            state = In::Iac;
          } else {
            Data(b);
          }
          break;
        case In::Iac:
          if (b == 0xFF) Data(b);
          state = b == 0xFA ? In::Sub : (b >= 0xFB && b <= 0xFE) ? In::Verb : In::Data;
          verb = b;
          sub.clear();
          break;
        case In::Verb:
          if (verb == 0xFB && b == 44) owed->insert(owed->end(), {0xFF, 0xFD, 44});
          state = In::Data;
          break;
        case In::Sub:
          if (b == 0xFF) {
            state = In::SubIac;
          } else {
            sub.push_back(b);
          }
          break;
        case In::SubIac:
          state = In::Data;
          if (b == 0xFF) {
            sub.push_back(b);
            state = In::Sub;
          } else if (b == 0xF0 && sub.size() >= 2 && sub[0] == 44 && sub[1] >= 1 && sub[1] <= 4) {
            std::vector<uint8_t> value(sub.begin() + 2, sub.end());
            if (sub[1] == 1 && value == std::vector<uint8_t>{0, 0, 0, 0}) value = {0, 0, 0x25, 0x80};
            owed->insert(owed->end(), {0xFF, 0xFA, 44, static_cast<uint8_t>(sub[1] + 100)});
            owed->insert(owed->end(), value.begin(), value.end());
            owed->insert(owed->end(), {0xFF, 0xF0});
            settled |= sub[1] == 4;
          } else if (b == 0xF0 && sub.size() >= 2 && sub[0] == 44 && sub[1] == 12) {
            heard.push_back("purge");
          }
          break;
      }
    }
    return settled;
  }
  void Data(uint8_t b) {
    data.push_back(b);
    if (data.size() % 8 == 0) heard.push_back("frame");
  }
};


// A device server that misbehaves, on loopback, one client at a time. With
// a set-up it answers the RFC 2217 opening as a server does (DO COM-PORT,
// each COM-PORT command sent back as its answer, the rate query with 9600)
// and misbehaves once the line settings are answered; without one, from the
// first byte. Each connection ends after twenty seconds whatever the client
// does, so a client that never lets go fails its test rather than hangs it.
class RogueServer {
 public:
  enum class Act {
    Stream,  // data bytes, as fast as the socket takes them
    Storm,   // IAC DO and IAC WILL for options nobody supports, as fast
    Drip,    // the set-up's answers, one byte every kDripMs
  };
  static constexpr int kDripMs = 300;

  RogueServer(Act act, bool setUp) : act_(act), setUp_(setUp) {
    port_ = ListenOnLoopback(listener_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~RogueServer() {
    stop_ = true;
    thread_.join();
  }
  uint16_t Port() const { return port_; }

 private:
  using Clock = std::chrono::steady_clock;

  void Serve() {
    while (!stop_) {
      pollfd p{listener_.Get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      posix::UniqueFd c(::accept4(listener_.Get(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC));
      if (c.Valid()) Session(c.Get());
    }
  }

  void Session(int fd) {
    const auto end = Clock::now() + std::chrono::seconds(20);
    std::vector<uint8_t> owed;  // answers not yet sent
    bool settled = !setUp_;
    ServerTelnet parser;
    auto nextDrip = Clock::now();
    std::vector<uint8_t> flood(64 * 1024, 0x55);
    if (act_ == Act::Storm)
      for (size_t i = 0; i + 6 <= flood.size(); i += 6)
        std::copy_n(std::vector<uint8_t>{0xFF, 0xFD, 99, 0xFF, 0xFB, 98}.begin(), 6, flood.begin() + i);
    while (!stop_ && Clock::now() < end) {
      uint8_t in[4096];
      const ssize_t n = ::recv(fd, in, sizeof in, MSG_DONTWAIT);
      if (n == 0) return;  // the client went
      if (n > 0 && setUp_) settled |= parser.Take(in, static_cast<size_t>(n), &owed);
      short wanted = POLLIN;
      if (act_ == Act::Drip) {
        if (!owed.empty() && Clock::now() >= nextDrip) {
          if (::send(fd, owed.data(), 1, MSG_NOSIGNAL) == 1) owed.erase(owed.begin());
          nextDrip = Clock::now() + std::chrono::milliseconds(kDripMs);
        }
      } else if (!owed.empty()) {
        const ssize_t sent = ::send(fd, owed.data(), owed.size(), MSG_NOSIGNAL);
        if (sent > 0) owed.erase(owed.begin(), owed.begin() + sent);
        wanted |= POLLOUT;
      } else if (settled) {
        // Faster than any client reads: the socket stays full.
        for (int sends = 0; sends < 1000 && !stop_; ++sends) {
          if (::send(fd, flood.data(), flood.size(), MSG_NOSIGNAL | MSG_DONTWAIT) > 0) continue;
          if (errno != EAGAIN) return;
          pollfd out{fd, POLLOUT, 0};
          ::poll(&out, 1, 10);
        }
        continue;
      }
      pollfd p{fd, wanted, 0};
      ::poll(&p, 1, 10);
    }
  }

  const Act act_;
  const bool setUp_;
  posix::UniqueFd listener_;
  uint16_t port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
};

// A server that answers each request with the request itself (the echo
// probe's reply): at once, never while it is silent, or held until the test
// releases it, so that a late reply is late by what the client has done, not
// by the clock. Raw, or with just enough RFC 2217 for our client's opening.
// It notes what it hears, in order.
class EchoServer {
 public:
  explicit EchoServer(bool telnet) : telnet_(telnet) {
    port_ = ListenOnLoopback(listener_);
    thread_ = std::thread([this] { Serve(); });
  }
  ~EchoServer() {
    stop_ = true;
    thread_.join();
  }
  std::string Url() const { return (telnet_ ? "rfc2217://127.0.0.1:" : "socket://127.0.0.1:") + std::to_string(port_); }
  // Requests that come from now on are answered at once.
  void Answer() { mode_ = Mode::Answer; }
  // Requests that come from now on are answered only once Release is called.
  void Hold() { mode_ = Mode::Hold; }
  // Sends what was held, and answers at once from now on; safe from any thread.
  void Release() { mode_ = Mode::Release; }
  std::vector<std::string> Heard() {
    std::lock_guard<std::mutex> lock(mutex_);
    return heard_;
  }
  bool WaitForFrames(size_t count, std::chrono::milliseconds within) {
    std::unique_lock<std::mutex> lock(mutex_);
    return heardMore_.wait_for(lock, within, [&] {
      return static_cast<size_t>(std::count(heard_.begin(), heard_.end(), "frame")) >= count;
    });
  }

 private:
  enum class Mode { Silent, Answer, Hold, Release };

  void Serve() {
    while (!stop_) {
      pollfd p{listener_.Get(), POLLIN, 0};
      if (::poll(&p, 1, 20) <= 0) continue;
      posix::UniqueFd c(::accept4(listener_.Get(), nullptr, nullptr, SOCK_CLOEXEC));
      if (c.Valid()) Session(c.Get());
    }
  }

  void Session(int fd) {
    ServerTelnet in;
    std::vector<uint8_t> owed, held;
    size_t taken = 0;  // data bytes already seen as requests
    while (!stop_) {
      pollfd p{fd, POLLIN, 0};
      ::poll(&p, 1, 5);
      uint8_t buf[4096];
      const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) return;
      if (n > 0) {
        {
          std::lock_guard<std::mutex> lock(mutex_);
          if (telnet_) {
            in.Take(buf, static_cast<size_t>(n), &owed);
          } else {
            for (ssize_t i = 0; i < n; ++i) in.Data(buf[i]);
          }
          heard_ = in.heard;
        }
        heardMore_.notify_all();
      }
      Mode mode = mode_;
      if (mode == Mode::Release) {
        owed.insert(owed.end(), held.begin(), held.end());
        held.clear();
        mode_ = mode = Mode::Answer;
      }
      for (; taken + 8 <= in.data.size(); taken += 8) {
        const auto request = in.data.begin() + static_cast<std::ptrdiff_t>(taken);
        if (mode == Mode::Answer) owed.insert(owed.end(), request, request + 8);
        if (mode == Mode::Hold) held.insert(held.end(), request, request + 8);
      }
      if (!owed.empty() && ::send(fd, owed.data(), owed.size(), MSG_NOSIGNAL) > 0) owed.clear();
    }
  }

  const bool telnet_;
  posix::UniqueFd listener_;
  uint16_t port_ = 0;
  std::atomic<Mode> mode_{Mode::Silent};
  std::atomic<bool> stop_{false};
  std::mutex mutex_;
  std::condition_variable heardMore_;
  std::vector<std::string> heard_;
  std::thread thread_;
};

// This process's resident memory, in kB: now, or its peak since ResetPeak.
long MemoryKb(const char* field) {
  std::ifstream status("/proc/self/status");
  std::string line;
  while (std::getline(status, line))
    if (line.rfind(field, 0) == 0) return std::stol(line.substr(std::string(field).size()));
  return -1;
}
void ResetPeakMemory() { std::ofstream("/proc/self/clear_refs") << "5"; }

// Every wait on a network line ends at its deadline, whatever the server
// sends meanwhile, and what the port keeps of it stays small.
TEST(NetworkPort, MisbehavingServersHoldNoWaitPastItsDeadline) {
  using Act = RogueServer::Act;
  struct Case {
    const char* what;
    Act act;
    bool setUp;
    const char* scheme;
    const char* options;
    bool exchange;  // else the open is what is timed
    long deadlineMs, belowMs;
  };
  // A wait that missed its deadline would last until the server lets go, 20
  // s on: each bound leaves a busy machine seconds past the deadline. The
  // drip's set-up takes about four seconds of the open's six and the line
  // settings would take ten more, so an open that gave each part a deadline
  // of its own would end near ten seconds: the open ends at its one deadline.
  const Case cases[] = {
      {"a byte stream, raw: an exchange", Act::Stream, false, "socket", "", true, 300, 8000},
      {"a byte stream from the start: the open", Act::Stream, false, "rfc2217", "?timeout=1", false, 1000, 8000},
      {"an option storm after the set-up: an exchange", Act::Storm, true, "rfc2217", "", true, 300, 8000},
      {"an option storm from the start: the open", Act::Storm, false, "rfc2217", "?timeout=1", false, 1000, 8000},
      {"a drip: the open", Act::Drip, true, "rfc2217", "?timeout=6", false, 6000, 9000},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    RogueServer server(c.act, c.setUp);
    ASSERT_NE(0, server.Port());
    ASSERT_TRUE(SetComPortPath(
        6, std::string(c.scheme) + "://127.0.0.1:" + std::to_string(server.Port()) + c.options));
    CRS232Interface rs;
    ResetPeakMemory();
    const long before = MemoryKb("VmRSS:");
    auto start = std::chrono::steady_clock::now();
    if (c.exchange) {
      ASSERT_TRUE(rs.SetPortName("COM6")) << TakePortFailure();
      rs.SetTimeout(c.deadlineMs);
      start = std::chrono::steady_clock::now();
      rs.SendCommand(1, 14, 0, 0, nullptr, nullptr, nullptr);
    } else {
      EXPECT_FALSE(rs.SetPortName("COM6"));
    }
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    EXPECT_LT(took, c.belowMs);
    EXPECT_LT(MemoryKb("VmHWM:") - before, 32 * 1024) << "kB more at the peak";
    rs.Close();
  }
  SetComPortPath(6, "");
}

// ------------------------------------------------- a host's wait check

std::atomic<bool> g_ctrlC{false};
void OnCtrlC(int) { g_ctrlC = true; }
bool GiveUpOnCtrlC(void*) { return g_ctrlC; }

// A script's user presses Ctrl-C while a call waits on a silent network
// line: the host's check, asked when the signal cuts the wait short, gives
// up, and the call ends long before its time-out (or its check's period,
// for a wait without limit). The line serves the next call as usual.
TEST(NetworkPort, ACtrlCEndsTheWaitWhenTheHostsCheckGivesUp) {
  struct Case {
    bool telnet;
    int32_t timeoutMs;
  };
  // The time-outs are far past the bound below, so that only the check can
  // end the wait in time, however late a busy machine delivers the signal.
  const Case cases[] = {{false, 30000}, {false, -1}, {true, 30000}};
  struct sigaction sa {};
  struct sigaction old {};
  sa.sa_handler = OnCtrlC;  // no SA_RESTART, as a script interpreter's
  ASSERT_EQ(0, ::sigaction(SIGUSR1, &sa, &old));
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.telnet ? "rfc2217" : "raw") + ", Timeout " + std::to_string(c.timeoutMs));
    EchoServer server(c.telnet);
    ASSERT_TRUE(SetComPortPath(6, server.Url()));
    CRS232Interface rs;
    ASSERT_TRUE(rs.SetPortName("COM6")) << TakePortFailure();
    rs.SetTimeout(c.timeoutMs);
    g_ctrlC = false;
    SetWaitCheck(&GiveUpOnCtrlC, nullptr, 60000);
    std::atomic<bool> returned{false};
    const pthread_t waiter = ::pthread_self();
    // Again and again until the call returns: one signal might land just
    // before the wait begins.
    std::thread user([&] {
      if (!server.WaitForFrames(1, std::chrono::seconds(20))) return;
      const auto end = std::chrono::steady_clock::now() + std::chrono::seconds(20);
      while (!returned && std::chrono::steady_clock::now() < end) {
        ::pthread_kill(waiter, SIGUSR1);
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    });
    const auto start = std::chrono::steady_clock::now();
    uint16_t msg = 0x5555;
    EXPECT_FALSE(rs.SendCommand(1, 14, 0, 0, &msg, nullptr, nullptr));
    const auto took =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    returned = true;
    user.join();
    EXPECT_EQ(msg, 0x5555);
    EXPECT_LT(took, 15000) << "ms";
    EXPECT_EQ(TakePortFailure(), "no reply from address 1 before the wait was given up");

    SetWaitCheck(nullptr, nullptr, 0);
    server.Answer();
    rs.SetTimeout(2000);
    EXPECT_TRUE(rs.SendCommand(1, 14, 0, 0, &msg, nullptr, nullptr)) << TakePortFailure();
    EXPECT_EQ(msg, 0x010E);
    rs.Close();
  }
  ::sigaction(SIGUSR1, &old, nullptr);
  SetComPortPath(6, "");
}

// A wait without limit runs in slices of the check's period; a slice that
// ends with nothing is no missed reply, so the next exchange goes out clean
// (a purge costs ser2net's 40 ms hold-back). A reply that did miss its
// time-out may still come: that exchange's next one is purged. The server
// holds each reply until the wait has passed what the case is about: several
// slices, or the time-out itself.
struct HeldReply {
  EchoServer* server;
  bool bySlices;  // else the test releases it once the call has returned
  std::atomic<int> slices{0};
};
bool ReleaseAfterSlices(void* context) {
  auto* held = static_cast<HeldReply*>(context);
  if (held->bySlices && ++held->slices == 5) held->server->Release();
  return false;
}

TEST(NetworkPort, OnlyAReplyNeverTakenMakesTheNextExchangePurge) {
  struct Case {
    const char* what;
    int32_t timeoutMs;  // -1: the reply comes after five slices; else after the call gave up
    bool firstAnswered;
    std::vector<std::string> heard;  // from the first request on
  };
  const Case cases[] = {
      {"a reply after many slices", -1, true, {"frame", "frame"}},
      {"a reply after its time-out", 50, false, {"frame", "purge", "frame"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EchoServer server(true);
    server.Hold();
    ASSERT_TRUE(SetComPortPath(6, server.Url()));
    CRS232Interface rs;
    ASSERT_TRUE(rs.SetPortName("COM6")) << TakePortFailure();
    rs.SetTimeout(c.timeoutMs);
    HeldReply held{&server, c.timeoutMs < 0};
    SetWaitCheck(&ReleaseAfterSlices, &held, 10);
    EXPECT_EQ(c.firstAnswered, rs.SendCommand(1, 14, 0, 0, nullptr, nullptr, nullptr));
    server.Release();
    rs.SetTimeout(5000);
    EXPECT_TRUE(rs.SendCommand(1, 14, 0, 0, nullptr, nullptr, nullptr)) << TakePortFailure();
    SetWaitCheck(nullptr, nullptr, 0);
    ASSERT_TRUE(server.WaitForFrames(2, std::chrono::seconds(10)));
    std::vector<std::string> heard = server.Heard();
    heard.erase(heard.begin(), std::find(heard.begin(), heard.end(), "frame"));
    EXPECT_EQ(c.heard, heard);
    rs.Close();
  }
  SetComPortPath(6, "");
}

// Whether a name means a local line or a device server is decided each time
// it is opened: one transport follows the map from a pty to a device server
// and back, and every exchange reaches the port the map names then.
TEST(NetworkPort, OneTransportFollowsTheMapBetweenALineAndADeviceServer) {
  sim::ControllerModel model;
  sim::PtyServer line{model};
  if (!line.Start()) GTEST_SKIP() << "no pseudo-terminal available";
  EchoServer server(false);
  server.Answer();
  CRS232Interface rs;
  rs.SetTimeout(5000);
  const std::string paths[] = {line.LinePath(), server.Url(), line.LinePath()};
  size_t served = 0;
  for (const std::string& path : paths) {
    SCOPED_TRACE(path);
    ASSERT_TRUE(SetComPortPath(6, path));
    ASSERT_TRUE(rs.SetPortName("COM6")) << TakePortFailure();
    EXPECT_TRUE(rs.SendCommand(1, 14, 0, 0, nullptr, nullptr, nullptr)) << TakePortFailure();
    if (path == server.Url()) {
      EXPECT_TRUE(server.WaitForFrames(1, std::chrono::seconds(10)));
    } else {
      const std::vector<sim::LogEntry> log = model.Log();
      EXPECT_EQ(++served, static_cast<size_t>(std::count_if(log.begin(), log.end(), [](const sim::LogEntry& e) {
                  return e.dir == sim::LogEntry::Dir::ToDevice;
                })));
    }
  }
  rs.Close();
  line.Stop();
  SetComPortPath(6, "");
}

// ------------------------------------------------- the port's reason

// A failed exchange keeps its catalogue text, and the port's reason beside
// it says what came of the reply, through the automation layer too.
TEST(PortFailure, SaysWhatCameOfTheReplyBesideTheCatalogueText) {
  std::string why;
  auto sim = SimLine::Start(&why, 5);
  if (!sim) GTEST_SKIP() << why;
  Ref<TolNetInterface> net = Create<TolNetInterface>("BrenikMotionCtrl.TolNetInterface.1");
  OpenNetInterface(net.get(), sim->PortName(), 300);
  struct Case {
    const char* fault;
    const char* says;
  };
  const Case cases[] = {
      {"noreply", "no reply from address 2 within 300 ms"},
      {"short", "7 of 8 bytes from address 2 within 300 ms"},
      {"badcheck", "check bytes wrong in the reply from address 2"},
  };
  for (const Case& c : cases) {
    ASSERT_TRUE(sim->Ok(std::string("fault once ") + c.fault));
    USHORT msg = 0;
    EXPECT_EQ(E_FAIL, net->SendCommand(2, 14, 0, 0, &msg, nullptr, nullptr)) << c.fault;
    EXPECT_EQ("CTolvaControlSystem: Network interface SendCommand error(00000005)", LastError()) << c.fault;
    EXPECT_EQ(c.says, TakePortFailure());
  }
  EXPECT_EQ(S_OK, net->put_Echo(2)) << LastError();
  EXPECT_EQ("", TakePortFailure());
}

// ------------------------------------------------------- the real servers

enum class Via { Raw, Rfc2217 };

std::string ViaName(const ::testing::TestParamInfo<Via>& info) { return info.param == Via::Raw ? "Raw" : "Rfc2217"; }

constexpr int kCom = 4;
constexpr LONG kTimeoutMs = 300;

// The simulator on its pty, ser2net in front, COM4 mapped to one accepter.
class ThroughSer2net : public ::testing::TestWithParam<Via> {
 protected:
  void SetUp() override {
    std::string why;
    sim_ = SimLine::Start(&why, kCom);
    if (!sim_) GTEST_SKIP() << why;
    // The servers are part of the test command: a missing one fails here.
    ASSERT_TRUE(ser2net_.Start(ComPortPath(sim_->PortName()), &why)) << why;
    url_ = GetParam() == Via::Raw ? ser2net_.RawUrl() : ser2net_.Rfc2217Url();
    ASSERT_TRUE(SetComPortPath(kCom, url_)) << LastError();
    net_ = Create<TolNetInterface>("BrenikMotionCtrl.TolNetInterface.1");
    OpenNetInterface(net_.get(), sim_->PortName(), kTimeoutMs);
    ASSERT_TRUE(sim_->Ok("clear"));
  }
  void TearDown() override {
    net_ = Ref<TolNetInterface>();
    ser2net_.Stop();
  }

  std::vector<std::pair<int32_t, Frame>> Sent() {
    std::vector<std::pair<int32_t, Frame>> sent;
    for (const auto& e : sim_->Log())
      if (e.dir == sim::LogEntry::Dir::ToDevice) sent.emplace_back(e.lineRate, e.bytes);
    return sent;
  }

  std::unique_ptr<SimLine> sim_;
  std::string url_;
  sim::Ser2net ser2net_;
  Ref<TolNetInterface> net_;
};

TEST_P(ThroughSer2net, FramesWithIacBytesCrossIntact) {
  // 0xFF is telnet's IAC: doubled on the way out, undoubled on the way in.
  ASSERT_TRUE(sim_->Ok("reply 40 0xFFFF 0xFF38 0xFFFF"));
  USHORT msg = 0, p1 = 0, p2 = 0;
  ASSERT_EQ(S_OK, net_->SendCommand(2, 40, 0xFFFF, 0xFF38, &msg, &p1, &p2)) << LastError();
  EXPECT_EQ(0xFFFF, msg);
  EXPECT_EQ(0xFF38, p1);
  EXPECT_EQ(0xFFFF, p2);
  ASSERT_TRUE(sim_->WaitForLog(2, 2000));
  const auto log = sim_->Log();
  ASSERT_EQ(2u, log.size());
  EXPECT_EQ((Frame{0x02, 0x28, 0xFF, 0xFF, 0xFF, 0x38, 0x02, 0xEF}), log[0].bytes);
  EXPECT_EQ((Frame{0xFF, 0xFF, 0xFF, 0x38, 0xFF, 0xFF, 0xFF, 0x38}), log[1].bytes);

  // The echo probe and a reply that fails its check, as on a local line.
  EXPECT_EQ(S_OK, net_->put_Echo(1)) << LastError();
  ASSERT_TRUE(sim_->Ok("fault once badcheck"));
  EXPECT_EQ(E_FAIL, net_->SendCommand(5, 48, 0, 0, &msg, nullptr, nullptr));
  EXPECT_EQ("CTolvaControlSystem: Network interface SendCommand error(00000005)", LastError());
  EXPECT_EQ(S_OK, net_->put_Echo(5)) << "the next exchange is clean: " << LastError();
}

TEST_P(ThroughSer2net, AxisMoveEnds) {
  Ref<TolvaControlSystem> sys = Create<TolvaControlSystem>("BrenikMotionCtrl.TolvaControlSystem.1");
  Ref<TolNetInterface> net;
  ASSERT_EQ(S_OK, sys->get_NetInterface(net.put())) << LastError();
  net_ = Ref<TolNetInterface>();  // the line is the system's now
  OpenNetInterface(net.get(), sim_->PortName(), kTimeoutMs);
  Ref<TolAxis> axis = Create<TolAxis>("BrenikMotionCtrl.TolAxis.1");
  ASSERT_EQ(S_OK, axis->put_System(sys.get()));
  ASSERT_EQ(S_OK, axis->put_Address(1));
  ASSERT_EQ(S_OK, axis->put_AxisNumber(1));
  ASSERT_EQ(S_OK, axis->MoveAbsolute(1000, 1)) << LastError();
  ASSERT_EQ(S_OK, axis->EnableDone(1)) << LastError();
  ASSERT_EQ(S_OK, axis->Go(1)) << LastError();
  LONG done = 0;
  for (int polls = 0; !done && polls < 50; ++polls) ASSERT_EQ(S_OK, axis->get_Done(&done)) << LastError();
  EXPECT_EQ(1, done);
  LONG position = 0;
  ASSERT_EQ(S_OK, axis->get_EncoderPosition(&position)) << LastError();
  EXPECT_EQ(1000, position);
}

TEST_P(ThroughSer2net, DroppedConnectionFailsAtOnceAndTheNextCallReconnects) {
  if (GetParam() == Via::Rfc2217) {
    // Away from the opening rate, to see that a reconnect sets it again.
    ASSERT_EQ(S_OK, net_->put_BaudRate(0)) << LastError();
    ASSERT_TRUE(sim_->Ok("clear"));
  }
  const int32_t rate = GetParam() == Via::Rfc2217 ? 115200 : 9600;
  // The reply never comes, and the wait has no limit: only the server going
  // away can end the exchange.
  ASSERT_EQ(S_OK, net_->put_Timeout(-1));
  ASSERT_TRUE(sim_->Ok("fault once noreply"));
  FailureLines failures;
  std::atomic<bool> stopped{false};
  // The server goes in any case, so that a request that never reached the
  // simulator fails the test rather than leaving the exchange waiting.
  std::thread stopper([&] {
    stopped = sim_->WaitForLog(1, 20000);
    ser2net_.Stop();
  });
  USHORT msg = 0;
  EXPECT_EQ(E_FAIL, net_->SendCommand(1, 14, 0, 0, &msg, nullptr, nullptr));
  stopper.join();
  EXPECT_TRUE(stopped);
  EXPECT_EQ("CTolvaControlSystem: Network interface SendCommand error(00000005)", LastError());
  EXPECT_TRUE(SomeLineSaying(failures.Take(), "closed the connection"));

  ASSERT_EQ(S_OK, net_->put_Timeout(kTimeoutMs));
  EXPECT_EQ(E_FAIL, net_->put_Echo(1)) << "no server, no exchange";
  EXPECT_TRUE(SomeLineSaying(failures.Take(), "cannot connect to 127.0.0.1:"));
  LastError();

  std::string why;
  ASSERT_TRUE(ser2net_.Restart(&why)) << why;
  ASSERT_TRUE(sim_->Ok("clear"));
  EXPECT_EQ(S_OK, net_->put_Echo(1)) << "reconnected with no new settings: " << LastError();
  const auto sent = Sent();
  ASSERT_EQ(1u, sent.size());
  EXPECT_EQ(rate, sent[0].first) << "the line is back at the rate that was set";
}

// ser2net serves one client a line: another is told so and dropped. An
// RFC 2217 open keeps trying within its time-out, so it gets the line once
// the first client lets go (raw TCP has no setup in which to see this).
TEST_P(ThroughSer2net, BusyLineIsTakenOnceTheOtherClientLetsGo) {
  if (GetParam() == Via::Raw) return;
  net_ = Ref<TolNetInterface>();
  CRS232Interface holder, other;
  ASSERT_TRUE(holder.SetPortName(sim_->PortName()));
  FailureLines failures;
  ASSERT_TRUE(SetComPortPath(kCom, url_ + "?timeout=0.3"));
  EXPECT_FALSE(other.SetPortName(sim_->PortName()));
  EXPECT_TRUE(SomeLineSaying(failures.Take(), "(\"Port already in use\")"));

  ASSERT_TRUE(SetComPortPath(kCom, url_ + "?timeout=10"));
  std::thread release([&] {
    failures.WaitFor("Port already in use", std::chrono::seconds(10));
    holder.Close();
  });
  EXPECT_TRUE(other.SetPortName(sim_->PortName()));
  release.join();
  other.SetTimeout(kTimeoutMs);
  EXPECT_TRUE(other.SendCommand(1, 14, 0, 0, nullptr, nullptr, nullptr));
}

// Each step of the search reaches the line at its rate, down from the
// fastest, and the controller ends at 115200 with the host.
TEST_P(ThroughSer2net, RateSearch) {
  if (GetParam() == Via::Raw) {
    // Raw TCP carries no settings: another rate is refused before anything
    // is sent, and the line goes on at the server's rate.
    FailureLines failures;
    for (LONG rate : {19200, 115200, 921600}) {
      EXPECT_EQ(E_FAIL, net_->put_BaudRate(rate)) << rate;
      EXPECT_EQ("CTolvaControlSystem: Network interface not created(00000004)", LastError());
    }
    EXPECT_TRUE(SomeLineSaying(failures.Take(), "a raw TCP server (socket://) keeps its line at its own rate"));
    EXPECT_TRUE(Sent().empty());
    EXPECT_EQ(S_OK, net_->put_Echo(1)) << LastError();
    // The search finds the controller at the server's rate and, since the
    // line cannot follow it to 115200, leaves it there, still reachable.
    ASSERT_TRUE(sim_->Ok("clear"));
    EXPECT_EQ(E_FAIL, net_->put_BaudRate(0));
    LastError();
    LONG rate = 0;
    EXPECT_EQ(S_OK, net_->get_BaudRate(&rate));
    EXPECT_EQ(9600, rate);
    EXPECT_EQ((std::vector<std::pair<int32_t, Frame>>{{9600, {0x00, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0E}}}),
              Sent())
        << "no switch sent";
    EXPECT_EQ("ok 9600", sim_->Command("rate").back());
    EXPECT_EQ(S_OK, net_->put_Echo(1)) << LastError();
    return;
  }
  const Frame probe{0x00, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x00, 0x0E};
  const Frame sw{0x00, 0x08, 0x04, 0x08, 0x08, 0x00, 0x0C, 0x00};
  struct Case {
    const char* device;
    std::vector<std::pair<int32_t, Frame>> sent;
  };
  const Case cases[] = {
      {"19200", {{9600, probe}, {19200, probe}, {19200, sw}, {115200, probe}}},
      {"921600",
       {{9600, probe},
        {19200, probe},
        {115200, probe},
        {460800, probe},
        {921600, probe},
        {921600, sw},
        {115200, probe}}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.device);
    net_ = Create<TolNetInterface>("BrenikMotionCtrl.TolNetInterface.1");
    OpenNetInterface(net_.get(), sim_->PortName(), kTimeoutMs);
    ASSERT_TRUE(sim_->Ok(std::string("rate ") + c.device));
    ASSERT_TRUE(sim_->Ok("clear"));
    ASSERT_EQ(S_OK, net_->put_BaudRate(0)) << LastError();
    LONG rate = 0;
    EXPECT_EQ(S_OK, net_->get_BaudRate(&rate));
    EXPECT_EQ(115200, rate);
    EXPECT_EQ(c.sent, Sent());
    EXPECT_EQ(S_OK, net_->put_Echo(1)) << "host and controller agree at 115200: " << LastError();
  }
  // No controller: every rate is tried on the line itself.
  ASSERT_TRUE(sim_->Ok("fault always noreply"));
  ASSERT_TRUE(sim_->Ok("clear"));
  EXPECT_EQ(E_FAIL, net_->put_BaudRate(0));
  LastError();
  std::vector<int32_t> rates;
  for (const auto& [r, f] : Sent()) rates.push_back(r);
  EXPECT_EQ((std::vector<int32_t>{9600, 19200, 115200, 460800, 921600}), rates);
}

INSTANTIATE_TEST_SUITE_P(Servers, ThroughSer2net, ::testing::Values(Via::Raw, Via::Rfc2217), ViaName);

TEST(ThroughSocat, RawExchange) {
  std::string why;
  auto sim = SimLine::Start(&why, kCom);
  if (!sim) GTEST_SKIP() << why;
  sim::SocatRaw socat;
  ASSERT_TRUE(socat.Start(ComPortPath(sim->PortName()), &why)) << why;
  ASSERT_TRUE(SetComPortPath(kCom, socat.Url()));
  ASSERT_TRUE(sim->Ok("reply 40 0x0228 0xFFFF 0xFF38"));
  CRS232Interface rs;
  ASSERT_TRUE(rs.SetPortName(sim->PortName()));
  rs.SetTimeout(kTimeoutMs);
  uint16_t msg = 0, p1 = 1, p2 = 1;
  ASSERT_TRUE(rs.SendCommand(2, 40, 0xFFFF, 0xFF38, &msg, &p1, &p2));
  EXPECT_EQ(0x0228, msg);
  EXPECT_EQ(0xFFFF, p1);
  EXPECT_EQ(0xFF38, p2);
  EXPECT_EQ((Frame{0x02, 0x28, 0xFF, 0xFF, 0xFF, 0x38, 0x02, 0xEF}), sim->Requests().at(0));
}

}  // namespace
}  // namespace bmc::test

#endif
