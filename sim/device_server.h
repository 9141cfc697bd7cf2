// POSIX only: real device servers on loopback in front of a line (the
// simulator's pty), for the tests and benchmarks of network lines. Each
// server is a child process, ended by its pid.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace bmc::sim {

// The executable's path on PATH or in the system folders; empty when missing.
std::string FindExecutable(const std::string& name);

// A loopback TCP port nobody listens on (bound, then closed).
uint16_t FreeLoopbackPort();

class ServerProcess {
 public:
  ServerProcess() = default;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;
  ~ServerProcess() { Stop(); }

  // Runs argv (output discarded) and waits until it listens on every port.
  bool Start(const std::vector<std::string>& argv, const std::vector<uint16_t>& ports, std::string* why);
  void Stop();

 private:
  pid_t pid_ = -1;
};

// Debian's ser2net with three accepters on one line: raw and RFC 2217 with
// chardelay off, as a plant should run it, and raw with ser2net's default
// chardelay, for comparison.
class Ser2net {
 public:
  ~Ser2net();
  bool Start(const std::string& linePath, std::string* why);
  bool Restart(std::string* why);  // after Stop, on the same ports
  void Stop() { process_.Stop(); }

  std::string RawUrl() const { return "socket://127.0.0.1:" + std::to_string(raw_); }
  std::string Rfc2217Url() const { return "rfc2217://127.0.0.1:" + std::to_string(telnet_); }
  std::string DefaultChardelayUrl() const { return "socket://127.0.0.1:" + std::to_string(slowRaw_); }

 private:
  ServerProcess process_;
  std::vector<std::string> argv_;
  std::string config_;
  uint16_t raw_ = 0, telnet_ = 0, slowRaw_ = 0;
};

// socat relaying raw TCP to the line at 9600 baud.
class SocatRaw {
 public:
  bool Start(const std::string& linePath, std::string* why);
  std::string Url() const { return "socket://127.0.0.1:" + std::to_string(port_); }

 private:
  ServerProcess process_;
  uint16_t port_ = 0;
};

}  // namespace bmc::sim
