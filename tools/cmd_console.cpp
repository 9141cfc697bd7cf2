// brenikctl console: one local web page over the public API, served by
// cpp-httplib. It moves motors, so it is careful about who may ask:
//
// - it listens on loopback unless told otherwise (--listen);
// - every request that changes anything carries the session token printed in
//   the page's address; Host and Origin must name this server, which turns
//   away DNS rebinding and cross-site requests before any frame is sent;
// - one page controls the line at a time (the others watch); when it stops
//   sending heartbeats, or says goodbye as its tab closes, every motion it
//   started is stopped;
// - the console's own exchanges go one at a time through a gate: the live
//   poll takes a bounded share of the line, and a STOP ALL goes before any
//   poll that has not started yet.
#include <BrenikMotionCtrl.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/random.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <sstream>
#include <stdexcept>
#include <thread>
#include <utility>

#include "console_assets.h"
#include "console_http.h"
#include "ctl.h"
#include "ctl_line.h"
#include "ctl_pace.h"
#include "frames.h"
#include "path_axis.h"
#include "protocol/protocol.h"

namespace brenikctl {
namespace {

using Clock = std::chrono::steady_clock;

// Milliseconds of CLOCK_MONOTONIC (NowMs), the time base of the frame tap
// and of the simulator's frame log too, so library lines and frames share
// one time line.
uint64_t Now() { return static_cast<uint64_t>(NowMs()); }

// ---- JSON out ---------------------------------------------------------------

std::string Quote(const std::string& s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    if (c == '"' || c == '\\') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x20) {
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\u%04x", c);
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
  return out + "\"";
}

template <typename T>
std::string Array(const std::vector<T>& values) {
  std::string out = "[";
  for (size_t i = 0; i < values.size(); ++i) {
    if (i) out += ",";
    if constexpr (std::is_same_v<T, std::string>) {
      out += values[i];
    } else if constexpr (std::is_floating_point_v<T>) {
      out += std::isfinite(values[i]) ? std::to_string(values[i]) : "null";
    } else {
      out += std::to_string(values[i]);
    }
  }
  return out + "]";
}

std::string Num(double v) {
  if (!std::isfinite(v)) return "null";
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.9g", v);
  return buf;
}

using Points = std::vector<std::pair<int32_t, int32_t>>;

std::string PointsJson(const Points& points) {
  std::string out = "[";
  for (size_t i = 0; i < points.size(); ++i)
    out += (i ? ",[" : "[") + std::to_string(points[i].first) + "," + std::to_string(points[i].second) + "]";
  return out + "]";
}

// ---- the console ----------------------------------------------------------------

std::string RandomToken() {
  unsigned char bytes[24];
  size_t got = 0;
  while (got < sizeof bytes) {
    const ssize_t n = getrandom(bytes + got, sizeof bytes - got, 0);
    if (n < 0) {
      if (errno == EINTR) continue;
      throw std::runtime_error("no random bytes from the operating system for the session token");
    }
    got += static_cast<size_t>(n);
  }
  std::string hex;
  char buf[3];
  for (unsigned char b : bytes) std::snprintf(buf, sizeof buf, "%02x", b), hex += buf;
  return hex;
}

bool SameSecret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

struct AxisView {
  uint32_t number = 0;
  bool read = false;
  std::string error;
  LONG position = 0, setpoint = 0, done = 0, negative = 0, positive = 0, index = 0;
  LONG velocity = 0, velocitySet = 0, current = 0, currentSet = 0;
  ULONG enabled = 0;
  // When it last answered a whole poll, and how many polls in a row failed.
  uint64_t answeredMs = 0;
  uint32_t failedInRow = 0;
  // Read on asking (limits), or as last set from this console (switches).
  bool limitsRead = false;
  float maxVelocity = 0, maxAcceleration = 0, maxJerk = 0;
  std::string negativeSwitch, positiveSwitch;
};

// One failed exchange, as the page's error history shows it.
struct ErrorEntry {
  uint64_t timeMs;
  std::string text;
};

// A path is one stop-and-go move per point: more than this would run for
// hours on a real line, and its preview would cost the console as much.
constexpr size_t kPointBudget = 20000;

struct ControllerView {
  uint32_t address = 0;
  bool found = false;
  std::string error;
  ULONG serial = 0, version = 0;
  LONG date = 0, faults = 0;
  std::vector<std::string> faultTexts;
  std::vector<LONG> digitalIn, digitalOut, differentialIn;
  std::vector<float> analogIn;
};

struct TraceEntry {
  uint64_t seq;
  uint64_t timeMs;
  const char* kind;  // "lib" or "frame"
  std::string text;
};

struct DataLogCapture {
  uint32_t address = 1, axis = 0;
  LONG sampleTime = 0;
  std::vector<uint32_t> channels;
  std::vector<LONG> signals;
  std::vector<std::vector<LONG>> samples;
};

struct Options {
  std::string listen = "127.0.0.1";
  int httpPort = 0;  // 0: any free port
  std::vector<std::string> allowHosts;
  std::vector<uint32_t> axes = {1, 2, 3, 4};
  std::vector<uint32_t> controllers = {1};
  uint32_t xAxis = 1, yAxis = 2;
  int pollHz = 20;
  int heartbeatMs = 600;
};

class Console {
 public:
  Console(const Options& o, const Where& w) : opt_(o), where_(w), token_(RandomToken()) {
    std::sort(opt_.axes.begin(), opt_.axes.end());
    opt_.axes.erase(std::unique(opt_.axes.begin(), opt_.axes.end()), opt_.axes.end());
    for (uint32_t n : opt_.axes) axes_[n].number = n;
  }
  ~Console() {
    bmc::SetFrameTap({});
    for (auto& [n, a] : axisObjects_) a = bmc::Ref<TolAxis>();
    controllerObjects_.clear();
    net_ = bmc::Ref<TolNetInterface>();
    sys_ = bmc::Ref<TolvaControlSystem>();
  }

  int Run();

 private:
  // -- the line
  void OpenLine();
  bmc::Ref<TolAxis>& AxisObject(uint32_t n);
  bmc::Ref<TolvaController>& ControllerObject(uint32_t address);

  // -- background work
  void PollLoop();
  void PollOnce(size_t cycle, bool pathOnly);
  void WatchLoop();
  void OnFrame(const bmc::TappedFrame& frame);
  void OnTrace(const std::string& line);
  void AddTrace(uint64_t timeMs, const char* kind, std::string text);
  bool StartJob(const std::string& name, std::function<std::string()> work, std::string* refusal);

  // -- what the page asks for
  void Routes(HttpServer& server);
  bool Allowed(const httplib::Request& req, httplib::Response& res);
  std::string StateJson(uint64_t traceSince, uint64_t historySince, uint64_t errorsSince, const std::string& client);
  std::string StopAll(const char* why, bool onlyStarted);
  std::string Search();
  std::string ScanControllers();
  std::string ReadController(uint32_t address);
  std::string CaptureDataLog(DataLogCapture cap, long samples, long time, const std::string& trigger);
  std::string RunPath(const std::string& shape, const std::vector<int32_t>& a);
  Points Preview(const std::string& shape, const std::vector<int32_t>& a, std::pair<int32_t, int32_t>* from,
                 std::string* error);
  size_t PathBound(const std::string& shape, const std::vector<int32_t>& a);
  void ReadLimits(uint32_t axis);
  std::string HomeAxis(uint32_t axis, LONG direction, LONG distance);
  void NoteFailure(const std::string& text);
  void MarkMoving(uint32_t axis);

  Options opt_;
  Where where_;
  const std::string token_;
  std::set<std::string> hosts_;  // the Host values this server answers to
  uint64_t startMs_ = Now();

  Line line_;
  std::optional<LoggedFrame> lastRequest_;

  bmc::Ref<TolvaControlSystem> sys_;
  bmc::Ref<TolNetInterface> net_;
  std::map<uint32_t, bmc::Ref<TolAxis>> axisObjects_;
  std::map<uint32_t, bmc::Ref<TolvaController>> controllerObjects_;
  LineGate gate_;

  // Everything below is shared with the page's requests, under mutex_.
  std::mutex mutex_;
  std::condition_variable wake_;
  bool quit_ = false;
  bool lineOpen_ = false;
  LONG rate_ = 0, timeout_ = 0;
  std::string portName_, portPath_;
  // A new table's steps, which the console's paths keep.
  LONG xStep_ = 100, yStep_ = 100;
  // The rate search's progress, told by the library's trace.
  int searchStep_ = -1;
  bool searching_ = false;
  std::vector<std::string> searchStates_;
  std::map<uint32_t, AxisView> axes_;
  std::deque<std::pair<uint64_t, std::vector<LONG>>> history_;  // time, one position per axis
  uint64_t historySeq_ = 0;
  double pollHz_ = 0, pollShare_ = 0;
  uint64_t firstPositionMs_ = 0;
  std::map<uint32_t, ControllerView> controllers_;
  // The page in control, and when it was last heard of.
  std::string holder_;
  uint64_t holderSeenMs_ = 0;
  std::set<uint32_t> started_;  // axes the controlling page set moving
  std::string jobName_, jobResult_, jobError_, jobProgress_;
  bool jobRunning_ = false;
  std::thread job_;
  std::atomic<bool> abort_{false};
  std::string message_;  // the last thing done or refused, for the page
  // The XY table's last path.
  std::string xyShape_;
  Points xyCommanded_, xyTrack_;
  bool xyRunning_ = false;
  std::vector<PathAxis*> xyAxes_;
  std::optional<DataLogCapture> dataLog_;
  uint64_t dataLogVersion_ = 0;
  // The line's truth: failed exchanges counted and kept with their times.
  uint64_t failures_ = 0, timeouts_ = 0;
  uint64_t lastAnswerMs_ = 0;
  // Polled reads failed in a row, whichever axes they were for: one silent
  // axis among answering ones never makes two, a silent line soon does.
  uint32_t lineFailedInRow_ = 0, lineSilentAfter_ = 2;
  std::deque<ErrorEntry> errors_;
  uint64_t errorSeq_ = 0;
  std::deque<TraceEntry> trace_;
  uint64_t traceSeq_ = 0;
  std::string lastStopReport_;
};

// ---- the line -------------------------------------------------------------------

void Console::OpenLine() {
  // The console searches the rate itself, with its progress on the page; the
  // port starts at 9600 as every opened port does.
  Where w = where_;
  if (w.rate == 0) w.rate = 9600;
  line_.Open(w, false);
  sys_ = line_.sys;
  net_ = line_.net;
  portName_ = where_.sim || where_.port.empty() ? "COM1" : where_.port;
  portPath_ = bmc::ComPortPath(portName_);
  LONG rate = 0;
  net_->get_BaudRate(&rate);
  PathAxis* dx = PathAxis::Dry(0);
  PathAxis* dy = PathAxis::Dry(0);
  {
    bmc::Ref<TolXYTable> dry;
    if (SUCCEEDED(sys_->CreateXYTable(dx, dy, dry.put()))) {
      dry->get_XStep(&xStep_);
      dry->get_YStep(&yStep_);
    }
  }
  dx->Release();
  dy->Release();
  std::lock_guard<std::mutex> lock(mutex_);
  rate_ = rate;
  timeout_ = where_.timeoutMs;
  lineOpen_ = true;
}

bmc::Ref<TolAxis>& Console::AxisObject(uint32_t n) {
  bmc::Ref<TolAxis>& axis = axisObjects_[n];
  if (!axis) axis = line_.MakeAxis(n);
  return axis;
}

bmc::Ref<TolvaController>& Console::ControllerObject(uint32_t address) {
  bmc::Ref<TolvaController>& c = controllerObjects_[address];
  if (!c) Check(sys_->get_MotionController(static_cast<LONG>(address), c.put()), "MotionController");
  return c;
}

// ---- trace ------------------------------------------------------------------------

void Console::AddTrace(uint64_t timeMs, const char* kind, std::string text) {
  // Lock held by the caller.
  constexpr size_t kKept = 6000;
  while (!text.empty() && (text.back() == '\n' || text.back() == '\r')) text.pop_back();
  trace_.push_back(TraceEntry{++traceSeq_, timeMs, kind, std::move(text)});
  while (trace_.size() > kKept) trace_.pop_front();
}

// The library's trace: kept for the page, and read for the rate search's
// progress (each rate tried starts with a TestBaudRate, in the table's order).
void Console::OnTrace(const std::string& line) {
  std::lock_guard<std::mutex> lock(mutex_);
  AddTrace(Now(), "lib", line);
  if (!searching_) return;
  const int total = static_cast<int>(std::size(bmc::protocol::kLineRates));
  if (line.find("CRS232Interface::ScanBaudRate() - Controller found") != std::string::npos) {
    if (searchStep_ >= 0 && searchStep_ < total) searchStates_[static_cast<size_t>(searchStep_)] = "answered";
    searching_ = false;
  } else if (line.find("CRS232Interface::TestBaudRate() - entry") != std::string::npos) {
    if (searchStep_ >= 0 && searchStep_ < total) searchStates_[static_cast<size_t>(searchStep_)] = "no answer";
    if (++searchStep_ < total) searchStates_[static_cast<size_t>(searchStep_)] = "probing";
  }
}

// Every frame on the line, decoded, from the transport's tap: called inside
// the exchange, so it only notes the frame.
void Console::OnFrame(const bmc::TappedFrame& tapped) {
  LoggedFrame frame;
  frame.toDevice = tapped.toDevice;
  frame.rate = tapped.lineRate;
  frame.bytes.assign(tapped.bytes.begin(), tapped.bytes.end());
  std::lock_guard<std::mutex> lock(mutex_);
  std::string text = DecodeFrame(frame, lastRequest_ ? &*lastRequest_ : nullptr, 0);
  // The decoder leads with the frame's time ("%10llu us "), which the page
  // shows itself.
  const size_t us = text.find(" us ");
  if (us != std::string::npos) text.erase(0, text.find_first_not_of(' ', us + 4));
  AddTrace(tapped.microseconds / 1000, frame.toDevice ? "frame>" : "frame<", text);
  if (frame.toDevice) lastRequest_ = frame;
}

// ---- polling and the watchdog ---------------------------------------------------

// Every cycle reads position and done of each axis; the other flags of one
// axis in turn, so a cycle stays short on a slow line. A cycle is followed by
// at least as long a pause (pausing on the gate's side, where a STOP goes
// first), which leaves the line at least half free for what the page asks.
void Console::PollOnce(size_t cycle, bool pathOnly) {
  const std::vector<uint32_t> list = pathOnly ? std::vector<uint32_t>{opt_.xAxis, opt_.yAxis} : opt_.axes;
  std::vector<AxisView> read;
  for (size_t k = 0; k < list.size(); ++k) {
    AxisView v;
    v.number = list[k];
    {
      std::lock_guard<std::mutex> lock(mutex_);
      v = axes_[list[k]];
    }
    const bool full = !pathOnly && (k == cycle % list.size() || !v.read);
    try {
      TolAxis* ax = gate_.Normal([&] { return AxisObject(v.number).get(); });
      auto get = [&](auto member, auto* out, const char* what) {
        Check(gate_.Normal([&] { return (ax->*member)(out); }), what);
      };
      const std::string axis = "axis " + std::to_string(v.number) + " ";
      get(&TolAxis::get_EncoderPosition, &v.position, (axis + "EncoderPosition").c_str());
      if (!pathOnly) get(&TolAxis::get_Done, &v.done, (axis + "Done").c_str());
      if (full) {
        get(&TolAxis::get_PositionSetpoint, &v.setpoint, (axis + "PositionSetpoint").c_str());
        get(&TolAxis::get_Enable, &v.enabled, (axis + "Enable").c_str());
        get(&TolAxis::get_isNegativeLimit, &v.negative, (axis + "isNegativeLimit").c_str());
        get(&TolAxis::get_isPositiveLimit, &v.positive, (axis + "isPositiveLimit").c_str());
        get(&TolAxis::get_isIndexPulse, &v.index, (axis + "isIndexPulse").c_str());
        Check(gate_.Normal([&] { return ax->get_VelocityData(&v.velocity, &v.velocitySet); }), axis + "VelocityData");
        Check(gate_.Normal([&] { return ax->get_CurrentData(&v.current, &v.currentSet); }), axis + "CurrentData");
      }
      v.read = true;
      v.error.clear();
      v.failedInRow = 0;
      v.answeredMs = Now();
      std::lock_guard<std::mutex> lock(mutex_);
      lastAnswerMs_ = v.answeredMs;
      lineFailedInRow_ = 0;
    } catch (const Failure& e) {
      v.error = e.what();
      ++v.failedInRow;
      // Told at once, not at the end of the cycle: on a silent line every
      // axis of a cycle waits out its time-out.
      std::lock_guard<std::mutex> lock(mutex_);
      NoteFailure(v.error);
      ++lineFailedInRow_;
      lineSilentAfter_ = static_cast<uint32_t>(std::min<size_t>(2, list.size()));
      AxisView& shown = axes_[v.number];
      shown.error = v.error;
      shown.failedInRow = v.failedInRow;
    }
    read.push_back(v);
  }
  std::lock_guard<std::mutex> lock(mutex_);
  for (const AxisView& v : read) {
    // What was set or read on request since the poll began stays.
    AxisView& kept = axes_[v.number];
    AxisView next = v;
    next.limitsRead = kept.limitsRead;
    next.maxVelocity = kept.maxVelocity;
    next.maxAcceleration = kept.maxAcceleration;
    next.maxJerk = kept.maxJerk;
    next.negativeSwitch = kept.negativeSwitch;
    next.positiveSwitch = kept.positiveSwitch;
    kept = next;
  }
  // Position, velocity and current of each axis in turn.
  std::vector<LONG> positions;
  for (uint32_t n : opt_.axes) {
    positions.push_back(axes_[n].position);
    positions.push_back(axes_[n].velocity);
    positions.push_back(axes_[n].current);
  }
  const uint64_t now = Now();
  if (!firstPositionMs_ && std::any_of(read.begin(), read.end(), [](const AxisView& v) { return v.read; }))
    firstPositionMs_ = now;
  history_.emplace_back(now, positions);
  ++historySeq_;
  while (history_.size() > 3000) history_.pop_front();
  if (xyRunning_) {
    const AxisView& x = axes_[opt_.xAxis];
    const AxisView& y = axes_[opt_.yAxis];
    if (xyTrack_.empty() || xyTrack_.back() != std::pair<int32_t, int32_t>{x.position, y.position})
      xyTrack_.emplace_back(x.position, y.position);
  }
}

void Console::PollLoop() {
  size_t cycle = 0;
  auto lastReport = Clock::now();
  size_t cyclesSince = 0;
  Clock::duration busySince{};
  for (;;) {
    {
      std::unique_lock<std::mutex> lock(mutex_);
      if (quit_) return;
    }
    const auto start = Clock::now();
    bool open, path;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      open = lineOpen_;
      path = xyRunning_;
    }
    if (open) PollOnce(cycle++, path);
    const auto busy = Clock::now() - start;
    busySince += busy;
    ++cyclesSince;
    const auto now = Clock::now();
    if (now - lastReport >= std::chrono::seconds(1)) {
      const double secs = std::chrono::duration<double>(now - lastReport).count();
      std::lock_guard<std::mutex> lock(mutex_);
      pollHz_ = static_cast<double>(cyclesSince) / secs;
      pollShare_ = std::chrono::duration<double>(busySince).count() / secs;
      lastReport = now;
      cyclesSince = 0;
      busySince = {};
    }
    std::unique_lock<std::mutex> lock(mutex_);
    // While a path runs, its two axes' positions as often as the share
    // allows: the reported track is drawn from them.
    const Clock::duration pause =
        path ? std::max<Clock::duration>(std::chrono::milliseconds(1), 2 * busy) : PollSpacing(busy, opt_.pollHz);
    wake_.wait_until(lock, start + pause, [&] { return quit_ || (xyRunning_ && !path); });
  }
}

// The controlling page must be heard of within the heartbeat time; when it
// is not, whatever it set moving is stopped and the control is free again.
void Console::WatchLoop() {
  std::unique_lock<std::mutex> lock(mutex_);
  while (!quit_) {
    wake_.wait_for(lock, std::chrono::milliseconds(50));
    if (holder_.empty() || Now() - holderSeenMs_ <= static_cast<uint64_t>(opt_.heartbeatMs)) continue;
    holder_.clear();
    lock.unlock();
    const std::string report = StopAll("the controlling page went away", true);
    std::fprintf(stderr, "brenikctl console: %s\n", report.c_str());
    lock.lock();
  }
}

void Console::MarkMoving(uint32_t axis) {
  std::lock_guard<std::mutex> lock(mutex_);
  started_.insert(axis);
}

void Console::ReadLimits(uint32_t axis) {
  FLOAT v = 0, a = 0, j = 0;
  const std::string name = "axis " + std::to_string(axis) + " ";
  TolAxis* ax = gate_.Normal([&] { return AxisObject(axis).get(); });
  Check(gate_.Normal([&] { return ax->get_MaxVelocity(&v); }), name + "MaxVelocity");
  Check(gate_.Normal([&] { return ax->get_MaxAcceleration(&a); }), name + "MaxAcceleration");
  Check(gate_.Normal([&] { return ax->get_MaxJerk(&j); }), name + "MaxJerk");
  std::lock_guard<std::mutex> lock(mutex_);
  AxisView& view = axes_[axis];
  view.limitsRead = true;
  view.maxVelocity = v;
  view.maxAcceleration = a;
  view.maxJerk = j;
}

// One axis as the table homes two: the limit, then the index pulse at the
// table's homing speed, the axis's own maximum velocity put back after.
std::string Console::HomeAxis(uint32_t axis, LONG direction, LONG distance) {
  const std::string name = "axis " + std::to_string(axis) + " ";
  TolAxis* ax = gate_.Normal([&] { return AxisObject(axis).get(); });
  auto call = [&](const std::function<HRESULT()>& f, const std::string& what) {
    if (abort_) throw Failure(name + "home stopped");
    Check(gate_.Normal(f), name + what);
  };
  auto waitDone = [&] {
    for (LONG done = 0; !done;) call([&] { return ax->get_Done(&done); }, "Done");
  };
  MarkMoving(axis);
  call([&] { return ax->SeekLimit(direction, distance); }, "SeekLimit");
  call([&] { return ax->EnableDone(1); }, "EnableDone");
  waitDone();
  FLOAT saved = 0;
  call([&] { return ax->get_MaxVelocity(&saved); }, "MaxVelocity");
  call([&] { return ax->put_MaxVelocity(2000.0f); }, "MaxVelocity");
  std::string failed;
  try {
    call([&] { return ax->SeekIndex(direction, static_cast<ULONG>(distance)); }, "SeekIndex");
    waitDone();
  } catch (const Failure& e) {
    failed = e.what();
  }
  if (!abort_) call([&] { return ax->put_MaxVelocity(saved); }, "MaxVelocity");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    started_.erase(axis);
  }
  if (!failed.empty()) throw Failure(failed);
  LONG at = 0;
  call([&] { return ax->get_EncoderPosition(&at); }, "EncoderPosition");
  return name + "homed at " + std::to_string(at);
}

// Lock held by the caller.
void Console::NoteFailure(const std::string& text) {
  ++failures_;
  if (text.find("no reply") != std::string::npos || text.find(" of 8 bytes") != std::string::npos) ++timeouts_;
  errors_.push_back(ErrorEntry{Now(), text});
  ++errorSeq_;
  while (errors_.size() > 500) errors_.pop_front();
}

// onlyStarted: the axes the page set moving (and the path it runs); else
// every axis the console knows. The path is aborted first, so that it sends
// nothing more; then each axis gets its Stop ahead of every queued poll.
std::string Console::StopAll(const char* why, bool onlyStarted) {
  abort_ = true;
  // The axes known to be moving first, then the rest. Every axis is
  // stopped without waiting for the state's lock, which a page's reads may
  // hold for a while, when the lock is not free at once.
  std::vector<uint32_t> axes;
  {
    std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
    if (onlyStarted)
      lock.lock();
    else if (!lock.try_lock())
      axes = opt_.axes;
    if (lock.owns_lock()) {
      if (xyRunning_) started_.insert({opt_.xAxis, opt_.yAxis});
      axes.assign(started_.begin(), started_.end());
      if (!onlyStarted)
        for (uint32_t n : opt_.axes)
          if (!started_.count(n)) axes.push_back(n);
      started_.clear();
    }
  }
  const uint64_t t0 = Now();
  std::string failed;
  for (uint32_t n : axes) {
    const std::string error = gate_.Urgent([&]() -> std::string {
      try {
        Check(AxisObject(n)->Stop(), "axis " + std::to_string(n) + " Stop");
        return "";
      } catch (const Failure& e) {
        return e.what();
      }
    });
    if (!error.empty()) failed += (failed.empty() ? "" : "; ") + error;
  }
  if (!failed.empty()) {
    std::lock_guard<std::mutex> lock(mutex_);
    NoteFailure(failed);
  }
  std::string report = std::string(why) + ": Stop sent to " + std::to_string(axes.size()) + " axes in " +
                       std::to_string(Now() - t0) + " ms" + (failed.empty() ? "" : "; " + failed);
  bool jobRunning;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!onlyStarted) started_.clear();
    jobRunning = jobRunning_;
    message_ = report;
    lastStopReport_ = report;
  }
  // A path that is not running any more has seen the abort; later ones must
  // run again.
  if (!jobRunning) abort_ = false;
  return report;
}

// ---- jobs -------------------------------------------------------------------------

// One long task at a time (rate search, scan, data log, path), on its own
// thread; the page reads its progress from the state.
bool Console::StartJob(const std::string& name, std::function<std::string()> work, std::string* refusal) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (jobRunning_) {
    *refusal = jobName_ + " is still running";
    return false;
  }
  if (job_.joinable()) job_.join();
  jobRunning_ = true;
  jobName_ = name;
  jobResult_.clear();
  jobError_.clear();
  jobProgress_.clear();
  job_ = std::thread([this, work = std::move(work)] {
    std::string result, error;
    bool failed = false;
    try {
      result = work();
    } catch (const Failure& e) {
      error = e.what();
      failed = true;
    } catch (const std::exception& e) {
      error = e.what();
    }
    std::lock_guard<std::mutex> lock(mutex_);
    if (failed) NoteFailure(error);
    jobRunning_ = false;
    jobResult_ = result;
    jobError_ = error;
    message_ = jobName_ + ": " + (error.empty() ? result : error);
    abort_ = false;
  });
  return true;
}

std::string Console::Search() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    searching_ = true;
    searchStep_ = -1;
    searchStates_.assign(std::size(bmc::protocol::kLineRates), "");
  }
  // The whole search holds the line: no poll may talk at a rate in between.
  const HRESULT hr = gate_.Normal([&] { return net_->put_BaudRate(0); });
  LONG rate = 0;
  gate_.Normal([&] { return net_->get_BaudRate(&rate); });
  std::lock_guard<std::mutex> lock(mutex_);
  searching_ = false;
  rate_ = rate;
  if (FAILED(hr)) {
    bmc::TakeErrorDescription();
    for (std::string& s : searchStates_)
      if (s == "probing" || s.empty()) s = "no answer";
    throw Failure("no controller answered at any rate");
  }
  return "controller found; line now at " + std::to_string(rate) + " baud";
}

std::string Console::ReadController(uint32_t address) {
  ControllerView v;
  v.address = address;
  try {
    auto call = [&](auto&& f, const char* what) { Check(gate_.Normal(f), what); };
    TolvaController* c = gate_.Normal([&] { return ControllerObject(address).get(); });
    call([&] { return c->get_SerialNumber(&v.serial); }, "SerialNumber");
    v.found = true;
    call([&] { return c->get_SoftwareVersion(&v.version); }, "SoftwareVersion");
    call([&] { return c->get_SoftwareDateTime(&v.date); }, "SoftwareDateTime");
    call([&] { return c->get_Error(&v.faults); }, "Error");
    BSTR text = nullptr;
    call([&] { return c->get_ErrorDescription(static_cast<ULONG>(v.faults), &text); }, "ErrorDescription");
    std::istringstream texts(bmc::NarrowFromBstr(text).value_or(""));
    SysFreeString(text);
    for (std::string l; std::getline(texts, l);)
      if (!l.empty()) v.faultTexts.push_back(l);
    for (LONG i = 1; i <= 16; ++i) {
      LONG in = 0, out = 0;
      call([&] { return c->get_DigitalInput(static_cast<ULONG>(i), &in); }, "DigitalInput");
      call([&] { return c->get_DigitalOutput(i, &out); }, "DigitalOutput");
      v.digitalIn.push_back(in);
      v.digitalOut.push_back(out);
    }
    for (ULONG d = 1; d <= 12; ++d) {
      LONG in = 0;
      call([&] { return c->get_DifferentialInput(d, &in); }, "DifferentialInput");
      v.differentialIn.push_back(in);
    }
    for (ULONG ch = 1; ch <= 6; ++ch) {
      FLOAT a = 0;
      call([&] { return c->get_AnalogInput(ch, &a); }, "AnalogInput");
      v.analogIn.push_back(a);
    }
  } catch (const Failure& e) {
    v.error = e.what();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  controllers_[address] = v;
  if (!v.error.empty()) throw Failure("controller " + std::to_string(address) + ": " + v.error);
  return "controller " + std::to_string(address) + " read";
}

std::string Console::ScanControllers() {
  std::string found;
  for (uint32_t address : opt_.controllers) {
    try {
      ReadController(address);
      found += (found.empty() ? "" : ", ") + std::to_string(address);
    } catch (const Failure&) {
    }
  }
  return found.empty() ? "no controller answered" : "controllers found: " + found;
}

// Checked by the request before it came here.
std::string Console::CaptureDataLog(DataLogCapture cap, long samples, long time, const std::string& trigger) {
  auto call = [&](auto&& f, const std::string& what) { Check(gate_.Normal(f), what); };
  TolvaController* c = gate_.Normal([&] { return ControllerObject(cap.address).get(); });
  for (size_t k = 0; k < cap.channels.size(); ++k)
    call([&] { return c->put_DataLogChannel(cap.channels[k], cap.axis, cap.signals[k]); }, "DataLogChannel");
  if (time >= 0) call([&] { return c->put_DataLogTime(time); }, "DataLogTime");
  call([&] { return c->put_DataLogAutoTrigger(trigger == "auto" ? 1 : 0); }, "DataLogAutoTrigger");
  if (trigger == "now") call([&] { return c->TriggerDataLog(); }, "TriggerDataLog");
  call([&] { return c->get_DataLogTime(&cap.sampleTime); }, "DataLogTime");
  cap.samples.resize(cap.channels.size());
  for (size_t k = 0; k < cap.channels.size(); ++k)
    for (long i = 0; i < samples; ++i) {
      if (abort_) throw Failure("stopped");
      LONG v = 0;
      call([&] { return c->get_DataLog(static_cast<LONG>(cap.channels[k]), static_cast<ULONG>(i), &v); }, "DataLog");
      cap.samples[k].push_back(v);
      std::lock_guard<std::mutex> lock(mutex_);
      jobProgress_ = std::to_string(static_cast<long>(k) * samples + i + 1) + " of " +
                     std::to_string(static_cast<long>(cap.channels.size()) * samples) + " samples read";
    }
  std::lock_guard<std::mutex> lock(mutex_);
  dataLog_ = std::move(cap);
  ++dataLogVersion_;
  return std::to_string(samples) + " samples of " + std::to_string(dataLog_->channels.size()) + " channels";
}

// The points of a path so far: a line's start (where the table stood), then
// the targets sent.
Points PathPoints(const std::string& shape, std::pair<int32_t, int32_t> start, const PathAxis& x, const PathAxis& y) {
  Points points;
  if (shape == "line") points.push_back(start);
  const Points targets = PairedTargets(x, y);
  points.insert(points.end(), targets.begin(), targets.end());
  return points;
}

// At least as many points as the shape can command from the table's
// position, from its arguments alone: a line makes one move per step of its
// longer side, an ellipse at most one per step of each semi-axis in each
// quadrant. Checked before any point is computed.
size_t Console::PathBound(const std::string& shape, const std::vector<int32_t>& a) {
  LONG x0, y0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    x0 = axes_[opt_.xAxis].position;
    y0 = axes_[opt_.yAxis].position;
  }
  const double sx = std::max<double>(1, std::abs(static_cast<double>(xStep_)));
  const double sy = std::max<double>(1, std::abs(static_cast<double>(yStep_)));
  if (shape == "line")
    return static_cast<size_t>(
               std::max(std::abs(static_cast<double>(a[0]) - x0) / sx, std::abs(static_cast<double>(a[1]) - y0) / sy)) +
           2;
  const double rx = std::abs((static_cast<double>(a[2]) - a[0]) / 2),
               ry = std::abs((static_cast<double>(a[1]) - a[3]) / 2);
  const double bound = 4 * (rx / sx + ry / sy + 3);
  return bound > 1e12 ? static_cast<size_t>(1e12) : static_cast<size_t>(bound);
}

std::string BudgetRefusal(size_t bound) {
  return "the path would command up to " + std::to_string(bound) + " points, more than the " +
         std::to_string(kPointBudget) + " a path may have; draw it smaller or in parts";
}

// The points a path will command, computed by a table over two axes that
// move nothing, from where the table stands now (*from), once the bound
// says they are few enough.
Points Console::Preview(const std::string& shape, const std::vector<int32_t>& a, std::pair<int32_t, int32_t>* from,
                        std::string* error) {
  const size_t bound = PathBound(shape, a);
  if (bound > kPointBudget) {
    *error = BudgetRefusal(bound);
    return {};
  }
  LONG x0, y0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    x0 = axes_[opt_.xAxis].position;
    y0 = axes_[opt_.yAxis].position;
  }
  *from = {x0, y0};
  PathAxis* dx = PathAxis::Dry(x0);
  PathAxis* dy = PathAxis::Dry(y0);
  Points points;
  bmc::Ref<TolXYTable> dry;
  HRESULT hr = sys_->CreateXYTable(dx, dy, dry.put());
  if (SUCCEEDED(hr)) hr = dry->put_XStep(xStep_);
  if (SUCCEEDED(hr)) hr = dry->put_YStep(yStep_);
  if (SUCCEEDED(hr)) {
    hr = DrawShape(dry.get(), shape, a);
    points = PathPoints(shape, {x0, y0}, *dx, *dy);
  }
  if (FAILED(hr)) *error = bmc::TakeErrorDescription().value_or("the table refused the path");
  dx->Release();
  dy->Release();
  return points;
}

std::string Console::RunPath(const std::string& shape, const std::vector<int32_t>& a) {
  TolAxis *rx = nullptr, *ry = nullptr;
  gate_.Normal([&] {
    rx = AxisObject(opt_.xAxis).get();
    ry = AxisObject(opt_.yAxis).get();
    return 0;
  });
  LONG x0 = 0, y0 = 0;
  Check(gate_.Normal([&] { return rx->get_EncoderPosition(&x0); }), "X EncoderPosition");
  Check(gate_.Normal([&] { return ry->get_EncoderPosition(&y0); }), "Y EncoderPosition");
  const PathAxis::Through through = [this](const std::function<HRESULT()>& call) { return gate_.Normal(call); };
  PathAxis* px = PathAxis::Over(rx, through, &abort_, x0);
  PathAxis* py = PathAxis::Over(ry, through, &abort_, y0);
  bmc::Ref<TolXYTable> table;
  HRESULT hr = sys_->CreateXYTable(px, py, table.put());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    xyShape_ = shape;
    xyCommanded_.clear();
    xyTrack_.assign(1, {x0, y0});
    xyRunning_ = SUCCEEDED(hr);
    xyAxes_ = {px, py};
    started_.insert({opt_.xAxis, opt_.yAxis});
  }
  wake_.notify_all();  // the poller follows the path from its start
  if (SUCCEEDED(hr)) hr = table->put_Enable(1);
  if (SUCCEEDED(hr)) hr = shape == "home" ? table->Home(a[0], a[1], a[2], a[3]) : DrawShape(table.get(), shape, a);
  const std::string error = FAILED(hr) ? bmc::TakeErrorDescription().value_or("failed") : "";
  LONG xe = 0, ye = 0;
  const bool aborted = abort_;
  if (!aborted) {
    gate_.Normal([&] { return rx->get_EncoderPosition(&xe); });
    gate_.Normal([&] { return ry->get_EncoderPosition(&ye); });
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    xyRunning_ = false;
    xyAxes_.clear();
    xyCommanded_ = PathPoints(shape, {x0, y0}, *px, *py);
    if (!aborted && (xyTrack_.empty() || xyTrack_.back() != std::pair<int32_t, int32_t>{xe, ye}))
      xyTrack_.emplace_back(xe, ye);
    started_.erase(opt_.xAxis);
    started_.erase(opt_.yAxis);
  }
  table = bmc::Ref<TolXYTable>();
  px->Release();
  py->Release();
  if (aborted) throw Failure(shape + " stopped by STOP ALL");
  if (!error.empty()) throw Failure(shape + ": " + error);
  if (shape == "home") return "table homed at (" + std::to_string(xe) + ", " + std::to_string(ye) + ")";
  return std::to_string(xyCommanded_.size()) + " points";
}

// ---- requests ---------------------------------------------------------------------

bool Console::Allowed(const httplib::Request& req, httplib::Response& res) {
  auto refuse = [&](const std::string& why) {
    res.status = 403;
    res.set_content("{\"error\":" + Quote(why) + "}", "application/json");
    return false;
  };
  const std::string host = req.get_header_value("Host");
  if (!hosts_.count(host)) return refuse("this server does not answer to the host " + Quote(host));
  if (req.has_header("Origin")) {
    const std::string origin = req.get_header_value("Origin");
    if (origin.compare(0, 7, "http://") != 0 || !hosts_.count(origin.substr(7)))
      return refuse("requests from " + origin + " are not accepted");
  }
  // This runs before the body is read: the token comes in a header, or in
  // the query (a page's goodbye beacon, or a download link, can set no
  // header). Only the page itself and its scripts go without: they carry
  // nothing of the line's.
  if (req.path.rfind("/api/", 0) == 0) {
    const std::string token =
        req.has_header("X-Brenik-Token") ? req.get_header_value("X-Brenik-Token") : req.get_param_value("token");
    if (!SameSecret(token, token_))
      return refuse("the session token is missing or wrong (send it in an X-Brenik-Token header or as ?token=)");
  }
  return true;
}

std::string Console::StateJson(uint64_t traceSince, uint64_t historySince, uint64_t errorsSince,
                               const std::string& client) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::ostringstream j;
  j << "{\"now\":" << Now() - startMs_;
  j << ",\"line\":{\"open\":" << (lineOpen_ ? "true" : "false") << ",\"port\":" << Quote(portName_)
    << ",\"device\":" << Quote(portPath_) << ",\"rate\":" << rate_ << ",\"timeout\":" << timeout_
    << ",\"sim\":" << (where_.sim ? "true" : "false") << ",\"rates\":"
    << Array(std::vector<int32_t>(std::begin(bmc::protocol::kLineRates), std::end(bmc::protocol::kLineRates)));
  std::vector<std::string> states;
  for (const std::string& s : searchStates_) states.push_back(Quote(s));
  // The line answers when its last exchange did; silent for how long since
  // it last answered.
  const uint64_t now = Now();
  const bool answering = lineFailedInRow_ < lineSilentAfter_;
  j << ",\"search\":" << Array(states) << ",\"pollHz\":" << pollHz_ << ",\"pollShare\":" << pollShare_
    << ",\"answering\":" << (answering ? "true" : "false") << ",\"failures\":" << failures_
    << ",\"timeouts\":" << timeouts_ << ",\"silentMs\":" << (answering || !lastAnswerMs_ ? 0 : now - lastAnswerMs_)
    << ",\"answeredMs\":" << (lastAnswerMs_ ? static_cast<int64_t>(lastAnswerMs_ - startMs_) : -1) << "}";
  const bool youControl = !client.empty() && client == holder_;
  j << ",\"control\":{\"held\":" << (holder_.empty() ? "false" : "true")
    << ",\"you\":" << (youControl ? "true" : "false") << "}";
  j << ",\"job\":{\"name\":" << Quote(jobName_) << ",\"running\":" << (jobRunning_ ? "true" : "false")
    << ",\"result\":" << Quote(jobResult_) << ",\"error\":" << Quote(jobError_)
    << ",\"progress\":" << Quote(jobProgress_) << "}";
  j << ",\"message\":" << Quote(message_) << ",\"lastStop\":" << Quote(lastStopReport_);
  j << ",\"firstPositionMs\":" << (firstPositionMs_ ? firstPositionMs_ - startMs_ : 0);
  j << ",\"axes\":[";
  bool first = true;
  for (const auto& [n, a] : axes_) {
    j << (first ? "" : ",") << "{\"n\":" << n << ",\"read\":" << (a.read ? "true" : "false")
      << ",\"error\":" << Quote(a.error) << ",\"position\":" << a.position << ",\"setpoint\":" << a.setpoint
      << ",\"done\":" << a.done << ",\"enabled\":" << a.enabled << ",\"negative\":" << a.negative
      << ",\"positive\":" << a.positive << ",\"index\":" << a.index << ",\"velocity\":" << a.velocity
      << ",\"velocitySet\":" << a.velocitySet << ",\"current\":" << a.current << ",\"currentSet\":" << a.currentSet
      << ",\"failedInRow\":" << a.failedInRow
      << ",\"answeredMs\":" << (a.answeredMs ? static_cast<int64_t>(a.answeredMs - startMs_) : -1) << ",\"limits\":"
      << (a.limitsRead ? "{\"velocity\":" + Num(a.maxVelocity) + ",\"acceleration\":" + Num(a.maxAcceleration) +
                             ",\"jerk\":" + Num(a.maxJerk) + "}"
                       : std::string("null"))
      << ",\"negativeSwitch\":" << Quote(a.negativeSwitch) << ",\"positiveSwitch\":" << Quote(a.positiveSwitch)
      << ",\"started\":" << (started_.count(n) ? "true" : "false") << "}";
    first = false;
  }
  j << "],\"history\":{\"seq\":" << historySeq_ << ",\"axes\":" << Array(opt_.axes) << ",\"samples\":[";
  first = true;
  const uint64_t oldest = historySeq_ - history_.size();
  for (size_t i = historySince > oldest ? historySince - oldest : 0; i < history_.size(); ++i) {
    j << (first ? "[" : ",[") << history_[i].first - startMs_;
    for (LONG p : history_[i].second) j << "," << p;
    j << "]";
    first = false;
  }
  j << "]},\"controllers\":[";
  first = true;
  for (const auto& [address, c] : controllers_) {
    std::vector<std::string> texts;
    for (const std::string& t : c.faultTexts) texts.push_back(Quote(t));
    j << (first ? "" : ",") << "{\"address\":" << address << ",\"found\":" << (c.found ? "true" : "false")
      << ",\"error\":" << Quote(c.error) << ",\"serial\":" << c.serial << ",\"version\":" << c.version
      << ",\"date\":" << c.date << ",\"faults\":" << static_cast<ULONG>(c.faults) << ",\"faultTexts\":" << Array(texts)
      << ",\"digitalIn\":" << Array(c.digitalIn) << ",\"digitalOut\":" << Array(c.digitalOut)
      << ",\"differentialIn\":" << Array(c.differentialIn) << ",\"analogIn\":" << Array(c.analogIn) << "}";
    first = false;
  }
  // While the path runs, the targets noted so far.
  const Points commanded = xyRunning_ ? PathPoints(xyShape_, xyTrack_.front(), *xyAxes_[0], *xyAxes_[1]) : xyCommanded_;
  j << "],\"xy\":{\"x\":" << opt_.xAxis << ",\"y\":" << opt_.yAxis << ",\"shape\":" << Quote(xyShape_)
    << ",\"running\":" << (xyRunning_ ? "true" : "false") << ",\"commanded\":" << PointsJson(commanded)
    << ",\"track\":" << PointsJson(xyTrack_) << "}";
  j << ",\"steps\":[" << xStep_ << "," << yStep_ << "],\"pointBudget\":" << kPointBudget;
  j << ",\"dataLogVersion\":" << dataLogVersion_;
  j << ",\"errors\":{\"seq\":" << errorSeq_ << ",\"entries\":[";
  first = true;
  const uint64_t oldestError = errorSeq_ - errors_.size();
  for (size_t i = errorsSince > oldestError ? errorsSince - oldestError : 0; i < errors_.size(); ++i) {
    j << (first ? "[" : ",[") << static_cast<int64_t>(errors_[i].timeMs - startMs_) << "," << Quote(errors_[i].text)
      << "]";
    first = false;
  }
  j << "]}";
  j << ",\"trace\":{\"seq\":" << traceSeq_ << ",\"entries\":[";
  // At most the newest 500 a reply: a page that fell behind skips ahead.
  size_t from = 0;
  while (from < trace_.size() && trace_[from].seq <= traceSince) ++from;
  if (trace_.size() - from > 500) from = trace_.size() - 500;
  first = true;
  for (size_t i = from; i < trace_.size(); ++i) {
    const TraceEntry& e = trace_[i];
    j << (first ? "[" : ",[") << e.seq << "," << static_cast<int64_t>(e.timeMs - startMs_) << "," << Quote(e.kind)
      << "," << Quote(e.text) << "]";
    first = false;
  }
  j << "]}}";
  return j.str();
}

void Console::Routes(HttpServer& server) {
  server.SetGuard([this](const httplib::Request& req, httplib::Response& res) { return Allowed(req, res); });
  for (const ConsoleAsset& asset : ConsoleAssets()) {
    server.Route("GET", asset.path, Lane::Normal, [asset](const httplib::Request&, httplib::Response& res) {
      res.set_content(reinterpret_cast<const char*>(asset.data), asset.size,
                      std::string(asset.type) + "; charset=utf-8");
      res.set_header("Cache-Control", "no-store");
      res.set_header("X-Content-Type-Options", "nosniff");
      res.set_header("X-Frame-Options", "DENY");
      res.set_header("Content-Security-Policy",
                     "default-src 'self'; style-src 'self' 'unsafe-inline'; frame-ancestors 'none'");
    });
  }
  auto reply = [](httplib::Response& res, int status, const std::string& json) {
    res.status = status;
    res.set_content(json, "application/json");
    res.set_header("Cache-Control", "no-store");
  };
  auto param = [](const httplib::Request& req, const char* name) {
    return req.has_param(name) ? req.get_param_value(name) : std::string();
  };
  // A field of a request, read by the same checks as the command line's
  // (the one set of rules in ctl.h); a refusal names the field as the page
  // labels it, and is thrown before anything is sent.
  auto field = [param](const httplib::Request& req, const char* name, const std::string& label,
                       const CLI::Validator& check) {
    std::string s = param(req, name);
    if (s.empty()) throw std::invalid_argument(label + ": no value given");
    const std::string why = check(s);
    if (!why.empty()) throw std::invalid_argument(label + ": " + why);
    return s;
  };
  // A change asked for by a page: only the page in control may make it.
  auto change = [this, reply, param](const httplib::Request& req, httplib::Response& res,
                                     const std::function<std::string()>& work) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (param(req, "client").empty() || param(req, "client") != holder_) {
        reply(res, 409, "{\"error\":\"another page controls the line; this one only watches\"}");
        return;
      }
    }
    try {
      const std::string done = work();
      {
        std::lock_guard<std::mutex> lock(mutex_);
        message_ = done;
      }
      reply(res, 200, "{\"ok\":" + Quote(done) + "}");
    } catch (const std::invalid_argument& e) {
      reply(res, 400, "{\"error\":" + Quote(e.what()) + "}");
    } catch (const std::out_of_range&) {
      reply(res, 400, "{\"error\":\"a number is out of range\"}");
    } catch (const std::exception& e) {
      {
        std::lock_guard<std::mutex> lock(mutex_);
        message_ = e.what();
        if (dynamic_cast<const Failure*>(&e)) NoteFailure(e.what());
      }
      reply(res, 500, "{\"error\":" + Quote(e.what()) + "}");
    }
  };
  auto job = [this](const std::string& name, std::function<std::string()> work) {
    std::string refusal;
    if (!StartJob(name, std::move(work), &refusal)) throw std::runtime_error(refusal);
    return name + " started";
  };

  server.Route(
      "GET", "/api/state", Lane::Normal, [this, reply, param](const httplib::Request& req, httplib::Response& res) {
        auto since = [&](const char* name) -> uint64_t {
          const std::string s = param(req, name);
          return s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 18 ? 0
                                                                                                      : std::stoull(s);
        };
        reply(res, 200, StateJson(since("trace"), since("history"), since("errors"), param(req, "client")));
      });
  server.Route("POST", "/api/claim", Lane::Control,
               [this, reply, param](const httplib::Request& req, httplib::Response& res) {
                 const std::string client = param(req, "client");
                 if (client.empty() || client.size() > 64) return reply(res, 400, "{\"error\":\"no client id\"}");
                 std::lock_guard<std::mutex> lock(mutex_);
                 if (holder_.empty()) holder_ = client;
                 if (holder_ == client) holderSeenMs_ = Now();
                 reply(res, 200, std::string("{\"controls\":") + (holder_ == client ? "true" : "false") + "}");
               });
  server.Route("POST", "/api/heartbeat", Lane::Control,
               [this, reply, param](const httplib::Request& req, httplib::Response& res) {
                 std::lock_guard<std::mutex> lock(mutex_);
                 const bool controls = !holder_.empty() && param(req, "client") == holder_;
                 if (controls) holderSeenMs_ = Now();
                 reply(res, 200, std::string("{\"controls\":") + (controls ? "true" : "false") + "}");
               });
  // Sent by the page as it goes away (its tab closed, reloaded).
  server.Route(
      "POST", "/api/bye", Lane::Stop, [this, reply, param](const httplib::Request& req, httplib::Response& res) {
        bool was;
        {
          std::lock_guard<std::mutex> lock(mutex_);
          was = !holder_.empty() && param(req, "client") == holder_;
          if (was) holder_.clear();
        }
        if (was) std::fprintf(stderr, "brenikctl console: %s\n", StopAll("the controlling page closed", true).c_str());
        reply(res, 200, "{\"ok\":\"bye\"}");
      });
  // Any page with the token may stop everything, in control or not.
  // receivedMs (monotonic) lets a test split the latency into the page's
  // part and the line's.
  server.Route("POST", "/api/stopall", Lane::Stop, [this, reply](const httplib::Request&, httplib::Response& res) {
    const uint64_t received = Now();
    const std::string report = StopAll("STOP ALL", false);
    reply(res, 200, "{\"ok\":" + Quote(report) + ",\"receivedMs\":" + std::to_string(received) + "}");
  });

  server.Route("POST", "/api/search", Lane::Normal,
               [change, job, this](const httplib::Request& req, httplib::Response& res) {
                 change(req, res, [&] { return job("search", [this] { return Search(); }); });
               });
  server.Route(
      "POST", "/api/line", Lane::Normal, [change, field, this](const httplib::Request& req, httplib::Response& res) {
        change(req, res, [&] {
          // No -1 (no limit) here: one missing reply would hold the line, and a
          // STOP behind it, for ever.
          const LONG timeout =
              static_cast<LONG>(std::stol(field(req, "timeout", "time-out", Whole(0, 60000, "a time-out in ms"))));
          std::optional<LONG> rate;
          if (!req.get_param_value("rate").empty())
            rate = static_cast<LONG>(std::stol(field(req, "rate", "rate", Rate(false))));
          Check(gate_.Normal([&] { return net_->put_Timeout(timeout); }), "Timeout");
          std::string done = "time-out " + std::to_string(timeout) + " ms";
          if (rate) {
            Check(gate_.Normal([&] { return net_->put_BaudRate(*rate); }), "BaudRate");
            done += ", rate " + std::to_string(*rate);
          }
          LONG r = 0, t = 0;
          gate_.Normal([&] { return net_->get_BaudRate(&r); });
          gate_.Normal([&] { return net_->get_Timeout(&t); });
          std::lock_guard<std::mutex> lock(mutex_);
          rate_ = r;
          timeout_ = t;
          return done;
        });
      });
  server.Route("POST", "/api/scan", Lane::Normal,
               [change, job, this](const httplib::Request& req, httplib::Response& res) {
                 change(req, res, [&] {
                   return job("scan", [this] {
                     const std::string searched = Search();
                     return searched + "; " + ScanControllers();
                   });
                 });
               });
  server.Route("POST", "/api/controller", Lane::Normal,
               [change, job, field, this](const httplib::Request& req, httplib::Response& res) {
                 change(req, res, [&] {
                   const uint32_t address = static_cast<uint32_t>(
                       std::stoul(field(req, "address", "address", Whole(0, 254, "a controller address"))));
                   return job("read controller", [this, address] { return ReadController(address); });
                 });
               });
  server.Route(
      "POST", "/api/axis", Lane::Normal,
      [change, field, param, job, this](const httplib::Request& req, httplib::Response& res) {
        change(req, res, [&] {
          const uint32_t axis =
              static_cast<uint32_t>(std::stoul(field(req, "n", "axis", Whole(0, 254, "an axis number"))));
          if (std::find(opt_.axes.begin(), opt_.axes.end(), axis) == opt_.axes.end())
            throw std::invalid_argument("axis " + std::to_string(axis) + " is not one of the console's axes");
          const std::string op = param(req, "op");
          const std::string name = "axis " + std::to_string(axis) + " ";
          auto call = [&](auto&& f, const std::string& what) {
            Check(gate_.Normal([&] { return f(AxisObject(axis).get()); }), name + what);
          };
          auto whole32 = [&](const char* key, const std::string& label, const std::string& what) {
            return static_cast<LONG>(std::stol(field(req, key, label, Whole(INT32_MIN, INT32_MAX, what))));
          };
          if (op == "enable" || op == "disable") {
            call([&](TolAxis* a) { return a->put_Enable(op == "enable" ? 1 : 0); }, op);
            return name + op + "d";
          }
          if (op == "stop") {
            Check(gate_.Urgent([&] { return AxisObject(axis)->Stop(); }), name + "Stop");
            std::lock_guard<std::mutex> lock(mutex_);
            started_.erase(axis);
            return name + "stopped";
          }
          if (op == "jog") {
            const LONG velocity = static_cast<LONG>(std::stol(field(req, "velocity", "jog velocity", JogVelocity())));
            // hold: the page keeps its button down; letting go, leaving the page
            // or a lost heartbeat stops the axis.
            MarkMoving(axis);
            call([&](TolAxis* a) { return a->Jog(velocity); }, "Jog");
            return name + "jogging at " + std::to_string(velocity) + " (the drive takes " +
                   std::to_string(velocity / 1000) + " in thousands)";
          }
          if (op == "move" || op == "step") {
            const LONG target =
                op == "move" ? whole32("position", "move to", "a position") : whole32("distance", "step", "a distance");
            MarkMoving(axis);
            call([&](TolAxis* a) { return op == "move" ? a->MoveAbsolute(target, 0) : a->MoveRelative(target, 0); },
                 op == "move" ? "MoveAbsolute" : "MoveRelative");
            call([&](TolAxis* a) { return a->EnableDone(1); }, "EnableDone");
            call([&](TolAxis* a) { return a->Go(1); }, "Go");
            return name + (op == "move" ? "moving to " : "moving by ") + std::to_string(target);
          }
          if (op == "zero") {
            call([&](TolAxis* a) { return a->ResetEncoderPosition(); }, "ResetEncoderPosition");
            return name + "position set to 0 here";
          }
          if (op == "limits") {
            // Every value is checked before the first is sent.
            std::optional<float> v[3];
            const char* keys[3] = {"velocity", "acceleration", "jerk"};
            const LimitKind kinds[3] = {LimitKind::Velocity, LimitKind::Acceleration, LimitKind::Jerk};
            for (int k = 0; k < 3; ++k)
              if (!param(req, keys[k]).empty())
                v[k] = std::stof(field(req, keys[k], std::string("maximum ") + keys[k], MotionLimit(kinds[k])));
            std::string ns = param(req, "negative"), ps = param(req, "positive");
            if (!ns.empty()) field(req, "negative", "negative limit switch", LimitSwitch());
            if (!ps.empty()) field(req, "positive", "positive limit switch", LimitSwitch());
            if (v[0]) call([&](TolAxis* a) { return a->put_MaxVelocity(*v[0]); }, "MaxVelocity");
            if (v[1]) call([&](TolAxis* a) { return a->put_MaxAcceleration(*v[1]); }, "MaxAcceleration");
            if (v[2]) call([&](TolAxis* a) { return a->put_MaxJerk(*v[2]); }, "MaxJerk");
            for (const auto& [positive, s] : {std::pair<bool, std::string>{false, ns}, {true, ps}}) {
              if (s.empty()) continue;
              const LONG on = s == "off" ? 0 : 1;
              const ULONG input = on ? static_cast<ULONG>(std::stoul(s.substr(0, s.find(':')))) : 0;
              const LONG sense = on ? s.back() - '0' : 0;
              call(
                  [&](TolAxis* a) {
                    return positive ? a->PositiveLimitEnable(on, input, sense)
                                    : a->NegativeLimitEnable(on, input, sense);
                  },
                  positive ? "PositiveLimitEnable" : "NegativeLimitEnable");
              std::lock_guard<std::mutex> lock(mutex_);
              (positive ? axes_[axis].positiveSwitch : axes_[axis].negativeSwitch) = s;
            }
            ReadLimits(axis);
            return name + "limits set";
          }
          if (op == "readlimits") {
            ReadLimits(axis);
            return name + "limits read";
          }
          if (op == "home") {
            const LONG direction = static_cast<LONG>(std::stol(field(req, "direction", "home direction", Direction())));
            const LONG distance = static_cast<LONG>(
                std::stol(field(req, "distance", "home search distance", Whole(1, INT32_MAX, "a search distance"))));
            return job(name + "home",
                       [this, axis, direction, distance] { return HomeAxis(axis, direction, distance); });
          }
          throw std::invalid_argument("unknown axis operation " + Quote(op));
        });
      });
  // A path's arguments, each checked as a position; and what it would
  // command from where the table stands, bounded before it is computed.
  auto pathArgs = [field, param](const httplib::Request& req, std::string* shape) {
    *shape = param(req, "shape");
    static const std::map<std::string, std::vector<const char*>> names = {
        {"line", {"X", "Y"}},
        {"ellipse", {"left", "top", "right", "bottom"}},
        {"arc", {"left", "top", "right", "bottom", "start X", "sign of start Y", "end X", "sign of end Y"}},
        {"home", {"X direction", "X distance", "Y direction", "Y distance"}}};
    const auto it = names.find(*shape);
    if (it == names.end()) throw std::invalid_argument("a path is a line, an ellipse, an arc or home");
    std::vector<int32_t> a;
    for (size_t i = 0; i < it->second.size(); ++i) {
      const std::string key = "a" + std::to_string(i);
      const bool direction = *shape == "home" && i % 2 == 0;
      const std::string s = field(req, key.c_str(), it->second[i],
                                  direction          ? Direction()
                                  : *shape == "home" ? Whole(1, INT32_MAX, "a search distance")
                                                     : Whole(INT32_MIN, INT32_MAX, "a position"));
      a.push_back(static_cast<int32_t>(std::stol(s)));
    }
    return a;
  };
  server.Route("GET", "/api/xy/preview", Lane::Normal,
               [this, reply, pathArgs](const httplib::Request& req, httplib::Response& res) {
                 try {
                   std::string shape, error;
                   const std::vector<int32_t> a = pathArgs(req, &shape);
                   if (shape == "home")
                     throw std::invalid_argument("homing seeks the limits: it has no path to preview");
                   std::pair<int32_t, int32_t> from;
                   const Points points = Preview(shape, a, &from, &error);
                   if (!error.empty()) return reply(res, 400, "{\"error\":" + Quote(error) + "}");
                   reply(res, 200,
                         "{\"from\":[" + std::to_string(from.first) + "," + std::to_string(from.second) +
                             "],\"points\":" + PointsJson(points) + "}");
                 } catch (const std::exception& e) {
                   reply(res, 400, "{\"error\":" + Quote(e.what()) + "}");
                 }
               });
  server.Route("POST", "/api/xy/run", Lane::Normal,
               [change, job, pathArgs, this](const httplib::Request& req, httplib::Response& res) {
                 change(req, res, [&] {
                   std::string shape;
                   const std::vector<int32_t> a = pathArgs(req, &shape);
                   if (shape != "home") {
                     const size_t bound = PathBound(shape, a);
                     if (bound > kPointBudget) throw std::invalid_argument(BudgetRefusal(bound));
                   }
                   return job(shape == "home" ? "xy home" : shape, [this, shape, a] { return RunPath(shape, a); });
                 });
               });
  server.Route(
      "POST", "/api/datalog", Lane::Normal,
      [change, job, field, param, this](const httplib::Request& req, httplib::Response& res) {
        change(req, res, [&] {
          DataLogCapture cap;
          auto value = [&](const char* key, const char* label, const CLI::Validator& check, const char* fallback) {
            if (param(req, key).empty()) return std::stol(fallback);
            return std::stol(field(req, key, label, check));
          };
          cap.address = static_cast<uint32_t>(
              value("address", "data log controller", Whole(0, 254, "a controller address"), "1"));
          cap.axis = static_cast<uint32_t>(value("axis", "data log axis", Whole(0, 254, "an axis number"), "0"));
          const long samples = value("samples", "samples", DataLogSamples(), "200");
          const long time = value("time", "sample time", DataLogTime(), "-1");
          const std::string trigger = param(req, "trigger").empty() ? "now" : param(req, "trigger");
          if (trigger != "now" && trigger != "auto" && trigger != "none")
            throw std::invalid_argument("trigger: give now, auto or none");
          for (uint32_t ch = 0; ch < 3; ++ch) {
            const std::string key = "ch" + std::to_string(ch);
            const long signal =
                param(req, key.c_str()) == "-1"
                    ? -1
                    : value(key.c_str(), ("channel " + std::to_string(ch)).c_str(), DataLogSignal(), "-1");
            if (signal >= 0) cap.channels.push_back(ch), cap.signals.push_back(signal);
          }
          if (cap.channels.empty()) throw std::invalid_argument("data log: choose at least one channel");
          return job("data log",
                     [this, cap, samples, time, trigger] { return CaptureDataLog(cap, samples, time, trigger); });
        });
      });
  server.Route("GET", "/api/datalog", Lane::Normal, [this, reply](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!dataLog_) return reply(res, 404, "{\"error\":\"no data log captured yet\"}");
    std::vector<std::string> samples;
    for (const auto& s : dataLog_->samples) samples.push_back(Array(s));
    reply(res, 200,
          "{\"version\":" + std::to_string(dataLogVersion_) + ",\"address\":" + std::to_string(dataLog_->address) +
              ",\"axis\":" + std::to_string(dataLog_->axis) +
              ",\"sampleTime\":" + std::to_string(dataLog_->sampleTime) + ",\"channels\":" + Array(dataLog_->channels) +
              ",\"signals\":" + Array(dataLog_->signals) + ",\"samples\":" + Array(samples) + "}");
  });
  server.Route("GET", "/api/datalog.csv", Lane::Normal, [this](const httplib::Request&, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mutex_);
    if (!dataLog_) {
      res.status = 404;
      return res.set_content("no data log captured yet\n", "text/plain");
    }
    // The samples are counted, not timed: the sample time is a setting whose
    // unit the controller alone knows, so it is given as set.
    std::string csv = "sample index (sample time setting " + std::to_string(dataLog_->sampleTime) + ")";
    for (size_t k = 0; k < dataLog_->channels.size(); ++k)
      csv +=
          ",channel" + std::to_string(dataLog_->channels[k]) + " (signal " + std::to_string(dataLog_->signals[k]) + ")";
    csv += "\n";
    for (size_t i = 0; !dataLog_->samples.empty() && i < dataLog_->samples[0].size(); ++i) {
      csv += std::to_string(i);
      for (const auto& s : dataLog_->samples) csv += "," + std::to_string(s[i]);
      csv += "\n";
    }
    res.set_content(csv, "text/csv");
    res.set_header("Content-Disposition", "attachment; filename=\"datalog.csv\"");
  });
}

// ---- running ----------------------------------------------------------------------

int Console::Run() {
  // SIGINT and SIGTERM are taken by one thread, which ends the server; every
  // other thread (the server's included) is born with them blocked.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  const TraceTap::Listening traced = TraceTap::Listen([this](const std::string& line) { OnTrace(line); });
  bmc::SetFrameTap([this](const bmc::TappedFrame& frame) { OnFrame(frame); });
  OpenLine();

  HttpServer server;
  Routes(server);
  const int boundPort = server.Bind(opt_.listen, opt_.httpPort);
  if (boundPort <= 0) {
    std::fprintf(stderr, "brenikctl console: cannot listen on %s port %d\n", opt_.listen.c_str(), opt_.httpPort);
    return 1;
  }
  const std::string port = std::to_string(boundPort);
  const bool v6 = opt_.listen.find(':') != std::string::npos;
  const std::string here = (v6 ? "[" + opt_.listen + "]" : opt_.listen) + ":" + port;
  hosts_ = {"127.0.0.1:" + port, "localhost:" + port, "[::1]:" + port, here};
  for (const std::string& h : opt_.allowHosts) hosts_.insert(h + ":" + port);
  const std::string shown = opt_.listen == "0.0.0.0" || opt_.listen == "::" ? "127.0.0.1:" + port : here;

  if (opt_.listen != "127.0.0.1" && opt_.listen != "::1" && opt_.listen != "localhost")
    std::fprintf(stderr,
                 "brenikctl console: listening on %s, beyond this machine: anyone with the address and its "
                 "token can move the motors\n",
                 opt_.listen.c_str());
  std::printf("brenikctl console on %s (%s)%s\n", portName_.c_str(), portPath_.c_str(),
              where_.sim ? ", simulated" : "");
  if (line_.Simulated()) {
    std::printf("simulator frame log: %s\n", line_.LogPath().c_str());
    std::printf("simulator control line: %s\n", line_.ControlPath().c_str());
  }
  std::printf("open http://%s/?token=%s\n", shown.c_str(), token_.c_str());
  std::printf("Ctrl-C ends it (motions the page started are stopped first)\n");
  std::fflush(stdout);

  std::thread poller([this] { PollLoop(); });
  std::thread watcher([this] { WatchLoop(); });
  std::thread waiter([&server, signals] {
    int sig = 0;
    sigwait(&signals, &sig);
    server.Stop();
  });
  // The first search runs at once, so that the page opens on a live line.
  if (where_.rate == 0) {
    std::string refusal;
    StartJob(
        "search", [this] { return Search(); }, &refusal);
  }
  server.Run();

  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  StopAll("console ending", true);
  poller.join();
  watcher.join();
  if (job_.joinable()) job_.join();
  // The waiter still waits when the server ended some other way.
  pthread_kill(waiter.native_handle(), SIGTERM);
  waiter.join();
  std::printf("console ended\n");
  return 0;
}

class ConsoleCmd : public StandaloneCommand {
 public:
  void Add(CLI::App& app) override {
    app_ = app.add_subcommand("console", "a local web page: the line live, jog and move, data log, XY paths, trace");
    app_->add_option("--listen", o_.listen,
                     "the address to listen on (default 127.0.0.1, loopback only; the page moves motors)");
    app_->add_option("--http-port", o_.httpPort, "the port to listen on (default: any free one)")
        ->check(Whole(0, 65535, "a port"));
    app_->add_option("--allow-host", o_.allowHosts,
                     "another host name the page may be reached by (with --listen on another address)");
    app_->add_option("--axes", o_.axes, "the axes shown and polled (default 1 2 3 4)")
        ->check(Whole(0, 254, "an axis number"))
        ->expected(1, 16);
    app_->add_option("--controllers", o_.controllers, "the controller addresses a scan reads (default 1)")
        ->check(Whole(0, 254, "a controller address"))
        ->expected(1, 16);
    app_->add_option("--x-axis", o_.xAxis, "the XY table's X axis (default 1)")->check(Whole(0, 254, "an axis number"));
    app_->add_option("--y-axis", o_.yAxis, "the XY table's Y axis (default 2)")->check(Whole(0, 254, "an axis number"));
    app_->add_option("--poll-hz", o_.pollHz, "live polls a second at most (default 20)")
        ->check(Whole(1, 100, "a rate of polls"));
    app_->add_option("--heartbeat-ms", o_.heartbeatMs,
                     "a controlling page not heard of for this long is gone (default 600)")
        ->check(Whole(100, 10000, "a time in ms"));
  }
  bool Parsed() const override { return app_->parsed(); }

  // Serves the page until SIGINT or SIGTERM.
  int Run(Where& where, const std::vector<std::string>&) override {
    if (!where.sim && where.port.empty() && where.device.empty())
      throw BadArgument("say where the controller is: --sim, --port COMn or --device PATH");
    if (o_.xAxis == o_.yAxis) throw BadArgument("console: X and Y must be different axes");
    Options o = o_;
    for (uint32_t n : {o.xAxis, o.yAxis})
      if (std::find(o.axes.begin(), o.axes.end(), n) == o.axes.end()) o.axes.push_back(n);
    Console console(o, where);
    return console.Run();
  }

 private:
  CLI::App* app_ = nullptr;
  Options o_;
};

}  // namespace

std::unique_ptr<StandaloneCommand> MakeConsoleCommand() { return std::make_unique<ConsoleCmd>(); }

}  // namespace brenikctl
