#include "sim/pty_server.h"

#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <climits>

#include "runtime/posix/baud.h"
#include "sim/control.h"
#include "transport/frame.h"

namespace bmc::sim {
namespace {

// A partial request older than this is noise from an earlier exchange (a host
// that gave up half-way); the next byte starts a new frame.
constexpr int64_t kFrameGapNs = 100'000'000;

int64_t NowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

bool MakeRaw(int fd) {
  termios tio{};
  if (::tcgetattr(fd, &tio) != 0) return false;
  ::cfmakeraw(&tio);
  tio.c_cflag |= CLOCAL | CREAD;
  return ::tcsetattr(fd, TCSANOW, &tio) == 0;
}

bool OpenPty(posix::UniqueFd* master, posix::UniqueFd* hold, std::string* path) {
  int m = -1, s = -1;
  char name[PATH_MAX] = {};
  if (::openpty(&m, &s, name, nullptr, nullptr) != 0) return false;
  master->Reset(m);
  // The server keeps the slave open itself, so the master never sees the
  // hang-up that a host closing its end would otherwise cause.
  hold->Reset(s);
  ::fcntl(m, F_SETFD, FD_CLOEXEC);
  ::fcntl(s, F_SETFD, FD_CLOEXEC);
  ::fcntl(m, F_SETFL, ::fcntl(m, F_GETFL) | O_NONBLOCK);
  if (!MakeRaw(s)) return false;
  *path = name;
  return true;
}

}  // namespace

PtyServer::PtyServer(ControllerModel& model) : PtyServer(model, Options{}) {}
PtyServer::PtyServer(ControllerModel& model, Options options) : model_(model), options_(options) {}

PtyServer::~PtyServer() { Stop(); }

bool PtyServer::Start() {
  if (running_) return true;
  if (!OpenPty(&lineMaster_, &lineHold_, &linePath_)) return false;
  if (options_.control && !controlMaster_.Valid() && !OpenPty(&controlMaster_, &controlHold_, &controlPath_))
    return false;
  int p[2];
  if (::pipe(p) != 0) return false;
  wakeRead_.Reset(p[0]);
  wakeWrite_.Reset(p[1]);
  ::fcntl(p[0], F_SETFL, O_NONBLOCK);
  ::fcntl(p[1], F_SETFL, O_NONBLOCK);
  ::fcntl(p[0], F_SETFD, FD_CLOEXEC);
  ::fcntl(p[1], F_SETFD, FD_CLOEXEC);
  {
    std::lock_guard<std::mutex> hold(injectMu_);
    stopping_ = false;
  }
  thread_ = std::thread([this] { Run(); });
  running_ = true;
  return true;
}

void PtyServer::Stop() {
  if (!running_) return;
  {
    std::lock_guard<std::mutex> hold(injectMu_);
    stopping_ = true;
  }
  Wake();
  thread_.join();
  running_ = false;
}

void PtyServer::Unplug() {
  Stop();
  lineHold_.Reset();
  lineMaster_.Reset();  // the last holder of the master: the pty is gone
  std::vector<uint8_t>().swap(rxBuf_);
  incoming_.clear();
  pending_.clear();
}

bool PtyServer::Replug() { return Start(); }

void PtyServer::Wake() {
  const char c = 1;
  (void)!::write(wakeWrite_.Get(), &c, 1);
}

bool PtyServer::InjectUnsolicited(const std::vector<uint8_t>& bytes) {
  if (!running_) return false;
  {
    std::lock_guard<std::mutex> hold(injectMu_);
    injected_.push_back(bytes);
  }
  Wake();
  return true;
}

int32_t PtyServer::LineRate() const {
  // On Linux the master's termios calls act on the slave, which is where the
  // host sets its rate.
  termios tio{};
  if (!lineMaster_.Valid() || ::tcgetattr(lineMaster_.Get(), &tio) != 0) return 0;
  return posix::RateOfSpeed(::cfgetospeed(&tio));
}

bool PtyServer::WriteAll(int fd, const uint8_t* data, size_t count) {
  size_t done = 0;
  while (done < count) {
    const ssize_t n = ::write(fd, data + done, count - done);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EAGAIN) {
      pollfd p{fd, POLLOUT, 0};
      ::poll(&p, 1, 100);
      continue;
    }
    if (n <= 0) return false;
    done += static_cast<size_t>(n);
  }
  return true;
}

void PtyServer::HangUp() {
  // Hang the line up for whoever has it open, as a modem dropping carrier
  // would: their reads end and their writes fail. New opens work again.
  ::ioctl(lineHold_.Get(), TIOCVHANGUP);
  // The new hold only keeps the line there; its settings are the host's
  // (see Options::rawAfterHangUp).
  posix::UniqueFd fresh(::open(linePath_.c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (fresh.Valid()) {
    if (options_.rawAfterHangUp) MakeRaw(fresh.Get());
    lineHold_ = std::move(fresh);
  }
  rxBuf_.clear();
  incoming_.clear();
  pending_.clear();
}

int64_t PtyServer::ByteTimeNs() const {
  if (!options_.wireTiming) return 0;
  const int32_t rate = LineRate();
  return rate > 0 ? 10'000'000'000LL / rate : 0;
}

void PtyServer::HandleLineInput() {
  uint8_t buf[256];
  const int64_t byteNs = ByteTimeNs();
  for (;;) {
    const ssize_t n = ::read(lineMaster_.Get(), buf, sizeof buf);
    if (n <= 0) break;
    // The host's write reached us at once; on a real line the bytes follow
    // one another at the line's rate, behind whatever is still crossing it.
    int64_t at = std::max(NowNs(), rxLineFree_);
    for (ssize_t i = 0; i < n; ++i) {
      at += byteNs;
      incoming_.push_back(Incoming{at, buf[i]});
    }
    rxLineFree_ = at;
  }
  TakeArrivedBytes(NowNs());
}

void PtyServer::TakeArrivedBytes(int64_t now) {
  int64_t lastArrival = -1;
  while (!incoming_.empty() && incoming_.front().due <= now) {
    const Incoming in = incoming_.front();
    incoming_.pop_front();
    if (!rxBuf_.empty() && in.due - lastByte_ > kFrameGapNs) rxBuf_.clear();
    lastByte_ = lastArrival = in.due;
    rxBuf_.push_back(in.byte);
  }
  if (lastArrival < 0) return;
  const int64_t byteNs = ByteTimeNs();
  bool hungUp = false;
  AnswerFrames(model_, rxBuf_, LineRate(), [&](const Output& out) {
    if (out.hangUp) {
      hungUp = true;
    } else if (out.bytes.empty()) {
      // the request is swallowed
    } else {
      const int64_t ready = NowNs() + static_cast<int64_t>(out.delayMs) * 1'000'000;
      const std::vector<Piece> pieces = CutIntoPieces(out.bytes, out.delivery);
      int64_t lineFree = 0;  // when the previous piece's last byte was out
      for (size_t i = 0; i < pieces.size(); ++i) {
        int64_t start = ready + static_cast<int64_t>(pieces[i].afterUs) * 1000;
        if (i > 0) start = std::max(start, lineFree + static_cast<int64_t>(out.delivery.gapUs) * 1000);
        if (byteNs > 0) start = std::max(start, txLineFree_);
        const int64_t due = start + byteNs * static_cast<int64_t>(pieces[i].bytes.size());
        if (byteNs > 0) txLineFree_ = due;
        lineFree = due;
        // The turn-around is counted once a reply is out whole, late ones left out.
        const bool last = i + 1 == pieces.size();
        pending_.push_back(Pending{due, pieces[i].bytes, last && out.delayMs == 0 ? lastArrival : -1});
      }
    }
  });
  // Replies to the frames before a hang-up still go out first.
  WriteDueReplies(NowNs());
  if (hungUp) HangUp();
}

void PtyServer::WriteDueReplies(int64_t now) {
  const int64_t byteNs = ByteTimeNs();
  for (auto it = pending_.begin(); it != pending_.end();) {
    if (it->due > now) {
      ++it;
      continue;
    }
    // Counted before it goes out: a client that has read the reply must
    // find it counted.
    if (byteNs > 0 && it->requestEnd >= 0) {
      turnaroundNs_ += NowNs() - it->requestEnd - byteNs * static_cast<int64_t>(it->bytes.size());
      ++replies_;
    }
    WriteAll(lineMaster_.Get(), it->bytes.data(), it->bytes.size());
    it = pending_.erase(it);
  }
}

PtyServer::Turnaround PtyServer::TurnaroundSoFar() const { return Turnaround{replies_.load(), turnaroundNs_.load()}; }

void PtyServer::HandleControlInput() {
  char buf[256];
  for (;;) {
    const ssize_t n = ::read(controlMaster_.Get(), buf, sizeof buf);
    if (n <= 0) break;
    controlBuf_.append(buf, static_cast<size_t>(n));
  }
  size_t eol;
  while ((eol = controlBuf_.find_first_of("\r\n")) != std::string::npos) {
    const std::string line = controlBuf_.substr(0, eol);
    controlBuf_.erase(0, eol + 1);
    if (line.empty()) continue;
    const InjectFn inject = [this](const std::vector<uint8_t>& bytes) {
      // Logged once written, so a log entry means the bytes are on the line.
      const bool written = WriteAll(lineMaster_.Get(), bytes.data(), bytes.size());
      model_.LogUnsolicited(bytes, LineRate());
      return written;
    };
    std::string answer;
    for (const std::string& l : RunControlCommand(model_, line, inject)) answer += l + "\n";
    WriteAll(controlMaster_.Get(), reinterpret_cast<const uint8_t*>(answer.data()), answer.size());
  }
}

void PtyServer::Run() {
#ifdef __linux__
  // The default timer slack (50 us) is most of a frame at 921600 baud, and
  // as long as the gaps between the pieces of a reply that tests ask for.
  ::prctl(PR_SET_TIMERSLACK, 1UL, 0UL, 0UL, 0UL);
#endif
  for (;;) {
    std::vector<std::vector<uint8_t>> injected;
    {
      std::lock_guard<std::mutex> hold(injectMu_);
      if (stopping_) return;
      injected.swap(injected_);
    }
    for (const auto& bytes : injected) {
      WriteAll(lineMaster_.Get(), bytes.data(), bytes.size());
      model_.LogUnsolicited(bytes, LineRate());
    }

    const int64_t now = NowNs();
    TakeArrivedBytes(now);
    WriteDueReplies(now);
    int64_t next = -1;
    for (const Pending& p : pending_) next = next < 0 ? p.due : std::min(next, p.due);
    if (!incoming_.empty()) next = next < 0 ? incoming_.front().due : std::min(next, incoming_.front().due);
    timespec wait{};
    if (next >= 0) {
      const int64_t left = std::max<int64_t>(next - NowNs(), 0);
      wait.tv_sec = static_cast<time_t>(left / 1'000'000'000);
      wait.tv_nsec = static_cast<long>(left % 1'000'000'000);
    }

    pollfd fds[3] = {{wakeRead_.Get(), POLLIN, 0}, {lineMaster_.Get(), POLLIN, 0}, {-1, POLLIN, 0}};
    if (controlMaster_.Valid()) fds[2].fd = controlMaster_.Get();
    if (::ppoll(fds, 3, next >= 0 ? &wait : nullptr, nullptr) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[0].revents & POLLIN) {
      char drain[64];
      while (::read(wakeRead_.Get(), drain, sizeof drain) > 0) {
      }
    }
    if (fds[1].revents & POLLIN) HandleLineInput();
    if (fds[2].revents & POLLIN) HandleControlInput();
  }
}

}  // namespace bmc::sim
