// What the benchmarks share: clocks, the library's exchange as a host makes
// it, and a raw termios line to compare it with.
#pragma once

#include <fcntl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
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

}  // namespace bench
