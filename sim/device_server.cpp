/*
 * Runs ser2net or socat as child processes in front of a serial line, so that tests reach the line
 * over loopback TCP. A start finds the tool, picks free ports, spawns the child and polls the
 * kernel's socket table until the ports listen, the child ends or time runs out. ServerProcess
 * owns the child's pid: it is positive only while a child is still to be reaped, and stopping and
 * restarting rest on that.
 */
#include "sim/device_server.h"

#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>

#include "runtime/posix/unique_fd.h"

extern char** environ;

namespace bmc::sim {
namespace {

// Looks for a listening IPv4 socket without connecting to it: a probe connection would use up the
// single one that socat, run without its fork option, accepts. The table writes address and port
// in hex, so port 8080 is matched as a local field ending in ":1F90", and state 0A is listen.
bool Listening(uint16_t port) {
  std::ifstream tcp("/proc/net/tcp");
  char want[8];
  std::snprintf(want, sizeof want, ":%04X", port);
  for (std::string line; std::getline(tcp, line);) {
    std::istringstream fields(line);
    std::string slot, local, remote, state;
    fields >> slot >> local >> remote >> state;
    if (state == "0A" && local.size() > 5 && local.compare(local.size() - 5, 5, want) == 0) return true;
  }
  return false;
}

// Monotonic, so setting the wall clock neither shortens nor stretches a deadline.
int64_t NowMs() {
  timespec t{};
  clock_gettime(CLOCK_MONOTONIC, &t);
  return static_cast<int64_t>(t.tv_sec) * 1000 + t.tv_nsec / 1000000;
}

}  // namespace

std::string FindExecutable(const std::string& name) {
  std::string dirs = std::getenv("PATH") ? std::getenv("PATH") : "";
  // Added after PATH, whose entries win, so a tool in an sbin folder is found even when the user's
  // PATH leaves it out.
  dirs += ":/usr/sbin:/sbin:/usr/bin:/bin";
  std::stringstream in(dirs);
  for (std::string dir; std::getline(in, dir, ':');) {
    const std::string path = dir + "/" + name;
    if (!dir.empty() && ::access(path.c_str(), X_OK) == 0) return path;
  }
  return {};
}

uint16_t FreeLoopbackPort() {
  posix::UniqueFd s(::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0));
  // The port stays 0 here, which makes bind pick a free one; getsockname then reads it back in
  // network byte order. A result of 0 means failure.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  socklen_t len = sizeof a;
  if (::bind(s.Get(), reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 ||
      ::getsockname(s.Get(), reinterpret_cast<sockaddr*>(&a), &len) != 0)
    return 0;
  return ntohs(a.sin_port);
}

bool ServerProcess::Start(const std::vector<std::string>& argv, const std::vector<uint16_t>& ports, std::string* why) {
  Stop();
  std::vector<char*> args;
  for (const std::string& a : argv) args.push_back(const_cast<char*>(a.c_str()));
  args.push_back(nullptr);
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, STDOUT_FILENO, "/dev/null", O_WRONLY, 0);
  posix_spawn_file_actions_addopen(&actions, STDERR_FILENO, "/dev/null", O_WRONLY, 0);
  // posix_spawn does not search PATH, so argv[0] must be a full path such as FindExecutable gives.
  // It returns the error number itself instead of setting errno.
  const int rc = posix_spawn(&pid_, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  if (rc != 0) {
    pid_ = -1;
    *why = argv[0] + ": " + std::strerror(rc);
    return false;
  }
  // The server's sockets show in the kernel's table once it listens; it is
  // looked at every few milliseconds until a deadline.
  const int64_t deadline = NowMs() + 10000;
  // One deadline of 10 seconds covers all the ports together, not each one.
  for (uint16_t port : ports) {
    while (!Listening(port)) {
      int status = 0;
      // This call has already reaped the child, so the pid is forgotten at once; a later Stop
      // could otherwise signal an unrelated process that got the same number.
      if (::waitpid(pid_, &status, WNOHANG) == pid_) {
        pid_ = -1;
        *why = argv[0] + " ended before it listened on port " + std::to_string(port);
        return false;
      }
      if (NowMs() > deadline) {
        Stop();
        *why = argv[0] + " does not listen on port " + std::to_string(port);
        return false;
      }
      const timespec pace{0, 2000000};
      nanosleep(&pace, nullptr);
    }
  }
  return true;
}

void ServerProcess::Stop() {
  // Also keeps kill from getting 0 or -1, which would signal a whole process group or every
  // process within reach.
  if (pid_ <= 0) return;
  ::kill(pid_, SIGTERM);
  // A server that is still closing its connections gets a few seconds, then
  // is killed: a test must never wait on it for ever.
  int status = 0;
  const int64_t deadline = NowMs() + 5000;
  for (;;) {
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    // 0 means still running. An error other than an interruption means there is no such child left
    // to wait for.
    if (done == pid_ || (done < 0 && errno != EINTR)) break;
    if (NowMs() > deadline) {
      ::kill(pid_, SIGKILL);
      while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
      }
      break;
    }
    const timespec pace{0, 2000000};
    nanosleep(&pace, nullptr);
  }
  pid_ = -1;
}

Ser2net::~Ser2net() {
  // The server ends before its files go. config_ is empty when Start never found the tool, and
  // then there is nothing to remove.
  Stop();
  if (!config_.empty()) {
    ::unlink(config_.c_str());
    ::unlink((config_ + ".pid").c_str());
  }
}

bool Ser2net::Start(const std::string& linePath, std::string* why) {
  const std::string tool = FindExecutable("ser2net");
  if (tool.empty()) {
    *why = "ser2net is not installed (Debian package ser2net)";
    return false;
  }
  raw_ = FreeLoopbackPort();
  telnet_ = FreeLoopbackPort();
  slowRaw_ = FreeLoopbackPort();
  const char* tmp = std::getenv("TMPDIR");
  config_ = std::string(tmp && *tmp ? tmp : "/tmp") + "/bmc_ser2net_" + std::to_string(::getpid()) + "_" +
            std::to_string(raw_) + ".yaml";
  // chardelay true writes no options at all, which leaves ser2net at its default; false turns the
  // delay off explicitly.
  auto connection = [&](const char* name, const std::string& accepter, bool chardelay) {
    return std::string("connection: &") + name + "\n  accepter: " + accepter + "\n  connector: serialdev," + linePath +
           ",9600n81,local\n" + (chardelay ? "" : "  options:\n    chardelay: false\n");
  };
  // The temporary stream is flushed and closed at the end of this statement, so the file is
  // complete before the server reads it.
  std::ofstream(config_) << connection("raw", "tcp,127.0.0.1," + std::to_string(raw_), false)
                         << connection("rfc2217", "telnet(rfc2217),tcp,127.0.0.1," + std::to_string(telnet_), false)
                         << connection("defaults", "tcp,127.0.0.1," + std::to_string(slowRaw_), true);
  // -n keeps ser2net in the foreground. If it detached, the spawned pid would end early and Start
  // would report a failure.
  argv_ = {tool, "-n", "-c", config_, "-P", config_ + ".pid"};
  return Restart(why);
}

// Reuses the arguments and ports that Start stored, so Start must have come first. A server still
// running is stopped before the new one is spawned.
bool Ser2net::Restart(std::string* why) { return process_.Start(argv_, {raw_, telnet_, slowRaw_}, why); }

bool SocatRaw::Start(const std::string& linePath, std::string* why) {
  const std::string tool = FindExecutable("socat");
  if (tool.empty()) {
    *why = "socat is not installed (Debian package socat)";
    return false;
  }
  port_ = FreeLoopbackPort();
  return process_.Start({tool, "TCP-LISTEN:" + std::to_string(port_) + ",bind=127.0.0.1,reuseaddr",
                         "FILE:" + linePath + ",raw,echo=0,b9600"},
                        {port_}, why);
}

}  // namespace bmc::sim
