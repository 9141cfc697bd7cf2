// brenikctl mqtt: a bridge between one line and an MQTT broker, for the
// dashboards, historians and SCADA of a plant. It publishes each axis's state
// as retained JSON (and, with --sparkplug, as a Sparkplug B edge node) and
// takes commands only when --allow-commands says so.
//
// The line keeps its own rules whoever asks: every exchange goes through one
// gate, the poll takes at most half of the line's time, a Stop goes ahead of
// any poll still waiting, and every value is judged by the same checks as on
// the command line before anything is sent. The bridge authenticates no one:
// the broker does, and decides who may publish to the command topics.
#include <BrenikMotionCtrl.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <deque>
#include <fstream>
#include <set>
#include <sstream>

#include "ctl.h"
#include "ctl_line.h"
#include "ctl_pace.h"
#include "mqtt_bridge.h"

namespace brenikctl {
namespace {

using Clock = std::chrono::steady_clock;
using json = nlohmann::json;

// A topic level given on the command line: MQTT's wildcards and separator
// would make it another topic, or a filter.
std::string TopicLevelProblem(const std::string& s) {
  if (s.empty()) return "is empty";
  if (s.find_first_of("/+#") != std::string::npos || s.find('\0') != std::string::npos)
    return "'" + s + "' holds a '/', '+' or '#', which MQTT reads as topic structure";
  return "";
}

struct Options {
  BrokerOptions broker;
  std::string passwordFile;
  std::string lineName;  // default: the port's name
  std::vector<uint32_t> axes;
  uint32_t scanTo = 8;
  bool allowCommands = false;
  std::string group, node;
  int pollHz = 20;
};

constexpr const char* kOps = "move, move_relative, jog, stop, enable, disable";

class Bridge {
 public:
  Bridge(Options o, const Where& w) : opt_(std::move(o)), where_(w) {
    root_ = "brenik/" + opt_.lineName;
  }
  ~Bridge() {
    axisObjects_.clear();
    controllerObjects_.clear();
    line_.reset();
  }
  int Run();

 private:
  // -- the line
  bool OpenLine();
  void FindAxes();
  void PollLoop();
  bool PollOnce(size_t cycle);
  std::vector<uint32_t> Addresses() const;
  void StartSparkplug();
  void Birth();
  using SparkplugMessages = std::vector<Publication> (SparkplugNode::*)(const LineState&,
                                                                       const std::map<uint32_t, AxisState>&);
  void SendSparkplug(SparkplugMessages make);
  void SetLine(bool alive, const std::string& reason);
  TolAxis* AxisObject(uint32_t address);
  TolvaController* ControllerObject(uint32_t address);

  // -- commands
  void OnJson(const std::string& topic, const std::string& payload);
  void OnSparkplug(const std::string& topic, const std::string& payload);
  using Reply = std::function<void(bool ok, const std::string& text)>;
  void Submit(Order order, Reply reply);
  std::string Refusal(const Order& order) const;
  std::string Execute(const Order& order, uint64_t stopsBefore);
  std::string StopAll(const std::vector<uint32_t>& axes);
  void WorkLoop(bool urgent);

  // -- out
  void PublishJson(bool all);
  void PublishSparkplug();
  std::string StateJson(const AxisState& a) const;
  std::string LineJson() const;

  Options opt_;
  Where where_;
  std::string root_;
  bool haveControllers_ = true;

  std::unique_ptr<Line> line_;  // made by the poll; the workers use it once lineOpen_ says so
  std::atomic<bool> lineOpen_{false};
  std::map<uint32_t, bmc::Ref<TolAxis>> axisObjects_;
  std::map<uint32_t, bmc::Ref<TolvaController>> controllerObjects_;
  LineGate gate_;

  std::unique_ptr<BrokerLink> json_, spark_;
  std::unique_ptr<SparkplugNode> node_;

  // Shared between the poll, the workers and the broker's callbacks.
  mutable std::mutex mutex_;
  std::condition_variable wake_;
  bool quit_ = false;
  std::vector<uint32_t> addresses_;  // the axes bridged, once known
  std::map<uint32_t, AxisState> axes_;
  LineState lineState_;
  std::map<std::string, std::string> published_;  // topic -> the payload last handed to the broker
  std::set<uint32_t> started_;                    // axes the commands set moving
  struct Work {
    Order order;
    Reply reply;
    uint64_t stopsBefore = 0;  // the Stops for its axis asked for before it
  };
  std::deque<Work> normal_, urgent_;
  // Stops asked for so far, per axis (every axis's counts a Stop of all):
  // a command asked for before a Stop must not reach the line after it.
  std::map<uint32_t, uint64_t> stopsAsked_;
  uint64_t allStopsAsked_ = 0;
  uint64_t StopsAskedFor(uint32_t n) const { return allStopsAsked_ + (stopsAsked_.count(n) ? stopsAsked_.at(n) : 0); }
};

// ---- the line -------------------------------------------------------------------

bool Bridge::OpenLine() {
  try {
    auto line = std::make_unique<Line>();
    line->Open(where_, false);
    LONG rate = 0;
    line->net->get_BaudRate(&rate);
    line_ = std::move(line);
    lineOpen_ = true;
    if (line_->Simulated()) std::printf("simulator frame log: %s\n", line_->LogPath().c_str());
    std::fflush(stdout);
    std::lock_guard<std::mutex> lock(mutex_);
    lineState_.rate = rate;
    return true;
  } catch (const std::exception& e) {
    bmc::TakeErrorDescription();
    SetLine(false, e.what());
    return false;
  }
}

TolAxis* Bridge::AxisObject(uint32_t address) {
  bmc::Ref<TolAxis>& axis = axisObjects_[address];
  if (!axis) axis = line_->MakeAxis(address);
  return axis.get();
}

TolvaController* Bridge::ControllerObject(uint32_t address) {
  bmc::Ref<TolvaController>& c = controllerObjects_[address];
  if (!c)
    Check(line_->sys->get_MotionController(static_cast<LONG>(address), c.put()),
         "MotionController(" + std::to_string(address) + ")");
  return c.get();
}

// Without --axes: the addresses from 1 on that answer a position read.
void Bridge::FindAxes() {
  std::vector<uint32_t> found = opt_.axes;
  if (found.empty()) {
    std::string last;
    for (uint32_t a = 1; a <= opt_.scanTo; ++a) {
      try {
        LONG position = 0;
        gate_.Normal([&] { Check(AxisObject(a)->get_EncoderPosition(&position), "EncoderPosition"); });
        found.push_back(a);
      } catch (const LineFailure& e) {
        last = e.reason.empty() ? e.what() : e.reason;
      } catch (const Failure& e) {
        last = e.what();
      }
    }
    if (found.empty()) {
      SetLine(false, "no axis answered at addresses 1 to " + std::to_string(opt_.scanTo) + (last.empty() ? "" : ": " + last));
      return;
    }
  }
  std::string list;
  for (uint32_t a : found) list += (list.empty() ? "" : " ") + std::to_string(a);
  std::printf("brenikctl mqtt: axes %s on %s/<address>/state\n", list.c_str(), root_.c_str());
  std::fflush(stdout);
  std::lock_guard<std::mutex> lock(mutex_);
  addresses_ = found;
  for (uint32_t a : found) axes_[a].address = a;
}

void Bridge::SetLine(bool alive, const std::string& reason) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lineState_.alive == alive && lineState_.reason == reason) return;
    lineState_.alive = alive;
    lineState_.reason = reason;
  }
  if (!alive) std::fprintf(stderr, "brenikctl mqtt: the line is dead: %s\n", reason.c_str());
  PublishJson(false);
  PublishSparkplug();
}

// Every cycle reads position and done of each axis; the other values (and
// the controller's faults) of one axis in turn, so that a cycle stays short
// on a slow line. False when no axis answered.
bool Bridge::PollOnce(size_t cycle) {
  std::vector<uint32_t> list;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    list = addresses_;
  }
  bool anyAnswered = false;
  std::string lastReason;
  for (size_t k = 0; k < list.size(); ++k) {
    AxisState v;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      v = axes_[list[k]];
    }
    const bool full = k == cycle % list.size() || !v.read;
    try {
      TolAxis* ax = gate_.Normal([&] { return AxisObject(v.address); });
      auto get = [&](auto member, auto* out, const char* what) {
        gate_.Normal([&] { Check((ax->*member)(out), what); });
      };
      LONG position = 0, done = 0, setpoint = 0, negative = 0, positive = 0, index = 0;
      ULONG enabled = 0;
      get(&TolAxis::get_EncoderPosition, &position, "EncoderPosition");
      get(&TolAxis::get_Done, &done, "Done");
      v.position = position;
      v.done = done != 0;
      if (full) {
        get(&TolAxis::get_PositionSetpoint, &setpoint, "PositionSetpoint");
        get(&TolAxis::get_Enable, &enabled, "Enable");
        get(&TolAxis::get_isNegativeLimit, &negative, "isNegativeLimit");
        get(&TolAxis::get_isPositiveLimit, &positive, "isPositiveLimit");
        get(&TolAxis::get_isIndexPulse, &index, "isIndexPulse");
        v.setpoint = setpoint;
        v.enabled = enabled != 0;
        v.negative = negative != 0;
        v.positive = positive != 0;
        v.index = index != 0;
        if (haveControllers_) {
          LONG word = 0;
          v.faultTexts = gate_.Normal([&] {
            TolvaController* c = ControllerObject(v.address);
            Check(c->get_Error(&word), "Error");
            return FaultTexts(c, word);
          });
          v.faults = static_cast<uint32_t>(word);
          v.faultsRead = true;
        }
        v.read = true;
      }
      v.error.clear();
      anyAnswered = true;
    } catch (const LineFailure& e) {
      v.error = "axis " + std::to_string(v.address) + " " + e.what();
      lastReason = e.reason.empty() ? e.what() : e.reason;
    } catch (const Failure& e) {
      v.error = e.what();
      lastReason = e.what();
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      axes_[v.address] = v;
    }
    // At once, not at the cycle's end: on a slow line the other axes' reads
    // would hold a change back by a whole cycle.
    PublishJson(false);
    PublishSparkplug();
  }
  if (!list.empty()) SetLine(anyAnswered, anyAnswered ? "" : lastReason);
  return anyAnswered;
}

void Bridge::PollLoop() {
  size_t cycle = 0;
  for (;;) {
    const auto start = Clock::now();
    Clock::duration spacing = std::chrono::seconds(2);  // before a line or its axes are tried again
    if (lineOpen_ || OpenLine()) {
      if (Addresses().empty()) FindAxes();
      if (!Addresses().empty()) {
        PollOnce(cycle++);
        PublishJson(false);
        // The node is born with the axes and their first values.
        if (!opt_.group.empty() && !spark_) StartSparkplug();
        PublishSparkplug();
        spacing = PollSpacing(Clock::now() - start, opt_.pollHz);
      }
    }
    std::unique_lock<std::mutex> lock(mutex_);
    if (wake_.wait_until(lock, start + spacing, [&] { return quit_; })) return;
  }
}

std::vector<uint32_t> Bridge::Addresses() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return addresses_;
}

void Bridge::StartSparkplug() {
  node_ = std::make_unique<SparkplugNode>(opt_.group, opt_.node, Addresses());
  BrokerOptions b = opt_.broker;
  b.clientId += "-spb";  // a connection of its own: its will is the node's death
  spark_ = std::make_unique<BrokerLink>(
      b, BrokerLink::Handlers{[this] { return node_->NextSessionWill(); },
                              {node_->Filter("NCMD"), node_->Filter("DCMD")},
                              [this](const std::string& t, const std::string& p) { OnSparkplug(t, p); },
                              [this] { Birth(); }});
  spark_->Start();
}

void Bridge::Birth() { SendSparkplug(&SparkplugNode::Birth); }

// The node's messages are made from a copy of the state, so that the
// broker is never waited for with the state held.
void Bridge::SendSparkplug(SparkplugMessages make) {
  std::map<uint32_t, AxisState> axes;
  LineState line;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    axes = axes_;
    line = lineState_;
  }
  for (const Publication& p : ((*node_).*make)(line, axes)) spark_->Publish(p);
}

// ---- commands ---------------------------------------------------------------------

// {"op": "move", "position": 1000, "id": ...}, or the words "move 1000".
std::optional<Order> ParseOrder(const std::string& payload, json* id, std::string* problem) {
  Order order;
  const json j = json::parse(payload, nullptr, false);
  if (j.is_object()) {
    if (!j.contains("op") || !j["op"].is_string()) {
      *problem = "a command needs \"op\" (one of " + std::string(kOps) + ")";
      return std::nullopt;
    }
    order.op = j["op"].get<std::string>();
    if (j.contains("id")) *id = j["id"];
    for (const char* key : {"position", "distance", "velocity", "value"}) {
      if (!j.contains(key)) continue;
      const json& v = j[key];
      order.value = v.is_string() ? v.get<std::string>() : v.dump();
      break;
    }
    return order;
  }
  std::istringstream words(payload);
  words >> order.op >> order.value;
  std::string more;
  if (order.op.empty() || (words >> more)) {
    *problem = "a command is JSON ({\"op\": \"move\", \"position\": 1000}) or words (\"move 1000\")";
    return std::nullopt;
  }
  return order;
}

void Bridge::OnJson(const std::string& topic, const std::string& payload) {
  // brenik/<line>/cmd or brenik/<line>/<address>/cmd
  const std::string rest = topic.substr(root_.size() + 1);
  std::optional<uint32_t> address;
  std::string replyTopic = root_ + "/reply";
  if (rest != "cmd") {
    const std::string level = rest.substr(0, rest.find('/'));
    replyTopic = root_ + "/" + level + "/reply";
    std::string word = level;
    if (!Whole(0, 254, "an address")(word).empty()) {
      json out = {{"ok", false}, {"error", "'" + level + "' is not an address of this line"}};
      if (json_) json_->Publish({replyTopic, out.dump(), 1, false});
      return;
    }
    address = static_cast<uint32_t>(std::stoul(level));
  }
  json id;
  std::string problem;
  std::optional<Order> order = ParseOrder(payload, &id, &problem);
  auto reply = [this, replyTopic, id](const std::string& op, bool ok, const std::string& text) {
    json out = {{"ok", ok}};
    if (!op.empty()) out["op"] = op;
    if (!id.is_null()) out["id"] = id;
    out[ok ? "result" : "error"] = text;
    if (json_) json_->Publish({replyTopic, out.dump(), 1, false});
  };
  if (!order) return reply("", false, problem);
  order->address = address;
  const std::string op = order->op;
  Submit(std::move(*order), [reply, op](bool ok, const std::string& text) { reply(op, ok, text); });
}

void Bridge::OnSparkplug(const std::string& topic, const std::string& payload) {
  SparkplugNode::Decoded d = node_->Command(topic, payload);
  auto result = [this](std::optional<uint32_t> a, const std::string& text) {
    for (const Publication& p : node_->Result(a, text)) spark_->Publish(p);
  };
  for (const std::string& r : d.refused) result(d.address, "refused: " + r);
  // The same session, so the same bdSeq: only seq starts again.
  if (d.rebirth) Birth();
  for (Order& o : d.orders) {
    const std::optional<uint32_t> a = o.address;
    Submit(std::move(o), [result, a](bool ok, const std::string& text) { result(a, ok ? text : "refused: " + text); });
  }
}

std::string Bridge::Refusal(const Order& o) const {
  if (!opt_.allowCommands) return "commands are off: this bridge was started without --allow-commands";
  static const std::set<std::string> ops = {"move", "move_relative", "jog", "stop", "enable", "disable"};
  if (!ops.count(o.op)) return "unknown command '" + o.op + "'; the commands are " + kOps;
  if (!o.address) return o.op == "stop" ? "" : "only stop goes to every axis; send " + o.op + " to an axis's topic";
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (std::find(addresses_.begin(), addresses_.end(), *o.address) == addresses_.end())
      return "axis " + std::to_string(*o.address) + " is not one of this bridge's axes";
  }
  std::string value = o.value;
  if (o.op == "move") return Whole(INT32_MIN, INT32_MAX, "a position")(value);
  if (o.op == "move_relative") return Whole(INT32_MIN, INT32_MAX, "a distance")(value);
  if (o.op == "jog") return JogVelocity()(value);
  return "";
}

void Bridge::Submit(Order order, Reply reply) {
  const std::string refusal = Refusal(order);
  if (!refusal.empty()) return reply(false, refusal);
  std::lock_guard<std::mutex> lock(mutex_);
  if (order.op == "stop") {
    if (order.address)
      ++stopsAsked_[*order.address];
    else
      ++allStopsAsked_;
    urgent_.push_back({std::move(order), std::move(reply)});
  } else {
    const uint64_t before = order.address ? StopsAskedFor(*order.address) : 0;
    normal_.push_back({std::move(order), std::move(reply), before});
  }
  wake_.notify_all();
}

// One turn of the gate for every Stop: no poll comes between them.
std::string Bridge::StopAll(const std::vector<uint32_t>& axes) {
  std::string failed;
  gate_.Urgent([&] {
    for (uint32_t n : axes) {
      try {
        Check(AxisObject(n)->Stop(), "axis " + std::to_string(n) + " Stop");
      } catch (const Failure& e) {
        failed += (failed.empty() ? "" : "; ") + std::string(e.what());
      }
    }
  });
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (uint32_t n : axes) started_.erase(n);
  }
  if (!failed.empty()) throw Failure(failed);
  return "Stop sent to " + std::to_string(axes.size()) + " axes";
}

std::string Bridge::Execute(const Order& o, uint64_t stopsBefore) {
  if (!lineOpen_) throw Failure("the line is not open: " + [&] {
    std::lock_guard<std::mutex> lock(mutex_);
    return lineState_.reason;
  }());
  if (o.op == "stop" && !o.address) {
    std::vector<uint32_t> all;
    {
      std::lock_guard<std::mutex> lock(mutex_);
      all.assign(started_.begin(), started_.end());  // the axes known to move first
      for (uint32_t n : addresses_)
        if (!started_.count(n)) all.push_back(n);
    }
    return StopAll(all);
  }
  const uint32_t n = *o.address;
  const std::string name = "axis " + std::to_string(n);
  // Checked in the gate's turn, so that a Stop asked for later, which goes
  // ahead in the gate, is never overtaken by this command.
  auto call = [&](auto&& f, const std::string& what) {
    gate_.Normal([&] {
      if (std::lock_guard<std::mutex> lock(mutex_); StopsAskedFor(n) != stopsBefore)
        throw Failure(name + " " + what + ": not sent, a Stop was asked for after it");
      Check(f(AxisObject(n)), name + " " + what);
    });
  };
  if (o.op == "stop") {
    StopAll({n});
    return name + " stopped";
  }
  if (o.op == "enable" || o.op == "disable") {
    call([&](TolAxis* a) { return a->put_Enable(o.op == "enable" ? 1 : 0); }, "Enable");
    return name + " " + o.op + "d";
  }
  const LONG value = static_cast<LONG>(std::stoll(o.value));
  {
    std::lock_guard<std::mutex> lock(mutex_);
    started_.insert(n);
  }
  if (o.op == "jog") {
    call([&](TolAxis* a) { return a->Jog(value); }, "Jog");
    return name + " jogging at " + o.value;
  }
  const bool absolute = o.op == "move";
  call([&](TolAxis* a) { return absolute ? a->MoveAbsolute(value, 0) : a->MoveRelative(value, 0); },
       absolute ? "MoveAbsolute" : "MoveRelative");
  call([&](TolAxis* a) { return a->EnableDone(1); }, "EnableDone");
  call([&](TolAxis* a) { return a->Go(1); }, "Go");
  return name + (absolute ? " moving to " : " moving by ") + o.value;
}

// Stops have a worker of their own, so that one never waits behind a move
// still being sent; in the gate it goes ahead of every poll.
void Bridge::WorkLoop(bool urgent) {
  std::deque<Work>& queue = urgent ? urgent_ : normal_;
  for (;;) {
    Work w;
    {
      std::unique_lock<std::mutex> lock(mutex_);
      wake_.wait(lock, [&] { return quit_ || !queue.empty(); });
      if (queue.empty()) return;
      w = std::move(queue.front());
      queue.pop_front();
    }
    // Ending: what moves is about to be stopped, so nothing more is started.
    if (!urgent && [&] {
          std::lock_guard<std::mutex> lock(mutex_);
          return quit_;
        }()) {
      w.reply(false, "not sent: the bridge is ending");
      continue;
    }
    try {
      w.reply(true, Execute(w.order, w.stopsBefore));
    } catch (const std::exception& e) {
      w.reply(false, e.what());
    }
  }
}

// ---- out ----------------------------------------------------------------------------

std::string Bridge::StateJson(const AxisState& a) const {
  json j = {{"address", a.address}};
  if (a.read) {
    j["position"] = a.position;
    j["setpoint"] = a.setpoint;
    j["done"] = a.done;
    j["enable"] = a.enabled;
    j["limits"] = {{"negative", a.negative}, {"positive", a.positive}};
    j["index"] = a.index;
    if (a.faultsRead) j["faults"] = {{"word", a.faults}, {"texts", a.faultTexts}};
  }
  j["error"] = a.error.empty() ? json(nullptr) : json(a.error);
  return j.dump();
}

std::string Bridge::LineJson() const {
  json j = {{"alive", lineState_.alive}};
  if (lineState_.alive) j["rate"] = lineState_.rate;
  j["reason"] = lineState_.reason.empty() ? json(nullptr) : json(lineState_.reason);
  return j.dump();
}

// Retained, so that a subscriber that comes later reads the state at once;
// only what changed, unless the broker has to be told everything again.
void Bridge::PublishJson(bool all) {
  std::vector<Publication> out;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    std::vector<std::pair<std::string, std::string>> now = {{root_ + "/line", LineJson()}};
    for (const auto& [address, a] : axes_) now.emplace_back(root_ + "/" + std::to_string(address) + "/state", StateJson(a));
    if (all) published_.clear();
    for (auto& [topic, payload] : now) {
      std::string& was = published_[topic];
      if (was == payload) continue;
      was = payload;
      out.push_back({topic, payload, 1, true});
    }
  }
  if (!json_) return;
  for (const Publication& p : out)
    if (!json_->Publish(p)) {
      // Not delivered: the next connection republishes everything.
      std::lock_guard<std::mutex> lock(mutex_);
      published_.erase(p.topic);
    }
}

void Bridge::PublishSparkplug() {
  if (node_ && spark_) SendSparkplug(&SparkplugNode::Data);
}

// ---- running --------------------------------------------------------------------------

int Bridge::Run() {
  // SIGINT, SIGTERM and SIGHUP are taken by one thread, which ends the
  // bridge; every other thread (the client's too) is born with them blocked.
  sigset_t signals;
  sigemptyset(&signals);
  for (int s : {SIGINT, SIGTERM, SIGHUP}) sigaddset(&signals, s);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  signal(SIGPIPE, SIG_IGN);

  try {
    RequireControllerClass();
  } catch (const Unavailable&) {
    haveControllers_ = false;  // positions and flags still; no fault words
  }
  const std::string status = root_ + "/status";
  json_ = std::make_unique<BrokerLink>(
      opt_.broker, BrokerLink::Handlers{[status] { return Publication{status, "offline", 1, true}; },
                                        {root_ + "/cmd", root_ + "/+/cmd"},
                                        [this](const std::string& t, const std::string& p) { OnJson(t, p); },
                                        [this, status] {
                                          json_->Publish({status, "online", 1, true});
                                          PublishJson(true);
                                        }});
  std::printf("brenikctl mqtt: line %s bridged to %s as %s (commands %s)\n", opt_.lineName.c_str(),
              opt_.broker.uri.c_str(), root_.c_str(), opt_.allowCommands ? "allowed" : "off");
  std::fflush(stdout);
  json_->Start();

  std::thread normal([this] { WorkLoop(false); });
  std::thread urgent([this] { WorkLoop(true); });
  std::thread poller([this] { PollLoop(); });
  int sig = 0;
  sigwait(&signals, &sig);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  poller.join();
  normal.join();
  urgent.join();
  // What the commands set moving does not go on without the bridge.
  std::vector<uint32_t> moving;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    moving.assign(started_.begin(), started_.end());
  }
  if (lineOpen_ && !moving.empty()) {
    try {
      std::fprintf(stderr, "brenikctl mqtt: ending: %s\n", StopAll(moving).c_str());
    } catch (const Failure& e) {
      std::fprintf(stderr, "brenikctl mqtt: ending: %s\n", e.what());
    }
  }
  if (spark_) spark_->Stop({node_->Death()});
  json_->Stop({{status, "offline", 1, true}});
  std::printf("brenikctl mqtt ended\n");
  return 0;
}

class MqttCmd : public StandaloneCommand {
 public:
  void Add(CLI::App& app) override {
    app_ = app.add_subcommand("mqtt", "a bridge to an MQTT broker: each axis's state out, commands in when allowed");
    app_->add_option("--broker", o_.broker.uri,
                     "the broker, tcp://HOST:PORT or ssl://HOST:PORT (default tcp://127.0.0.1:1883)");
    app_->add_option("--client-id", o_.broker.clientId, "the client id at the broker (default brenikctl-LINE)");
    app_->add_option("--username", o_.broker.username, "the user name the broker knows the bridge by");
    app_->add_option("--password-file", o_.passwordFile,
                     "a file whose first line is the password (or $BRENIK_MQTT_PASSWORD); never on the command line");
    app_->add_flag("--tls", o_.broker.tls, "TLS to the broker (also for ssl:// addresses), its certificate checked");
    app_->add_option("--ca-file", o_.broker.caFile, "the certificate authorities the broker's certificate is checked against");
    app_->add_option("--cert-file", o_.broker.certFile, "the bridge's own certificate, for brokers that ask for one");
    app_->add_option("--key-file", o_.broker.keyFile, "the private key of --cert-file");
    app_->add_option("--keepalive", o_.broker.keepAliveS, "seconds of the MQTT keep-alive (default 10)")
        ->check(Whole(2, 3600, "a time in seconds"));
    app_->add_option("--reconnect-max-ms", o_.broker.backoffMaxMs,
                     "the longest pause between tries to reach the broker (default 10000)")
        ->check(Whole(500, 600000, "a time in ms"));
    app_->add_option("--line-name", o_.lineName, "the line's topic level (default: the port, COM1)");
    app_->add_option("--axes", o_.axes, "the axes bridged (default: those that answer at 1 to --scan-to)")
        ->check(Whole(0, 254, "an axis number"))
        ->expected(1, 64);
    app_->add_option("--scan-to", o_.scanTo, "without --axes, the addresses from 1 to this are tried (default 8)")
        ->check(Whole(1, 254, "an address"));
    app_->add_flag("--allow-commands", o_.allowCommands,
                   "take move, move_relative, jog, stop, enable and disable from the command topics");
    app_->add_option("--sparkplug", o_.group, "also a Sparkplug B edge node in this group");
    app_->add_option("--sparkplug-node", o_.node, "the edge node's id (default brenik-LINE)");
    app_->add_option("--poll-hz", o_.pollHz, "polls a second at most (default 20)")
        ->check(Whole(1, 100, "a rate of polls"));
  }
  bool Parsed() const override { return app_->parsed(); }

  int Run(Where& where, const std::vector<std::string>&) override {
    if (!where.sim && where.port.empty() && where.device.empty())
      throw BadArgument("say where the controller is: --sim, --port COMn or --device PATH");
    Options o = o_;
    if (o.lineName.empty()) o.lineName = where.port.empty() ? "COM1" : where.port;
    if (o.node.empty()) o.node = "brenik-" + o.lineName;
    if (o.broker.clientId.empty()) o.broker.clientId = "brenikctl-" + o.lineName;
    for (auto [what, value] : {std::pair<const char*, const std::string*>{"--line-name", &o.lineName},
                               {"--sparkplug-node", &o.node}})
      if (const std::string p = TopicLevelProblem(*value); !p.empty()) throw BadArgument(std::string(what) + " " + p);
    if (app_->get_option("--sparkplug")->count() > 0)
      if (const std::string p = TopicLevelProblem(o.group); !p.empty()) throw BadArgument("--sparkplug " + p);
    if (o.broker.uri.find("://") == std::string::npos)
      throw BadArgument("--broker " + o.broker.uri + ": give tcp://HOST:PORT or ssl://HOST:PORT");
    if (!o.passwordFile.empty()) {
      std::ifstream in(o.passwordFile);
      if (!in || !std::getline(in, o.broker.password))
        throw BadArgument("--password-file " + o.passwordFile + ": cannot read a password from it");
    } else if (const char* env = std::getenv("BRENIK_MQTT_PASSWORD"); env && *env) {
      o.broker.password = env;
    }
    if (!o.broker.password.empty() && o.broker.username.empty())
      throw BadArgument("a password needs --username");
    std::sort(o.axes.begin(), o.axes.end());
    o.axes.erase(std::unique(o.axes.begin(), o.axes.end()), o.axes.end());
    Bridge bridge(o, where);
    return bridge.Run();
  }

 private:
  CLI::App* app_ = nullptr;
  Options o_;
};

}  // namespace

std::unique_ptr<StandaloneCommand> MakeMqttCommand() { return std::make_unique<MqttCmd>(); }

}  // namespace brenikctl
