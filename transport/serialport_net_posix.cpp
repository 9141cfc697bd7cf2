// The network port: TCP to a device server, with RFC 2217 (the telnet
// COM-PORT option) or raw. What the transport sees is the same as on a tty:
// data bytes queued, settings applied, purges; the telnet layer stays here.
#include "transport/serialport_net_posix.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstring>
#include <optional>
#include <string>
#include <vector>

#include "runtime/portmap.h"
#include "runtime/posix/porturl.h"
#include "runtime/posix/unique_fd.h"
#include "runtime/trace.h"
#include "transport/serialport_system.h"
#include "transport/telnet.h"

namespace bmc {
namespace {

namespace comport = telnet::comport;

// Bytes from the server nobody reads: like a full driver queue, the excess
// is dropped rather than kept without bound.
constexpr size_t kMaxQueued = 64 * 1024;

// A server that keeps sending would hold a loop that reads until the
// socket is empty for as long as it sends: one pull takes at most this many
// buffers, and whoever pulls checks its deadline before it pulls again.
constexpr int kPullRounds = 16;

// The deadlines are the transport's own (runtime/clock.h), on the
// monotonic clock; an interrupted wait resumes with the time left.
// UINT32_MAX is no limit, as the transport passes it.
Deadline After(uint32_t ms) {
  if (ms == UINT32_MAX) return Deadline(SystemClock(), Deadline::kNoLimit);
  return Deadline(SystemClock(), static_cast<int32_t>(std::min<uint32_t>(ms, INT32_MAX)));
}

int PollMs(const Deadline& deadline) {
  const uint32_t left = deadline.LeftMs();
  if (left == UINT32_MAX) return -1;
  return left > static_cast<uint32_t>(INT_MAX) ? INT_MAX : static_cast<int>(left);
}

// poll that resumes after a signal with the time left; <0 only on failure,
// 0 when the deadline passed. A signal is when a host's wait check must be
// asked (it may be a Ctrl-C), so the deadline is looked at before resuming.
int PollUntil(int fd, short events, const Deadline& deadline, short* revents) {
  for (;;) {
    pollfd p{fd, events, 0};
    const int rc = ::poll(&p, 1, PollMs(deadline));
    if (rc < 0 && errno == EINTR) {
      if (!deadline.Passed()) continue;
      *revents = 0;
      return 0;
    }
    *revents = p.revents;
    return rc;
  }
}

std::string Reason(int err) { return std::strerror(err); }

class NetworkSerialPort final : public SerialPort {
 public:
  ~NetworkSerialPort() override { Close(); }

  std::unique_ptr<SerialPort> ReplacementFor(const std::string& name) const override {
    return posix::LooksLikeUrl(ComPortPath(name)) ? nullptr : MakePosixSerialPort();
  }

  bool Open(const std::string& name) override {
    Close();
    const std::string path = ComPortPath(name);
    std::string why;
    std::optional<posix::PortUrl> url = posix::ParsePortUrl(path, &why);
    if (!url) return Failed("Open(" + name + ")", why, name + ": " + why);
    url_ = *url;
    who_ = name + " (" + path + ")";
    const Deadline deadline = After(url_.networkTimeoutMs);
    if (!Connect("Open(" + name + ") " + path, deadline)) {
      Close();
      return false;
    }
    open_ = true;
    // The transport sets the opening rate next: that is still the open,
    // within the same time-out.
    opening_.emplace(deadline);
    return true;
  }

  void Close() override {
    // The server's line is given back at the rate it had when we came, as
    // a tty is; nothing is awaited, the connection ends here.
    if (sock_.Valid() && Telnet() && found_ && settings_ && *settings_ != static_cast<int32_t>(*found_)) {
      std::vector<uint8_t> out;
      telnet::AppendLineSettings(&out, *found_);
      ::send(sock_.Get(), out.data(), out.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    }
    sock_.Reset();
    found_.reset();
    open_ = false;
    rx_.clear();
    settings_.reset();
    pendingPurge_ = 0;
    stale_ = false;
    replyOwed_ = false;
    opening_.reset();
  }

  bool IsOpen() const override { return open_; }

  // The kernel's socket buffers are far larger than the device family needs.
  bool SetupQueues(uint32_t, uint32_t) override { return open_; }

  bool SetRate(int32_t rate) override {
    if (!open_) return false;
    const Deadline deadline = opening_ ? *opening_ : After(url_.networkTimeoutMs);
    opening_.reset();
    const std::string what = "SetRate(" + std::to_string(rate) + ")";
    if (rate <= 0) return Failed(what, "no such rate", who_ + " cannot run at " + std::to_string(rate) + " baud");
    if (!Telnet()) {
      // Nothing reaches the server but data: the line runs at what the
      // server's configuration says, which the first rate (the opening
      // rate) stands for.
      if (!settings_) settings_ = rate;
      if (rate == *settings_) return true;
      const std::string reason =
          "a raw TCP server (socket://) keeps its line at its own rate; the rate cannot change "
          "from " +
          std::to_string(*settings_) + " to " + std::to_string(rate) + " (rfc2217:// carries rate changes)";
      return Failed(what, reason, who_ + ": " + reason);
    }
    if (!sock_.Valid()) return Down(what);
    // Bytes that crossed the change of rate are garbage.
    stale_ = true;
    if (!SendLineSettings(rate, what, deadline)) {
      // A server that set another rate is put back where it was.
      if (sock_.Valid() && settings_ && Report().rate && *Report().rate != static_cast<uint32_t>(*settings_))
        SendLineSettings(*settings_, what, After(url_.networkTimeoutMs));
      return false;
    }
    settings_ = rate;
    return true;
  }

  // What we hold is dropped at once. The server's buffers are purged with
  // the next write, in front of its data (it handles both in stream order),
  // and only when they may hold something of an earlier exchange: ser2net
  // holds the data back for about 40 ms after every PURGE-DATA, which would
  // cost a clean exchange ten times its own time.
  void Purge() override {
    if (!open_) return;
    opening_.reset();
    if (sock_.Valid()) Pull("Purge()");  // sees a server that has gone since the last exchange
    // A request whose reply was never read may have it still on its way.
    if (!rx_.empty() || replyOwed_) stale_ = true;
    replyOwed_ = false;
    rx_.clear();
    if (stale_) pendingPurge_ = comport::kPurgeBoth;
  }

  bool Write(const uint8_t* data, size_t count, const Deadline& deadline) override {
    if (!open_) return false;
    if (!sock_.Valid()) return Down("Write()");
    std::vector<uint8_t> out;
    if (Telnet()) {
      out = session_.TakeReplies();
      if (pendingPurge_) {
        telnet::AppendComPort(&out, comport::kPurgeData, {pendingPurge_});
        stale_ = false;
      }
      session_.AppendData(&out, data, count);
    } else {
      out.assign(data, data + count);
    }
    pendingPurge_ = 0;
    replyOwed_ = true;
    return SendAll(out, "Write()", deadline);
  }

  // A dropped connection comes back on the next use, with the rate that was
  // set, as an adapter that was unplugged and plugged in again.
  bool ReopenIfBack() override {
    if (!open_ || sock_.Valid()) return false;
    return Connect("ReopenIfBack()", After(url_.networkTimeoutMs));
  }

  // What the waits and purges have taken from the socket. The socket itself
  // is read by the wait: a look here would find nothing right after the
  // request went out, a system call wasted on every exchange.
  size_t QueuedBytes() override { return rx_.size(); }
  bool TakesInputWhileWaiting() const override { return true; }

  bool Read(uint8_t* data, size_t count) override {
    if (!open_) return false;
    if (rx_.size() < count)
      return Failed("Read()", "short read: " + std::to_string(rx_.size()) + " of " + std::to_string(count) + " bytes");
    std::copy(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(count), data);
    rx_.erase(rx_.begin(), rx_.begin() + static_cast<std::ptrdiff_t>(count));
    replyOwed_ = false;
    return true;
  }

  bool WaitForInput(size_t queued, uint32_t maxWaitMs) override {
    if (!open_) return false;
    if (!sock_.Valid()) return Down("Read()");
    if (rx_.size() > queued) return true;
    const Deadline deadline = After(maxWaitMs);
    // The wait is the recv itself: a reply already there costs no poll, and
    // one that has arrived whole comes in one call. Telnet commands end a
    // recv too; only data bytes end the wait, or the deadline, however much
    // else the server sends. A wait that ends with nothing is not yet a
    // missed reply: the transport may be waiting in slices (a host's wait
    // check), so only the exchange's outcome marks the line (Purge).
    uint8_t buf[4096];
    for (;;) {
      const uint32_t left = deadline.LeftMs();
      // A wait of 0 makes its one look without blocking.
      const int flags = left > 0 && ArmReceiveTimeout(left) ? 0 : MSG_DONTWAIT;
      const ssize_t n = ::recv(sock_.Get(), buf, sizeof buf, flags);
      if (n > 0) {
        Take(buf, static_cast<size_t>(n));
        if (!SendReplies("Read()", deadline)) return false;
        if (rx_.size() > queued) return true;
        if (deadline.Passed()) return true;
        continue;
      }
      // The caller's deadline says what is left, and asks the host's wait
      // check at once: resuming here would let a Ctrl-C wait out the time-out.
      if (n < 0 && errno == EINTR) return true;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        if (flags == MSG_DONTWAIT) {
          if (left == 0 || deadline.Passed()) return true;
          // No receive time-out to be had: poll stands in for it.
          short revents = 0;
          const int rc = PollUntil(sock_.Get(), POLLIN, deadline, &revents);
          if (rc < 0) return Failed("Read()", "waiting for the reply: " + Reason(errno));
          if (rc == 0) return true;
          continue;
        }
        if (deadline.Passed()) return true;
        continue;  // the kernel's timer ran out a little early
      }
      return Drop("Read()", n == 0 ? Server() + " closed the connection"
                                   : "the connection to " + Server() + " is lost: " + Reason(errno));
    }
  }

 private:
  bool Telnet() const { return url_.kind == posix::PortUrl::Kind::Rfc2217; }

  // The trace line says what failed and why; the host reads the same reason
  // as a sentence naming the port and its server (TakePortFailure).
  bool Failed(const std::string& what, const std::string& reason) { return Failed(what, reason, who_ + ": " + reason); }
  bool Failed(const std::string& what, const std::string& reason, const std::string& sentence) {
    ReportPortFailure(__FILE__, __LINE__, "NetworkSerialPort", what, reason, sentence);
    return false;
  }

  bool Down(const std::string& what) { return Failed(what, "the connection to " + Server() + " is down"); }

  std::string Server() const { return url_.host + ":" + std::to_string(url_.port); }

  // Closes the connection but not the port: the next use connects again.
  bool Drop(const std::string& what, const std::string& reason) {
    sock_.Reset();
    dropped_ = true;
    return Failed(what, reason + ServerText());
  }

  // A server that turns a client away often says why in plain text
  // (ser2net: "Port already in use"): that text, if the bytes are one.
  std::string ServerText() const {
    std::string text;
    for (uint8_t b : rx_) {
      if (b == '\r' || b == '\n') continue;
      if (b < 0x20 || b > 0x7E || text.size() >= 80) return {};
      text += static_cast<char>(b);
    }
    return text.empty() ? text : " (\"" + text + "\")";
  }

  // A server may take a connection and then drop it while it still lets go
  // of the line's previous client (ser2net resets it): the setup is made
  // again until the time-out passes, each try paced by the server's answer.
  bool Connect(const std::string& what, const Deadline& deadline) {
    for (int pauseMs = 1;; pauseMs = std::min(2 * pauseMs, 100)) {
      if (!OpenSocket(what, deadline)) return false;
      if (!Telnet()) return true;
      dropped_ = false;
      if (Negotiate(what, deadline) && (!settings_ || SendLineSettings(*settings_, what, deadline))) return true;
      if (!dropped_ || deadline.Passed()) return false;
      // A server that keeps dropping (the line busy with another client)
      // is not hammered: the tries spread out, within the time-out.
      ::poll(nullptr, 0, std::min(pauseMs, PollMs(deadline)));
    }
  }

  bool OpenSocket(const std::string& what, const Deadline& deadline) {
    addrinfo hints{};
    hints.ai_family = AF_UNSPEC;
    hints.ai_socktype = SOCK_STREAM;
    hints.ai_flags = AI_NUMERICSERV;
    addrinfo* found = nullptr;
    const std::string service = std::to_string(url_.port);
    const int gai = ::getaddrinfo(url_.host.c_str(), service.c_str(), &hints, &found);
    if (gai != 0) return Failed(what, "cannot find " + url_.host + ": " + ::gai_strerror(gai));
    std::string lastReason = "no address";
    for (addrinfo* a = found; a && !sock_.Valid(); a = a->ai_next) {
      posix::UniqueFd s(::socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol));
      if (!s.Valid()) {
        lastReason = Reason(errno);
        continue;
      }
      if (::connect(s.Get(), a->ai_addr, a->ai_addrlen) != 0) {
        if (errno != EINPROGRESS) {
          lastReason = Reason(errno);
          continue;
        }
        short revents = 0;
        const int rc = PollUntil(s.Get(), POLLOUT, deadline, &revents);
        if (rc <= 0) {
          lastReason = rc == 0 ? "no answer within " + std::to_string(url_.networkTimeoutMs) + " ms" : Reason(errno);
          continue;
        }
        int err = 0;
        socklen_t len = sizeof err;
        if (::getsockopt(s.Get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
        if (err != 0) {
          lastReason = Reason(err);
          continue;
        }
      }
      // 8-byte frames: Nagle's wait would add a round trip to every one.
      const int one = 1;
      ::setsockopt(s.Get(), IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      // Blocking from here on, so that the reply wait can be the recv of the
      // reply itself (SO_RCVTIMEO bounds it); every other call says
      // MSG_DONTWAIT.
      if (::fcntl(s.Get(), F_SETFL, 0) != 0) {
        lastReason = Reason(errno);
        continue;
      }
      armedMs_ = 0;
      sock_ = std::move(s);
    }
    ::freeaddrinfo(found);
    if (!sock_.Valid()) return Failed(what, "cannot connect to " + Server() + ": " + lastReason);
    rx_.clear();
    stale_ = true;  // whatever the line held before we came
    return true;
  }

  bool Negotiate(const std::string& what, const Deadline& deadline) {
    std::vector<uint8_t> out;
    session_.Start(&out);
    // Line and modem state reports would only wake the reply wait.
    telnet::AppendComPort(&out, comport::kSetLineStateMask, {0});
    telnet::AppendComPort(&out, comport::kSetModemStateMask, {0});
    if (!SendAll(out, what, deadline)) return false;
    bool late = false;
    if (!PullUntil([this] { return session_.ComPort() != Q::WantYes; }, deadline, what, &late)) {
      if (late)
        Drop(what, Server() + " did not answer the telnet COM-PORT option (RFC 2217) within " +
                       std::to_string(url_.networkTimeoutMs) + " ms");
      return false;
    }
    if (session_.ComPort() != Q::Yes) {
      sock_.Reset();
      return Failed(what,
                    Server() + " refuses the telnet COM-PORT option: it is no RFC 2217 server (socket:// is raw TCP)");
    }
    // The line's present rate, asked for: the answer shows the server has
    // really taken us on, where a busy one answers with a text and drops.
    std::vector<uint8_t> query;
    telnet::AppendComPort(&query, comport::kSetBaudRate, {0, 0, 0, 0});
    Report() = {};
    if (!SendAll(query, what, deadline)) return false;
    if (!PullUntil([this] { return Report().rate.has_value(); }, deadline, what, &late)) {
      if (late)
        Drop(what,
             Server() + " did not report its line's rate within " + std::to_string(url_.networkTimeoutMs) + " ms");
      return false;
    }
    if (!found_) found_ = Report().rate;
    return true;
  }

  // Rate, 8 data bits, no parity, one stop bit and no flow control, then the
  // server's answers: it reports the values it has set, which is how a rate
  // its line cannot take shows. Control-line settings are not awaited: some
  // servers (ser2net on a pty among them) never answer them.
  bool SendLineSettings(int32_t rate, const std::string& what, const Deadline& deadline) {
    const uint32_t r = static_cast<uint32_t>(rate);
    std::vector<uint8_t> out;
    telnet::AppendLineSettings(&out, r);
    Report() = {};
    if (!SendAll(out, what, deadline)) return false;
    bool late = false;
    auto answered = [this] {
      const telnet::LineReport& r = Report();
      return r.rate && r.dataSize && r.parity && r.stopSize;
    };
    if (!PullUntil(answered, deadline, what, &late)) {
      if (late)
        Failed(what,
               Server() + " did not confirm the line settings within " + std::to_string(url_.networkTimeoutMs) + " ms");
      return false;
    }
    if (*Report().rate != r)
      return Failed(
          what, Server() + " set its line to " + std::to_string(*Report().rate) + " baud, not " + std::to_string(rate));
    if (*Report().dataSize != 8 || *Report().parity != comport::kParityNone ||
        *Report().stopSize != comport::kOneStopBit)
      return Failed(what, Server() + " did not set 8 data bits, no parity and one stop bit");
    return true;
  }

  // Takes what the server sends until done() holds. False when the deadline
  // passes first (*late then set) or the connection is lost (traced).
  template <class Done>
  bool PullUntil(const Done& done, const Deadline& deadline, const std::string& what, bool* late) {
    *late = false;
    while (!done()) {
      short revents = 0;
      // poll finds input at once while the server keeps sending, so the
      // deadline is looked at on every round, not only when poll times out.
      const int rc = deadline.Passed() ? 0 : PollUntil(sock_.Get(), POLLIN, deadline, &revents);
      if (rc == 0) {
        *late = true;
        return false;
      }
      if (rc < 0) return Drop(what, Reason(errno));
      if (!Pull(what) || !SendReplies(what, deadline)) return false;
    }
    return true;
  }

  // What the telnet layer owes the server goes out now, within the caller's
  // deadline (a write that follows would carry it, but a wait has none).
  bool SendReplies(const std::string& what, const Deadline& deadline) {
    if (!Telnet() || !session_.RepliesOwed()) return true;
    return SendAll(session_.TakeReplies(), what, deadline);
  }
  bool SendAll(const std::vector<uint8_t>& out, const std::string& what, const Deadline& deadline) {
    size_t done = 0;
    while (done < out.size()) {
      const ssize_t n = ::send(sock_.Get(), out.data() + done, out.size() - done, MSG_NOSIGNAL | MSG_DONTWAIT);
      if (n > 0) {
        done += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        short revents = 0;
        const int rc = PollUntil(sock_.Get(), POLLOUT, deadline, &revents);
        if (rc > 0) continue;
        return Drop(what, rc == 0 ? Server() + " takes no data" : Reason(errno));
      }
      return Drop(what, "the connection to " + Server() + " is lost: " + Reason(n < 0 ? errno : EPIPE));
    }
    return true;
  }

  // Takes what the socket holds without waiting, up to kPullRounds buffers.
  // False when the server has closed the connection or it failed; the port
  // then connects again on its next use. Telnet answers it makes owed are
  // left for SendReplies or the next write.
  bool Pull(const std::string& what) {
    uint8_t buf[4096];
    for (int round = 0; round < kPullRounds; ++round) {
      const ssize_t n = ::recv(sock_.Get(), buf, sizeof buf, MSG_DONTWAIT);
      if (n > 0) {
        Take(buf, static_cast<size_t>(n));
        if (static_cast<size_t>(n) < sizeof buf) break;
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) break;
      return Drop(what, n == 0 ? Server() + " closed the connection"
                               : "the connection to " + Server() + " is lost: " + Reason(errno));
    }
    return true;
  }

  // Bytes from the socket: telnet taken out, data queued.
  void Take(const uint8_t* bytes, size_t count) {
    if (Telnet()) {
      session_.Receive(bytes, count, &rx_, kMaxQueued);
    } else {
      Queue(bytes, count);
    }
  }

  // The receive time-out is changed only when it would let a wait run past
  // its deadline, or is far shorter than the wait (each expiry a wake-up for
  // nothing): a steady Timeout costs one setsockopt, not one an exchange.
  // UINT32_MAX is no limit (0 in SO_RCVTIMEO). False when it cannot be set.
  bool ArmReceiveTimeout(uint32_t leftMs) {
    const uint32_t want = leftMs == UINT32_MAX ? 0 : leftMs;
    const bool fits = want == 0 ? armedMs_ == 0 : armedMs_ != 0 && armedMs_ <= want && armedMs_ >= want / 2;
    if (fits) return true;
    timeval tv{static_cast<time_t>(want / 1000), static_cast<suseconds_t>(want % 1000) * 1000};
    if (::setsockopt(sock_.Get(), SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv) != 0) return false;
    armedMs_ = want;
    return true;
  }

  void Queue(const uint8_t* data, size_t count) {
    const size_t room = kMaxQueued - std::min(rx_.size(), kMaxQueued);
    rx_.insert(rx_.end(), data, data + std::min(count, room));
  }

  using Q = telnet::Session::Q;
  telnet::LineReport& Report() { return session_.Report(); }

  posix::PortUrl url_;
  bool open_ = false;                // held by the transport; the connection may be down
  posix::UniqueFd sock_;             // invalid while the connection is down
  std::vector<uint8_t> rx_;          // data bytes only, telnet removed
  std::string who_;                  // "COM4 (rfc2217://host:port)"
  std::optional<int32_t> settings_;  // the rate last set, set again on a reconnect
  std::optional<uint32_t> found_;    // the server's rate when we first came
  uint8_t pendingPurge_ = 0;
  bool stale_ = false;      // the server may hold bytes of an earlier exchange
  bool replyOwed_ = false;  // a request went out and no reply has been read since
  bool dropped_ = false;    // the server ended the connection (or it failed)
  // From a successful Open to the transport's first setting of the rate:
  // the open's own deadline, which that setting shares.
  std::optional<Deadline> opening_;
  uint32_t armedMs_ = 0;  // the socket's receive time-out (0: none)

  telnet::Session session_;
};

}  // namespace

std::unique_ptr<SerialPort> MakeNetworkSerialPort() { return std::make_unique<NetworkSerialPort>(); }

}  // namespace bmc
