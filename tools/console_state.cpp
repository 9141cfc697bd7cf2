// What the console knows of the line, and how it keeps knowing it: the live
// poll, the library's trace and the frames on the wire, the failures
// counted, and the state the page reads, as one JSON document.
#include <algorithm>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <iterator>

#include "console.h"
#include "path_axis.h"
#include "protocol/protocol.h"

namespace brenikctl {
namespace console {

namespace {

using Clock = std::chrono::steady_clock;

// A float as the page has always been given it: printf's digits (a whole
// number without a fraction), or null when it is not finite.
Json Printed(double v, const char* format) {
  if (!std::isfinite(v)) return nullptr;
  char buf[64];
  std::snprintf(buf, sizeof buf, format, v);
  if (std::strpbrk(buf, ".eE") == nullptr) return std::strtoll(buf, nullptr, 10);
  return std::strtod(buf, nullptr);
}

// Time on the console's clock, from its start; -1 for never.
int64_t Since(uint64_t ms, uint64_t startMs) { return ms ? static_cast<int64_t>(ms - startMs) : -1; }

}  // namespace

Json PointsJson(const Points& points) {
  Json out = Json::array();
  for (const auto& [x, y] : points) out.push_back(Json::array({x, y}));
  return out;
}

// ---- trace ------------------------------------------------------------------------

// Lock held by the caller.
void Console::AddTrace(uint64_t timeMs, const char* kind, std::string text) {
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

// Lock held by the caller.
void Console::NoteFailure(const std::string& text) {
  ++failures_;
  if (text.find("no reply") != std::string::npos || text.find(" of 8 bytes") != std::string::npos) ++timeouts_;
  errors_.push_back(ErrorEntry{Now(), text});
  ++errorSeq_;
  while (errors_.size() > 500) errors_.pop_front();
}

// ---- polling ----------------------------------------------------------------------

// One axis's reads. A failure is told at once, not at the end of the cycle:
// on a silent line every axis of a cycle waits out its time-out.
void Console::PollAxis(AxisView& v, bool pathOnly, bool full, size_t polled) {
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
    std::lock_guard<std::mutex> lock(mutex_);
    NoteFailure(v.error);
    ++lineFailedInRow_;
    lineSilentAfter_ = static_cast<uint32_t>(std::min<size_t>(2, polled));
    AxisView& shown = axes_[v.number];
    shown.error = v.error;
    shown.failedInRow = v.failedInRow;
  }
}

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
    PollAxis(v, pathOnly, full, list.size());
    read.push_back(v);
  }
  KeepPoll(read);
}

// The cycle's reads into the state, the history and the path's track.
void Console::KeepPoll(const std::vector<AxisView>& read) {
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
    const auto start = Clock::now();
    bool open, path;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (quit_) return;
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

// ---- the state the page reads -------------------------------------------------------
// Built under the lock, and written out by the reply after it: a STOP ALL
// that finds the lock taken does not wait for it, but the poll does.

Json Console::StateJson(uint64_t traceSince, uint64_t historySince, uint64_t errorsSince, const std::string& client) {
  Json j;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    const bool youControl = !client.empty() && client == holder_;
    j = Json::object();
    j["now"] = Now() - startMs_;
    j["line"] = LineJson();
    j["control"] = Json{{"held", !holder_.empty()}, {"you", youControl}};
    j["job"] = Json{{"name", jobName_},
                    {"running", jobRunning_},
                    {"result", jobResult_},
                    {"error", jobError_},
                    {"progress", jobProgress_}};
    j["message"] = message_;
    j["lastStop"] = lastStopReport_;
    j["firstPositionMs"] = firstPositionMs_ ? firstPositionMs_ - startMs_ : 0;
    j["axes"] = AxesJson();
    j["history"] = HistoryJson(historySince);
    j["controllers"] = ControllersJson();
    j["xy"] = XyJson();
    j["steps"] = Json::array({xStep_, yStep_});
    j["pointBudget"] = kPointBudget;
    j["dataLogVersion"] = dataLogVersion_;
    j["errors"] = ErrorsJson(errorsSince);
    j["trace"] = TraceJson(traceSince);
  }
  return j;
}

// The line answers when its last exchange did; silent for how long since it
// last answered.
Json Console::LineJson() const {
  const uint64_t now = Now();
  const bool answering = lineFailedInRow_ < lineSilentAfter_;
  return Json{
      {"open", lineOpen_},
      {"port", portName_},
      {"device", portPath_},
      {"rate", rate_},
      {"timeout", timeout_},
      {"sim", where_.sim},
      {"rates", std::vector<int32_t>(std::begin(bmc::protocol::kLineRates), std::end(bmc::protocol::kLineRates))},
      {"search", searchStates_},
      {"pollHz", Printed(pollHz_, "%g")},
      {"pollShare", Printed(pollShare_, "%g")},
      {"answering", answering},
      {"failures", failures_},
      {"timeouts", timeouts_},
      {"silentMs", answering || !lastAnswerMs_ ? 0 : now - lastAnswerMs_},
      {"answeredMs", Since(lastAnswerMs_, startMs_)}};
}

Json Console::AxesJson() const {
  Json out = Json::array();
  for (const auto& [n, a] : axes_) {
    const Json limits = a.limitsRead ? Json{{"velocity", Printed(a.maxVelocity, "%.9g")},
                                            {"acceleration", Printed(a.maxAcceleration, "%.9g")},
                                            {"jerk", Printed(a.maxJerk, "%.9g")}}
                                     : Json(nullptr);
    out.push_back(Json{{"n", n},
                       {"read", a.read},
                       {"error", a.error},
                       {"position", a.position},
                       {"setpoint", a.setpoint},
                       {"done", a.done},
                       {"enabled", a.enabled},
                       {"negative", a.negative},
                       {"positive", a.positive},
                       {"index", a.index},
                       {"velocity", a.velocity},
                       {"velocitySet", a.velocitySet},
                       {"current", a.current},
                       {"currentSet", a.currentSet},
                       {"failedInRow", a.failedInRow},
                       {"answeredMs", Since(a.answeredMs, startMs_)},
                       {"limits", limits},
                       {"negativeSwitch", a.negativeSwitch},
                       {"positiveSwitch", a.positiveSwitch},
                       {"started", started_.count(n) > 0}});
  }
  return out;
}

Json Console::HistoryJson(uint64_t since) const {
  Json samples = Json::array();
  const uint64_t oldest = historySeq_ - history_.size();
  for (size_t i = since > oldest ? since - oldest : 0; i < history_.size(); ++i) {
    Json sample = Json::array({history_[i].first - startMs_});
    for (LONG p : history_[i].second) sample.push_back(p);
    samples.push_back(std::move(sample));
  }
  return Json{{"seq", historySeq_}, {"axes", opt_.axes}, {"samples", std::move(samples)}};
}

Json Console::ControllersJson() const {
  Json out = Json::array();
  for (const auto& [address, c] : controllers_) {
    Json analog = Json::array();
    for (float a : c.analogIn) analog.push_back(Printed(a, "%f"));
    out.push_back(Json{{"address", address},
                       {"found", c.found},
                       {"error", c.error},
                       {"serial", c.serial},
                       {"version", c.version},
                       {"date", c.date},
                       {"faults", static_cast<ULONG>(c.faults)},
                       {"faultTexts", c.faultTexts},
                       {"digitalIn", c.digitalIn},
                       {"digitalOut", c.digitalOut},
                       {"differentialIn", c.differentialIn},
                       {"analogIn", std::move(analog)}});
  }
  return out;
}

// While the path runs, the targets noted so far.
Json Console::XyJson() const {
  const Points commanded = xyRunning_ ? PathPoints(xyShape_, xyTrack_.front(), *xyAxes_[0], *xyAxes_[1]) : xyCommanded_;
  return Json{{"x", opt_.xAxis},
              {"y", opt_.yAxis},
              {"shape", xyShape_},
              {"running", xyRunning_},
              {"commanded", PointsJson(commanded)},
              {"track", PointsJson(xyTrack_)}};
}

Json Console::ErrorsJson(uint64_t since) const {
  Json entries = Json::array();
  const uint64_t oldest = errorSeq_ - errors_.size();
  for (size_t i = since > oldest ? since - oldest : 0; i < errors_.size(); ++i)
    entries.push_back(Json::array({static_cast<int64_t>(errors_[i].timeMs - startMs_), errors_[i].text}));
  return Json{{"seq", errorSeq_}, {"entries", std::move(entries)}};
}

// At most the newest 500 a reply: a page that fell behind skips ahead.
Json Console::TraceJson(uint64_t since) const {
  size_t from = 0;
  while (from < trace_.size() && trace_[from].seq <= since) ++from;
  if (trace_.size() - from > 500) from = trace_.size() - 500;
  Json entries = Json::array();
  for (size_t i = from; i < trace_.size(); ++i) {
    const TraceEntry& e = trace_[i];
    entries.push_back(Json::array({e.seq, static_cast<int64_t>(e.timeMs - startMs_), e.kind, e.text}));
  }
  return Json{{"seq", traceSeq_}, {"entries", std::move(entries)}};
}

}  // namespace console
}  // namespace brenikctl
