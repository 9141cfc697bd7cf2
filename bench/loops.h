// What the benchmarks share: clocks, the library's exchange as a host makes
// it, and the loops a program could write with nothing but the system's
// calls, as floors to compare it with.
#pragma once

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <string>

#include "runtime/com.h"
#include "server/comobject.h"
#include "server/interfaces.h"

namespace bench {

inline double Now() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The calling thread's own CPU time, in seconds.
inline double ThreadCpu() {
  timespec t{};
  clock_gettime(CLOCK_THREAD_CPUTIME_ID, &t);
  return static_cast<double>(t.tv_sec) + static_cast<double>(t.tv_nsec) * 1e-9;
}

// The library's network interface on COM<port>, at rate (0: the rate it
// opens at), exchanging echo frames with address 1.
class Library {
 public:
  Library(int port, int32_t rate) {
    bmc::CreateInstanceByProgID("BrenikMotionCtrl.TolNetInterface.1", TolNetInterface::Iid(),
                                reinterpret_cast<void**>(net_.put()));
    BSTR type = bmc::AllocBstr("RS232"), name = bmc::AllocBstr("COM" + std::to_string(port));
    ok_ = net_ && SUCCEEDED(net_->put_NetworkType(type)) && SUCCEEDED(net_->put_PortName(name)) &&
          (rate == 0 || SUCCEEDED(net_->put_BaudRate(rate))) && SUCCEEDED(net_->put_Timeout(1000));
    SysFreeString(type);
    SysFreeString(name);
  }
  bool Ok() const { return ok_; }
  bool Exchange() {
    USHORT msg = 0, p1 = 0, p2 = 0;
    return SUCCEEDED(net_->SendCommand(1, 14, 0, 0, &msg, &p1, &p2)) && msg == 0x010E;
  }

 private:
  bmc::Ref<TolNetInterface> net_;
  bool ok_ = false;
};

// A line opened raw at speed with termios alone; -1 when it cannot be.
inline int OpenRawLine(const std::string& path, speed_t speed) {
  const int fd = open(path.c_str(), O_RDWR | O_NOCTTY);
  if (fd < 0) return fd;
  termios t{};
  tcgetattr(fd, &t);
  cfmakeraw(&t);
  cfsetispeed(&t, speed);
  cfsetospeed(&t, speed);
  tcsetattr(fd, TCSANOW, &t);
  return fd;
}

// The echo request every loop sends (address 1, command 14).
inline constexpr uint8_t kEcho[8] = {0x01, 0x0E, 0x00, 0x00, 0x00, 0x00, 0x01, 0x0E};

// The least an exchange can be that still purges and never spins: flush
// both ways, write 8, then poll and read until the 8th byte is in (four
// system calls when the reply comes whole).
class MinimalLoop {
 public:
  MinimalLoop(const std::string& path, speed_t speed) : fd_(OpenRawLine(path, speed)) {}
  ~MinimalLoop() { close(fd_); }
  MinimalLoop(const MinimalLoop&) = delete;
  MinimalLoop& operator=(const MinimalLoop&) = delete;
  bool Ok() const { return fd_ >= 0; }
  bool Exchange() {
    tcflush(fd_, TCIOFLUSH);
    if (write(fd_, kEcho, 8) != 8) return false;
    uint8_t reply[8];
    size_t have = 0;
    while (have < 8) {
      pollfd p{fd_, POLLIN, 0};
      if (poll(&p, 1, 1000) <= 0) return false;
      const ssize_t n = read(fd_, reply + have, 8 - have);
      if (n <= 0) return false;
      have += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_;
};

// What a program does with nothing but termios and the first recipe that
// comes to mind: flush, write, poll until the driver counts 8 bytes, read.
class RawLoop {
 public:
  RawLoop(const std::string& path, speed_t speed) : fd_(OpenRawLine(path, speed)) {}
  ~RawLoop() { close(fd_); }
  RawLoop(const RawLoop&) = delete;
  RawLoop& operator=(const RawLoop&) = delete;
  bool Ok() const { return fd_ >= 0; }
  bool Exchange() {
    tcflush(fd_, TCIOFLUSH);
    if (write(fd_, kEcho, 8) != 8) return false;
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

// Exchanges counted over a stretch of wall and thread CPU time.
struct Tally {
  double wall = 0, cpu = 0;
  long count = 0;
  double PerS() const { return count / wall; }
  double CpuUs() const { return cpu / count * 1e6; }
};

// The floor without a purge: a blocking read that the driver returns only
// once 8 bytes are in (VMIN 8): a write and a read an exchange.
class VminLoop {
 public:
  VminLoop(const std::string& path, speed_t speed) : fd_(OpenRawLine(path, speed)) {
    termios t{};
    if (fd_ >= 0 && tcgetattr(fd_, &t) == 0) {
      t.c_cc[VMIN] = 8;
      t.c_cc[VTIME] = 0;
      tcsetattr(fd_, TCSANOW, &t);
    }
  }
  ~VminLoop() { close(fd_); }
  VminLoop(const VminLoop&) = delete;
  VminLoop& operator=(const VminLoop&) = delete;
  bool Ok() const { return fd_ >= 0; }
  bool Exchange() {
    if (write(fd_, kEcho, 8) != 8) return false;
    uint8_t reply[8];
    return read(fd_, reply, 8) == 8;
  }

 private:
  int fd_;
};

// Raw TCP's least with a purge: a recv that drains the socket, the send,
// and a blocking recv (bounded by SO_RCVTIMEO) until the 8th byte is in.
class SocketLoop {
 public:
  SocketLoop(const std::string& host, uint16_t port) {
    addrinfo hints{};
    hints.ai_socktype = SOCK_STREAM;
    addrinfo* found = nullptr;
    if (getaddrinfo(host.c_str(), std::to_string(port).c_str(), &hints, &found) != 0) return;
    fd_ = socket(found->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd_ >= 0 && connect(fd_, found->ai_addr, found->ai_addrlen) != 0) {
      close(fd_);
      fd_ = -1;
    }
    freeaddrinfo(found);
    if (fd_ < 0) return;
    const int one = 1;
    setsockopt(fd_, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    timeval second{1, 0};
    setsockopt(fd_, SOL_SOCKET, SO_RCVTIMEO, &second, sizeof second);
  }
  ~SocketLoop() {
    if (fd_ >= 0) close(fd_);
  }
  SocketLoop(const SocketLoop&) = delete;
  SocketLoop& operator=(const SocketLoop&) = delete;
  bool Ok() const { return fd_ >= 0; }
  bool Exchange() {
    uint8_t buf[4096];
    while (recv(fd_, buf, sizeof buf, MSG_DONTWAIT) > 0) {
    }
    if (send(fd_, kEcho, 8, MSG_NOSIGNAL) != 8) return false;
    size_t have = 0;
    while (have < 8) {
      const ssize_t n = recv(fd_, buf + have, sizeof buf - have, 0);
      if (n <= 0) return false;
      have += static_cast<size_t>(n);
    }
    return true;
  }

 private:
  int fd_ = -1;
};

}  // namespace bench
