/*
 * Plays the device at the far end of the serial line: it takes request frames, keeps the state of
 * each bus address and returns the reply bytes along with any delay or hang-up. AnswerFrames cuts
 * received bytes into frames for HandleFrame, which logs the request, checks it, gets the reply
 * from Answer and then applies at most one fault. CutIntoPieces works out how a reply is split and
 * timed. One mutex guards the model's state; HandleFrame holds it while Answer and the handlers
 * run, so those must not call methods that lock it again.
 */
#include "sim/controller_model.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <utility>

#include "transport/frame.h"
#include "protocol/protocol.h"

namespace bmc::sim {
namespace {

struct FaultNameEntry {
  FaultKind kind;
  const char* name;
};
// Serves both ways, for ParseFault and FaultName. A kind missing here can't be parsed and is
// printed as "none".
constexpr FaultNameEntry kFaultNames[] = {
    {FaultKind::None, "none"},       {FaultKind::NoReply, "noreply"},   {FaultKind::Short, "short"},
    {FaultKind::Long, "long"},       {FaultKind::BadCheck, "badcheck"}, {FaultKind::Late, "late"},
    {FaultKind::Garbage, "garbage"}, {FaultKind::HangUp, "hangup"},
};

}  // namespace

// Only late takes a number: "late" means 1000 ms and "late:250" means 250 ms, while "late:" and
// "short:5" are refused.
std::optional<Fault> ParseFault(const std::string& text) {
  std::string name = text;
  std::optional<uint32_t> ms;
  const size_t colon = text.find(':');
  if (colon != std::string::npos) {
    name = text.substr(0, colon);
    const std::string num = text.substr(colon + 1);
    // Digits only: strtoul would take "-5" as a huge delay.
    if (num.empty() || num.size() > 9 || num.find_first_not_of("0123456789") != std::string::npos) return std::nullopt;
    // At most nine digits get here, so the value is no more than 999999999; it fits 32 bits and
    // stoul can't throw.
    ms = static_cast<uint32_t>(std::stoul(num));
  }
  for (const auto& e : kFaultNames) {
    if (name == e.name) {
      if (ms && e.kind != FaultKind::Late) return std::nullopt;
      Fault f{e.kind, 0};
      if (e.kind == FaultKind::Late) f.lateMs = ms.value_or(1000);
      return f;
    }
  }
  return std::nullopt;
}

std::string FaultName(const Fault& fault) {
  for (const auto& e : kFaultNames) {
    if (e.kind == fault.kind) {
      if (fault.kind == FaultKind::Late) return std::string(e.name) + ":" + std::to_string(fault.lateMs);
      return e.name;
    }
  }
  return "none";
}

// Writes time, direction, rate and bytes, as in "1500 rx 9600 01 0A". The direction is seen from
// the device: rx is a request, tx is what the device sent.
std::string FormatLogEntry(const LogEntry& entry) {
  std::string s = std::to_string(entry.timeMs);
  s += entry.dir == LogEntry::Dir::ToDevice ? " rx " : " tx ";
  s += std::to_string(entry.lineRate);
  // Exactly enough for a blank, two digits and the terminator.
  char hex[4];
  for (uint8_t b : entry.bytes) {
    std::snprintf(hex, sizeof hex, " %02X", b);
    s += hex;
  }
  return s;
}

// Reads back what FormatLogEntry writes. A line without bytes is still a valid entry, but one bad
// byte refuses the whole line.
std::optional<LogEntry> ParseLogEntry(const std::string& line) {
  std::istringstream in(line);
  LogEntry e;
  std::string dir;
  long long t = 0, rate = 0;
  if (!(in >> t >> dir >> rate)) return std::nullopt;
  if (dir == "rx") {
    e.dir = LogEntry::Dir::ToDevice;
  } else if (dir == "tx") {
    e.dir = LogEntry::Dir::FromDevice;
  } else {
    return std::nullopt;
  }
  e.timeMs = static_cast<uint32_t>(t);
  e.lineRate = static_cast<int32_t>(rate);
  std::string byte;
  while (in >> byte) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(byte.c_str(), &end, 16);
    if (*end != '\0' || v > 0xFF) return std::nullopt;
    e.bytes.push_back(static_cast<uint8_t>(v));
  }
  return e;
}

ControllerModel::ControllerModel(Clock& clock) : clock_(clock) { InstallBuiltinHandlers(); }

void ControllerModel::InstallBuiltinHandlers() {
  handlers_.clear();
  // The axis handlers go in first because InstallControllerHandlers wraps the parameter read
  // already in the table.
  InstallAxisHandlers(handlers_);
  InstallControllerHandlers(handlers_);
  // Echo: word 0 comes back, both parameter words are 0.
  handlers_[protocol::cmd::kEcho] = [](ControllerModel&, const Request& r) -> std::optional<Reply> {
    return Reply{r.word0, 0, 0};
  };
  // Rate command: answered at the present rate; the exact words of the rate
  // search move the device to 115200 afterwards. Other words (a host's own
  // rate codes) are answered and change nothing.
  handlers_[protocol::cmd::kRateSwitch] = [](ControllerModel& m, const Request& r) -> std::optional<Reply> {
    if (r.p1 == protocol::kRateSwitchWord1 && r.p2 == protocol::kRateSwitchWord2)
      m.SwitchRateAfterReplyLocked(kFastRate);
    return Reply{r.word0, r.p1, r.p2};
  };
}

void ControllerModel::AppendLog(LogEntry entry) {
  // The sink sees the entry before it is moved into the log. It runs with the mutex held, so it
  // must not call a model method that locks.
  if (sink_) sink_(entry);
  log_.push_back(std::move(entry));
  logGrew_.notify_all();
}

std::optional<Reply> ControllerModel::Answer(const Request& req) {
  // A fixed reply for this address wins over one for all addresses (-1), and both win over the
  // handler. The handler is then not run, so its effect is lost too: with a fixed reply to the
  // rate command the device keeps its rate.
  auto fixed = replies_.find({req.address, req.cmd});
  if (fixed == replies_.end()) fixed = replies_.find({-1, req.cmd});
  if (fixed != replies_.end()) return fixed->second;
  auto h = handlers_.find(req.cmd);
  if (h != handlers_.end()) return h->second(*this, req);
  // An unknown command answers with its own words, so a host always gets a
  // valid, predictable reply.
  return Reply{req.word0, req.p1, req.p2};
}

Output ControllerModel::HandleFrame(const uint8_t* frame, int32_t lineRate) {
  std::lock_guard<std::mutex> hold(mu_);
  // Logged before any check, so requests at the wrong rate or with bad check bytes appear in the
  // log as well.
  AppendLog(
      LogEntry{clock_.Ticks(), LogEntry::Dir::ToDevice, lineRate, std::vector<uint8_t>(frame, frame + frame::kSize)});
  Output out;
  out.delivery = delivery_;
  // A responder takes over completely: the rate check, handlers, faults and fault statistics are
  // skipped. It runs with the mutex held.
  if (responder_) {
    out.bytes = responder_(frame);
    if (!out.bytes.empty()) {
      ++answered_;
      AppendLog(LogEntry{clock_.Ticks(), LogEntry::Dir::FromDevice, lineRate, out.bytes});
    }
    return out;
  }
  // At another rate the device sees only noise; a corrupt request likewise
  // goes unanswered.
  if (lineRate != presentRate_ || !frame::CheckBytesValid(frame)) return out;

  const frame::Words w = frame::GetWords(frame);
  const Request req{frame[0], frame[1], w.w0, w.p1, w.p2};

  // Cleared so that only a switch asked for by this request can take effect below.
  pendingRate_.reset();
  const std::optional<Reply> reply = Answer(req);
  // The reply still belongs to the old rate, so that is kept for the log. The new rate counts from
  // the next frame on, even if a fault then drops the reply.
  const int32_t answerRate = presentRate_;
  if (pendingRate_) presentRate_ = *std::exchange(pendingRate_, std::nullopt);
  if (!reply) return out;

  Fault fault;
  // The first rule that applies decides alone: address, once, always, then random. A frame caught
  // by an address fault neither uses up the once fault nor counts towards its skip.
  auto af = addressFaults_.find(req.address);
  if (af != addressFaults_.end()) {
    fault = af->second;
  } else if (onceFault_ && onceSkip_ > 0) {
    // A skipped frame gets no fault at all, not even the always fault. With a skip of 2, two
    // frames pass and the third takes the once fault.
    --onceSkip_;
  } else if (onceFault_) {
    fault = *std::exchange(onceFault_, std::nullopt);
  } else if (alwaysFault_) {
    fault = *alwaysFault_;
  } else if (randomRate_ > 0 && !randomKinds_.empty() &&
             std::uniform_real_distribution<double>(0.0, 1.0)(random_) < randomRate_) {
    fault = randomKinds_[std::uniform_int_distribution<size_t>(0, randomKinds_.size() - 1)(random_)];
  }
  // Counts frames that had a reply before the fault, so noreply and hangup are included; answered_
  // below counts only those that still have bytes to send.
  ++stats_.frames;
  ++stats_.byKind[static_cast<size_t>(fault.kind)];

  const frame::Bytes bytes = frame::Encode(frame::Words{reply->msg, reply->p1, reply->p2});
  out.bytes.assign(bytes.begin(), bytes.end());
  switch (fault.kind) {
    case FaultKind::None: break;
    case FaultKind::NoReply: out.bytes.clear(); break;
    case FaultKind::Short: out.bytes.resize(7); break;
    // The reply stays whole and its first four bytes follow it again.
    case FaultKind::Long: out.bytes.insert(out.bytes.end(), bytes.begin(), bytes.begin() + 4); break;
    // XOR changes the byte whatever its value; storing a constant could happen to match it.
    case FaultKind::BadCheck: out.bytes[7] ^= 0x01; break;
    case FaultKind::Late: out.delayMs = fault.lateMs; break;
    case FaultKind::Garbage: out.bytes.insert(out.bytes.begin(), {0xA5, 0x5A, 0xC3}); break;
    case FaultKind::HangUp:
      out.bytes.clear();
      out.hangUp = true;
      break;
  }
  if (!out.bytes.empty()) {
    ++answered_;
    // The entry is added now but carries the time the late reply is due, so times in the log need
    // not rise from entry to entry.
    AppendLog(LogEntry{clock_.Ticks() + out.delayMs, LogEntry::Dir::FromDevice, answerRate, out.bytes});
  }
  return out;
}

void ControllerModel::LogUnsolicited(const std::vector<uint8_t>& bytes, int32_t lineRate) {
  std::lock_guard<std::mutex> hold(mu_);
  AppendLog(LogEntry{clock_.Ticks(), LogEntry::Dir::FromDevice, lineRate, bytes});
}

int32_t ControllerModel::PresentRate() {
  std::lock_guard<std::mutex> hold(mu_);
  return presentRate_;
}

void ControllerModel::SetPresentRate(int32_t rate) {
  std::lock_guard<std::mutex> hold(mu_);
  presentRate_ = rate;
}

void ControllerModel::SetReply(int address, uint8_t cmd, Reply reply) {
  std::lock_guard<std::mutex> hold(mu_);
  // Any negative address becomes -1, the one key Answer tries for all addresses.
  replies_[{address < 0 ? -1 : address, cmd}] = reply;
}

void ControllerModel::ClearReplies() {
  std::lock_guard<std::mutex> hold(mu_);
  replies_.clear();
}

void ControllerModel::SetHandler(uint8_t cmd, Handler handler) {
  std::lock_guard<std::mutex> hold(mu_);
  handlers_[cmd] = std::move(handler);
}

void ControllerModel::SetFaultOnce(Fault fault, unsigned skip) {
  std::lock_guard<std::mutex> hold(mu_);
  // A None fault is stored like the others here and uses up one frame without harm, whereas the
  // always and address forms treat None as removal.
  onceFault_ = fault;
  onceSkip_ = skip;
}

void ControllerModel::SetFaultAlways(Fault fault) {
  std::lock_guard<std::mutex> hold(mu_);
  if (fault.kind == FaultKind::None) {
    alwaysFault_.reset();
  } else {
    alwaysFault_ = fault;
  }
}

void ControllerModel::SetAddressFault(uint8_t address, Fault fault) {
  std::lock_guard<std::mutex> hold(mu_);
  if (fault.kind == FaultKind::None) {
    addressFaults_.erase(address);
  } else {
    addressFaults_[address] = fault;
  }
}

void ControllerModel::SetRandomFaults(double rate, uint32_t seed, std::vector<Fault> kinds) {
  std::lock_guard<std::mutex> hold(mu_);
  randomRate_ = rate;
  randomKinds_.clear();
  // None is left out so that each hit is a real fault. If nothing remains, HandleFrame treats
  // random faults as off.
  for (const Fault& f : kinds)
    if (f.kind != FaultKind::None) randomKinds_.push_back(f);
  // Reseeding restarts the sequence, so the same settings and the same run of frames give the same
  // faults again.
  random_.seed(seed);
}

// The statistics stay; Reset clears those.
void ControllerModel::ClearFaults() {
  std::lock_guard<std::mutex> hold(mu_);
  onceFault_.reset();
  alwaysFault_.reset();
  addressFaults_.clear();
  randomRate_ = 0;
  randomKinds_.clear();
}

FaultStats ControllerModel::Stats() {
  std::lock_guard<std::mutex> hold(mu_);
  return stats_;
}

uint64_t FaultStats::Total() const {
  uint64_t total = 0;
  for (size_t k = 1; k < kFaultKinds; ++k) total += byKind[k];
  return total;
}

std::vector<LogEntry> ControllerModel::Log() {
  std::lock_guard<std::mutex> hold(mu_);
  return log_;
}

size_t ControllerModel::LogSize() {
  std::lock_guard<std::mutex> hold(mu_);
  return log_.size();
}

void ControllerModel::ClearLog() {
  std::lock_guard<std::mutex> hold(mu_);
  log_.clear();
}

// Returns true at once if the log is already long enough and false if the deadline passes first.
// The wait releases the mutex, so frames can be logged meanwhile. The count is the length of the
// whole log, not the number of new entries.
bool ControllerModel::WaitForLog(size_t count, uint32_t deadlineMs) {
  std::unique_lock<std::mutex> hold(mu_);
  return logGrew_.wait_for(hold, std::chrono::milliseconds(deadlineMs), [&] { return log_.size() >= count; });
}

void ControllerModel::SetLogSink(std::function<void(const LogEntry&)> sink) {
  std::lock_guard<std::mutex> hold(mu_);
  sink_ = std::move(sink);
}

// Puts the device back to its start state but keeps the log sink and the responder. Handlers added
// with SetHandler are dropped when the built-in table is rebuilt.
void ControllerModel::Reset() {
  std::lock_guard<std::mutex> hold(mu_);
  presentRate_ = kStartRate;
  pendingRate_.reset();
  replies_.clear();
  onceFault_.reset();
  alwaysFault_.reset();
  addressFaults_.clear();
  randomRate_ = 0;
  randomKinds_.clear();
  stats_ = FaultStats{};
  log_.clear();
  answered_ = 0;
  axes_.clear();
  movePolls_ = 3;
  moveMs_ = 0;
  delivery_ = Delivery{};
  InstallBuiltinHandlers();
}

void ControllerModel::SetDelivery(Delivery delivery) {
  std::lock_guard<std::mutex> hold(mu_);
  delivery.pieces = std::clamp<uint32_t>(delivery.pieces, 1, Delivery::kMaxPieces);
  delivery_ = delivery;
}

Delivery ControllerModel::GetDelivery() {
  std::lock_guard<std::mutex> hold(mu_);
  return delivery_;
}

void ControllerModel::SetResponder(Responder responder) {
  std::lock_guard<std::mutex> hold(mu_);
  responder_ = std::move(responder);
}

// Times are counted from when the reply is ready, not from the piece before: with latency 100 and
// gap 50, three pieces go at 100, 150 and 200.
std::vector<Piece> CutIntoPieces(const std::vector<uint8_t>& bytes, const Delivery& delivery) {
  std::vector<Piece> pieces;
  // No more pieces than bytes, so none is empty, except that an empty reply gives one empty piece.
  // At least 1 also keeps the division below from dividing by zero.
  const size_t n = std::min<size_t>(std::max<uint32_t>(delivery.pieces, 1), std::max<size_t>(bytes.size(), 1));
  size_t at = 0;
  uint64_t afterUs = delivery.latencyUs;
  for (size_t i = 0; i < n; ++i) {
    // Shares what is left among the pieces still to come, so the last one takes the rest: 8 bytes
    // in 3 pieces become 2, 3 and 3.
    const size_t len = (bytes.size() - at) / (n - i);
    if (i > 0) afterUs += delivery.gapUs;
    pieces.push_back(Piece{std::vector<uint8_t>(bytes.begin() + at, bytes.begin() + at + len), afterUs});
    at += len;
  }
  return pieces;
}

// Returns a copy taken under the lock. Asking for an address not seen before creates its state.
AxisState ControllerModel::Axis(uint8_t address) {
  std::lock_guard<std::mutex> hold(mu_);
  return axes_[address];
}

void ControllerModel::SetParameter(uint8_t address, uint16_t number, uint16_t value) {
  std::lock_guard<std::mutex> hold(mu_);
  axes_[address].parameters[number] = value;
}

void ControllerModel::SetRegister(uint8_t address, uint16_t number, uint16_t value) {
  std::lock_guard<std::mutex> hold(mu_);
  axes_[address].registers[number] = value;
}

void ControllerModel::SetInputs(uint8_t address, uint16_t inputs) {
  std::lock_guard<std::mutex> hold(mu_);
  axes_[address].inputs = inputs;
}

// The change runs under the mutex, so it must not call a model method that locks.
void ControllerModel::Modify(uint8_t address, const std::function<void(AxisState&)>& change) {
  std::lock_guard<std::mutex> hold(mu_);
  change(axes_[address]);
}

void ControllerModel::SetMoveDuration(uint32_t polls, uint32_t ms) {
  std::lock_guard<std::mutex> hold(mu_);
  movePolls_ = polls;
  moveMs_ = ms;
}

// Pairs stops by position in the two lists and drops the surplus: x stops 10, 20, 30 and y stops
// 5, 6 give (10, 5) and (20, 6).
std::vector<std::pair<int32_t, int32_t>> ControllerModel::VisitedPoints(uint8_t xAddress, uint8_t yAddress) {
  std::lock_guard<std::mutex> hold(mu_);
  const std::vector<int32_t>& xs = axes_[xAddress].stops;
  const std::vector<int32_t>& ys = axes_[yAddress].stops;
  std::vector<std::pair<int32_t, int32_t>> points;
  for (size_t i = 0; i < xs.size() && i < ys.size(); ++i) points.emplace_back(xs[i], ys[i]);
  return points;
}

void ControllerModel::ClearStops() {
  std::lock_guard<std::mutex> hold(mu_);
  // Cleared for every axis together, so that the lists of any two axes pair up from the start
  // again.
  for (auto& entry : axes_) entry.second.stops.clear();
}

uint64_t ControllerModel::Answered() {
  std::lock_guard<std::mutex> hold(mu_);
  return answered_;
}

// Answers the whole frames in pending and leaves an incomplete one there for the next call. Output
// is delivered after HandleFrame has released the model's lock.
void AnswerFrames(ControllerModel& model, std::vector<uint8_t>& pending, int32_t lineRate,
                  const std::function<void(const Output&)>& deliver) {
  size_t used = 0;
  while (pending.size() - used >= frame::kSize) {
    const Output out = model.HandleFrame(pending.data() + used, lineRate);
    used += frame::kSize;
    deliver(out);
    if (out.hangUp) {
      // After a hang-up the rest of the input is thrown away, including whole frames not yet
      // handled.
      used = pending.size();
      break;
    }
  }
  pending.erase(pending.begin(), pending.begin() + static_cast<std::ptrdiff_t>(used));
}

}  // namespace bmc::sim
