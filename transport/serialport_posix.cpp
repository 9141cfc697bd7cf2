// termios serial port. Port names are mapped to device paths by the runtime
// (COMn -> /dev/ttyS{n-1} unless the host mapped it elsewhere).
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstring>
#include <string>
#include <utility>

#include "runtime/portmap.h"
#include "runtime/posix/baud.h"
#include "runtime/posix/unique_fd.h"
#include "runtime/trace.h"
#include "transport/portsettings.h"
#include "transport/serialport_system.h"

namespace bmc {
namespace {

void SleepMs(uint32_t ms) {
  timespec ts{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000L};
  while (nanosleep(&ts, &ts) != 0 && errno == EINTR) {
  }
}

// The catalogue texts say only that a port failed; the trace line says why,
// in the operating system's words: one line per failed operation.
#define BMC_PORT_FAILURE(what, reason)                  \
  do {                                                  \
    if (::bmc::trace::Enabled()) {                      \
      try {                                             \
        TraceFailure(__FILE__, __LINE__, what, reason); \
      } catch (...) {                                   \
      }                                                 \
    }                                                   \
  } while (0)

void TraceFailure(const char* file, int line, const std::string& what, const std::string& reason) noexcept {
  try {
    ::bmc::trace::Write(file, line, ("PosixSerialPort::" + what + " failed: " + reason + "\n").c_str());
  } catch (...) {
  }
}

std::string Reason(int err) { return std::strerror(err); }

class PosixSerialPort final : public SerialPort {
 public:
  ~PosixSerialPort() override { Close(); }

  bool Open(const std::string& name) override {
    Close();
    const std::string path = ComPortPath(name);
    if (path.empty()) {
      BMC_PORT_FAILURE("Open(" + name + ")", "no device is mapped to this port name");
      return false;
    }
    const std::string what = "Open(" + name + ") " + path;
    posix::UniqueFd owned(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    const int fd = owned.Get();
    if (!owned.Valid()) {
      BMC_PORT_FAILURE(what, Reason(errno));
      return false;
    }
    // Share mode 0 on Windows: nobody else may have the line while we do.
    // TIOCEXCL stops further opens of the tty; the flock also covers
    // privileged openers and other descriptors of our own process.
    termios tio{};
    if (::tcgetattr(fd, &tio) != 0) {
      BMC_PORT_FAILURE(what, Reason(errno) + " (not a serial device)");
      return false;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      BMC_PORT_FAILURE(
          what, err == EWOULDBLOCK ? Reason(EBUSY) + " (in use by another process or port object)" : Reason(err));
      return false;
    }
    if (::ioctl(fd, TIOCEXCL) != 0) {
      BMC_PORT_FAILURE(what, Reason(errno));
      return false;
    }
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (::tcsetattr(fd, TCSANOW, &tio) != 0) {
      BMC_PORT_FAILURE(what, "configure: " + Reason(errno));
      ::ioctl(fd, TIOCNXCL);
      return false;
    }
    // Writes are synchronous; reads are only issued for bytes already queued.
    const int flags = ::fcntl(fd, F_GETFL);
    if (flags >= 0) ::fcntl(fd, F_SETFL, flags & ~O_NONBLOCK);
    fd_ = std::move(owned);
    return true;
  }

  void Close() override {
    if (!fd_.Valid()) return;
    ::ioctl(fd_.Get(), TIOCNXCL);
    fd_.Reset();  // also drops the flock
  }

  bool IsOpen() const override { return fd_.Valid(); }

  // termios has no driver queue sizes to ask for; the kernel's buffers are
  // larger than the 1024 bytes the device family needs.
  bool SetupQueues(uint32_t, uint32_t) override { return fd_.Valid(); }

  bool ApplySettings(const std::string& text) override {
    if (!fd_.Valid()) return false;
    const std::optional<int32_t> rate = ParsePortSettings(text);
    speed_t speed{};
    if (!rate || !posix::SpeedOfRate(*rate, &speed)) {
      BMC_PORT_FAILURE("ApplySettings(" + text + ")", "this system has no such line setting");
      return false;
    }
    termios tio{};
    if (::tcgetattr(fd_.Get(), &tio) != 0) {
      BMC_PORT_FAILURE("ApplySettings(" + text + ")", Reason(errno));
      return false;
    }
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
    if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0 ||
        ::tcsetattr(fd_.Get(), TCSANOW, &tio) != 0) {
      BMC_PORT_FAILURE("ApplySettings(" + text + ")", Reason(errno));
      return false;
    }
    return true;
  }

  void PurgeReceive() override {
    if (fd_.Valid()) ::tcflush(fd_.Get(), TCIFLUSH);
  }
  void PurgeTransmit() override {
    if (fd_.Valid()) ::tcflush(fd_.Get(), TCOFLUSH);
  }

  bool Write(const uint8_t* data, size_t count) override {
    if (!fd_.Valid()) return false;
    size_t done = 0;
    while (done < count) {
      const ssize_t n = ::write(fd_.Get(), data + done, count - done);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) {
        BMC_PORT_FAILURE("Write()", n < 0 ? Reason(errno) : std::string("nothing was written"));
        return false;
      }
      done += static_cast<size_t>(n);
    }
    return true;
  }

  size_t QueuedBytes() override {
    if (!fd_.Valid()) return 0;
    int n = 0;
    if (::ioctl(fd_.Get(), FIONREAD, &n) != 0 || n < 0) return 0;
    return static_cast<size_t>(n);
  }

  bool Read(uint8_t* data, size_t count) override {
    if (!fd_.Valid()) return false;
    ssize_t n;
    do {
      n = ::read(fd_.Get(), data, count);
    } while (n < 0 && errno == EINTR);
    if (n == static_cast<ssize_t>(count)) return true;
    BMC_PORT_FAILURE("Read()", n < 0 ? Reason(errno)
                                     : "short read: " + std::to_string(n) + " of " + std::to_string(count) + " bytes");
    return false;
  }

  bool WaitForInput(size_t queued, uint32_t maxWaitMs) override {
    if (!fd_.Valid()) return false;
    pollfd p{fd_.Get(), POLLIN, 0};
    // Part of a reply in, or no time left: look at the line without waiting,
    // so that a hang-up is seen on every path.
    const bool look = maxWaitMs == 0 || queued > 0;
    const int wait = look ? 0 : maxWaitMs > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(maxWaitMs);
    // A signal ends the wait early; the caller's deadline says how much of
    // it is left, so restarting here with the whole wait would stretch it.
    const int rc = ::poll(&p, 1, wait);
    if (rc < 0 && errno == EINTR) return true;
    if (rc < 0) {
      BMC_PORT_FAILURE("Read()", "waiting for the reply: " + Reason(errno));
      return false;
    }
    // A hung-up line reports POLLHUP at once and for good, often with POLLIN:
    // nothing more will arrive, so the exchange ends here rather than spin.
    if (rc > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
      BMC_PORT_FAILURE("Read()", (p.revents & POLLHUP) ? std::string("the line has hung up")
                                                       : "the line reports an error: " + LineError());
      return false;
    }
    if (maxWaitMs == 0) {
      sched_yield();
    } else if (queued > 0) {
      // poll would return at once: let the rest arrive (8 bytes take about
      // 8 ms at 9600 baud).
      SleepMs(1);
    }
    return true;
  }

 private:
  // A tty has no pending-error query; what a read of nothing says is the
  // reason, and it consumes no input.
  std::string LineError() const {
    uint8_t byte;
    return Reason(::read(fd_.Get(), &byte, 0) < 0 ? errno : EIO);
  }

  posix::UniqueFd fd_;
};

}  // namespace

std::unique_ptr<SerialPort> MakePosixSerialPort() { return std::make_unique<PosixSerialPort>(); }

}  // namespace bmc
