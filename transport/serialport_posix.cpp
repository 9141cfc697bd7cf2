// termios serial port. Port names are mapped to device paths by the runtime
// (COMn -> /dev/ttyS{n-1} unless the host mapped it elsewhere; any path will
// do, a stable /dev/serial/by-id/... link included).
//
// The wait comes first: right after the purge and the request nothing can
// be there yet, so a look before the wait would be a system call for
// nothing. When poll says bytes have arrived, the wait takes them off the
// driver into the port's own buffer; the driver's queue is then empty while
// the rest of a reply is awaited, so poll sleeps until its next piece
// arrives, however the adapter chops it up. An exchange is a flush, a write,
// a poll and a read.
#include <fcntl.h>
#include <poll.h>
#include <sched.h>
#include <sys/file.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runtime/portmap.h"
#include "runtime/posix/baud.h"
#include "runtime/posix/unique_fd.h"
#include "runtime/immortal.h"
#include "runtime/trace.h"
#include "transport/serialport_system.h"
#include "transport/serialport_net_posix.h"
#include "runtime/posix/porturl.h"

namespace bmc {
namespace {

std::string Reason(int err) { return std::strerror(err); }

// errno values with which a device that has gone away (an adapter pulled
// out) answers every call on its old descriptor.
bool DeviceGone(int err) { return err == EIO || err == ENXIO || err == ENODEV; }

int PollMs(uint32_t ms) { return ms > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(ms); }

struct DeviceId {
  dev_t dev = 0;
  ino_t ino = 0;
  dev_t rdev = 0;
  bool operator==(const DeviceId& o) const { return dev == o.dev && ino == o.ino && rdev == o.rdev; }
};

DeviceId IdOf(const struct stat& st) { return DeviceId{st.st_dev, st.st_ino, st.st_rdev}; }

// The devices this process holds, so that a busy line can be told apart:
// held by another port object of ours, or by another program. The process id
// keeps a forked child from taking its parent's lines for its own.
class HeldDevices {
 public:
  // A host's globals may close their lines on the way out.
  static HeldDevices& Get() {
    static Immortal<HeldDevices> held;
    return held.get();
  }
  void Add(const DeviceId& id) {
    std::lock_guard<std::mutex> hold(mu_);
    held_.push_back({id, ::getpid()});
  }
  void Remove(const DeviceId& id) {
    std::lock_guard<std::mutex> hold(mu_);
    const pid_t self = ::getpid();
    auto it = std::find_if(held_.begin(), held_.end(), [&](const Entry& e) { return e.id == id && e.pid == self; });
    if (it != held_.end()) held_.erase(it);
    // Never destroyed, so nothing is kept once no line is held: a library
    // unloaded then leaves nothing behind.
    if (held_.empty()) std::vector<Entry>().swap(held_);
  }
  bool HeldHere(const DeviceId& id) {
    std::lock_guard<std::mutex> hold(mu_);
    const pid_t self = ::getpid();
    return std::any_of(held_.begin(), held_.end(), [&](const Entry& e) { return e.id == id && e.pid == self; });
  }

 private:
  struct Entry {
    DeviceId id;
    pid_t pid;
  };
  std::mutex mu_;
  std::vector<Entry> held_;
};

// The trace line gives the reason in the operating system's words; the
// sentence names the port and its device.
#define BMC_PORT_FAILURE(what, reason, sentence) \
  ReportPortFailure(__FILE__, __LINE__, "PosixSerialPort", (what), (reason), (sentence))

// One open descriptor of a device, with what it takes to give the line back
// as it was found.
struct OpenLine {
  posix::UniqueFd fd;
  termios found{};
  DeviceId id;
  std::string who;  // "COM3 (/dev/ttyUSB0)"
};

class PosixSerialPort final : public SerialPort {
 public:
  ~PosixSerialPort() override { Close(); }

  std::unique_ptr<SerialPort> ReplacementFor(const std::string& name) const override {
    return posix::LooksLikeUrl(ComPortPath(name)) ? MakeNetworkSerialPort() : nullptr;
  }

  bool Open(const std::string& name) override {
    Close();
    OpenLine line;
    if (!OpenDevice(name, &line)) return false;
    Adopt(name, std::move(line));
    return true;
  }

  void Close() override {
    if (!line_.fd.Valid()) return;
    // A terminal keeps its echo, its modes and its speed; a line that has
    // gone has no settings left to put back.
    if (!lost_) ::tcsetattr(line_.fd.Get(), TCSANOW, &line_.found);
    Drop();
  }

  bool IsOpen() const override { return line_.fd.Valid(); }

  // termios has no driver queue sizes to ask for; the kernel's buffers are
  // larger than the 1024 bytes the device family needs.
  bool SetupQueues(uint32_t, uint32_t) override { return line_.fd.Valid(); }

  bool SetRate(int32_t rate) override {
    if (!line_.fd.Valid()) return false;
    const std::string what = "SetRate(" + std::to_string(rate) + ")";
    speed_t speed{};
    if (!posix::SpeedOfRate(rate, &speed)) {
      BMC_PORT_FAILURE(what, "this system has no such line setting",
                       line_.who + " cannot run at " + std::to_string(rate) + " baud");
      return false;
    }
    termios tio{};
    if (::tcgetattr(line_.fd.Get(), &tio) != 0) return CallFailed(what, errno);
    tio.c_cflag &= ~static_cast<tcflag_t>(CSIZE | PARENB | CSTOPB | CRTSCTS);
    tio.c_cflag |= CS8 | CLOCAL | CREAD;
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY | INPCK);
    if (::cfsetispeed(&tio, speed) != 0 || ::cfsetospeed(&tio, speed) != 0 ||
        ::tcsetattr(line_.fd.Get(), TCSANOW, &tio) != 0)
      return CallFailed(what, errno);
    rate_ = rate;
    return true;
  }

  void Purge() override {
    have_ = 0;
    if (line_.fd.Valid()) ::tcflush(line_.fd.Get(), TCIOFLUSH);
  }

  bool Write(const uint8_t* data, size_t count, const Deadline& deadline) override {
    if (!line_.fd.Valid()) return false;
    size_t done = 0;
    while (done < count) {
      const ssize_t n = ::write(line_.fd.Get(), data + done, count - done);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n == 0) {
        BMC_PORT_FAILURE("Write()", "nothing was written", line_.who + " took nothing of the request");
        return false;
      }
      const int err = errno;
      if (err == EINTR) continue;
      if (err != EAGAIN && err != EWOULDBLOCK) return CallFailed("Write()", err);
      // The driver's queue is full: wait for room within the exchange's time.
      pollfd p{line_.fd.Get(), POLLOUT, 0};
      const int rc = deadline.Passed() ? 0 : ::poll(&p, 1, PollMs(deadline.LeftMs()));
      if (rc < 0 && errno == EINTR) continue;
      if (rc > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
        LineLost("Write()", "the line has hung up");
        return false;
      }
      if (rc == 0 && deadline.Passed()) {
        BMC_PORT_FAILURE("Write()", "the line took no more bytes within the time-out",
                         line_.who + " took no more bytes within the time-out");
        return false;
      }
    }
    return true;
  }

  size_t QueuedBytes() override { return line_.fd.Valid() ? have_ : 0; }
  bool TakesInputWhileWaiting() const override { return true; }

  bool Read(uint8_t* data, size_t count) override {
    if (!line_.fd.Valid()) return false;
    if (have_ < count) TakeFromDriver();
    if (have_ < count) {
      BMC_PORT_FAILURE("Read()", "short read: " + std::to_string(have_) + " of " + std::to_string(count) + " bytes",
                       line_.who + " gave a short reply");
      return false;
    }
    std::memcpy(data, buffer_, count);
    std::memmove(buffer_, buffer_ + count, have_ - count);
    have_ -= count;
    return true;
  }

  bool WaitForInput(size_t, uint32_t maxWaitMs) override {
    if (!line_.fd.Valid() || lost_) return false;
    // What was queued is in our buffer, so poll sleeps until more arrives.
    // A full buffer holds far more than a reply: nothing to wait for.
    if (have_ == sizeof buffer_) return true;
    pollfd p{line_.fd.Get(), POLLIN, 0};
    const int rc = ::poll(&p, 1, PollMs(maxWaitMs));
    // A signal ends the wait early; the caller's deadline says how much of
    // it is left, so restarting here with the whole wait would stretch it.
    if (rc < 0 && errno == EINTR) return true;
    if (rc < 0) {
      BMC_PORT_FAILURE("Read()", "waiting for the reply: " + Reason(errno), line_.who + ": " + Reason(errno));
      return false;
    }
    // A hung-up line reports POLLHUP at once and for good, often with POLLIN:
    // nothing more will arrive, so the exchange ends here rather than spin.
    if (rc > 0 && (p.revents & (POLLHUP | POLLERR | POLLNVAL))) {
      LineLost("Read()", (p.revents & POLLHUP) ? std::string("the line has hung up")
                                               : "the line reports an error: " + LineError());
      return false;
    }
    if (rc > 0) {
      TakeFromDriver();
      return !lost_;
    }
    if (maxWaitMs == 0) sched_yield();
    return true;
  }

  bool ReopenIfBack() override {
    if (!line_.fd.Valid() || !lost_) return false;
    struct stat st {};
    const std::string path = ComPortPath(name_);
    if (path.empty() || ::stat(path.c_str(), &st) != 0) {
      goneSeen_ = true;
      return false;
    }
    // A line hung up under a device node that never went away stays down
    // until the host opens it again; a device that went and came back (a
    // new node, or the old one seen missing) is opened anew.
    if (!goneSeen_ && IdOf(st) == line_.id) return false;
    OpenLine line;
    if (!OpenDevice(name_, &line)) return false;
    const int32_t rate = rate_;
    Drop();
    Adopt(name_, std::move(line));
    return rate == 0 || SetRate(rate);
  }

 private:
  // Opens the device behind name into *line; on failure nothing is held.
  static bool OpenDevice(const std::string& name, OpenLine* line) {
    const std::string path = ComPortPath(name);
    if (path.empty()) {
      BMC_PORT_FAILURE("Open(" + name + ")", "no device is mapped to this port name",
                       name + " has no device mapped to it");
      return false;
    }
    const std::string what = "Open(" + name + ") " + path;
    const std::string who = name + " (" + path + ")";
    // Non-blocking for good: reads only take what is queued, and writes
    // wait for room against the exchange's deadline, never without limit.
    posix::UniqueFd fd(::open(path.c_str(), O_RDWR | O_NOCTTY | O_NONBLOCK | O_CLOEXEC));
    if (!fd.Valid()) {
      const int err = errno;
      struct stat st {};
      if (err == EBUSY && ::stat(path.c_str(), &st) == 0) return Busy(what, who, IdOf(st));
      BMC_PORT_FAILURE(what, Reason(err), who + ": " + Reason(err));
      return false;
    }
    termios found{};
    if (::tcgetattr(fd.Get(), &found) != 0) {
      BMC_PORT_FAILURE(what, Reason(errno) + " (not a serial device)", who + " is not a serial device");
      return false;
    }
    struct stat st {};
    ::fstat(fd.Get(), &st);
    // Share mode 0 on Windows: nobody else may have the line while we do.
    // TIOCEXCL stops further opens of the tty; the flock also covers
    // privileged openers and other descriptors of our own process.
    if (::flock(fd.Get(), LOCK_EX | LOCK_NB) != 0) {
      const int err = errno;
      if (err == EWOULDBLOCK) return Busy(what, who, IdOf(st));
      BMC_PORT_FAILURE(what, Reason(err), who + ": " + Reason(err));
      return false;
    }
    if (::ioctl(fd.Get(), TIOCEXCL) != 0) {
      BMC_PORT_FAILURE(what, Reason(errno), who + ": " + Reason(errno));
      return false;
    }
    termios tio = found;
    ::cfmakeraw(&tio);
    tio.c_cflag |= CLOCAL | CREAD;
    tio.c_cflag &= ~static_cast<tcflag_t>(CRTSCTS);
    tio.c_iflag &= ~static_cast<tcflag_t>(IXON | IXOFF | IXANY);
    tio.c_cc[VMIN] = 1;
    tio.c_cc[VTIME] = 0;
    if (::tcsetattr(fd.Get(), TCSANOW, &tio) != 0) {
      const int err = errno;
      ::ioctl(fd.Get(), TIOCNXCL);
      BMC_PORT_FAILURE(what, "configure: " + Reason(err), who + " cannot be configured: " + Reason(err));
      return false;
    }
    line->fd = std::move(fd);
    line->found = found;
    line->id = IdOf(st);
    line->who = who;
    return true;
  }

  static bool Busy(const std::string& what, const std::string& who, const DeviceId& id) {
    const std::string holder =
        HeldDevices::Get().HeldHere(id) ? " is already open in this program" : " is in use by another program";
    BMC_PORT_FAILURE(what, Reason(EBUSY) + ": " + who + holder, who + holder);
    return false;
  }

  void Adopt(const std::string& name, OpenLine line) {
    line_ = std::move(line);
    name_ = name;
    HeldDevices::Get().Add(line_.id);
    have_ = 0;
    lost_ = false;
    goneSeen_ = false;
    rate_ = 0;
  }

  void Drop() {
    ::ioctl(line_.fd.Get(), TIOCNXCL);
    HeldDevices::Get().Remove(line_.id);
    line_.fd.Reset();  // also drops the flock
    have_ = 0;
    lost_ = false;
  }

  // Moves what the driver holds into our buffer (one read; the buffer is
  // far larger than a reply).
  void TakeFromDriver() {
    if (lost_ || have_ == sizeof buffer_) return;
    const ssize_t n = ::read(line_.fd.Get(), buffer_ + have_, sizeof buffer_ - have_);
    if (n > 0) {
      have_ += static_cast<size_t>(n);
    } else if (n == 0) {
      // Nothing yet, not an end of file: a tty that another program shares
      // and has set to VMIN 0 reads 0 when that program took the bytes poll
      // saw. A line that really hung up says POLLHUP on the next wait.
    } else if (errno != EAGAIN && errno != EWOULDBLOCK && errno != EINTR) {
      LineLost("Read()", DeviceGone(errno) ? "the device has gone: " + Reason(errno) : Reason(errno));
    }
  }

  // Every later use fails at once, until the line is opened again.
  void LineLost(const std::string& what, const std::string& reason) {
    if (lost_) return;
    lost_ = true;
    BMC_PORT_FAILURE(what, reason, line_.who + ": " + reason);
  }

  bool CallFailed(const std::string& what, int err) {
    if (DeviceGone(err)) lost_ = true;
    BMC_PORT_FAILURE(what, Reason(err), line_.who + ": " + Reason(err));
    return false;
  }

  // A tty has no pending-error query; what a read of nothing says is the
  // reason, and it consumes no input.
  std::string LineError() const {
    uint8_t byte;
    return Reason(::read(line_.fd.Get(), &byte, 0) < 0 ? errno : EIO);
  }

  OpenLine line_;
  std::string name_;
  int32_t rate_ = 0;  // what SetRate last set; a reopened line gets it again
  bool lost_ = false;
  bool goneSeen_ = false;  // the device node was missing since the line was lost
  uint8_t buffer_[1024];
  size_t have_ = 0;
};

}  // namespace

std::unique_ptr<SerialPort> MakePosixSerialPort() { return std::make_unique<PosixSerialPort>(); }

}  // namespace bmc
