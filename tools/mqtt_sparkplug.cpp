/*
 * Turns the line's state into Sparkplug B messages and host commands into orders, without touching
 * the broker itself. A session begins with NextSessionWill, which settles bdSeq; Birth then sends
 * every metric and records its value, and Data compares against those records and sends the
 * differences. Birth, Data and Result build their payloads under mutex_, each taking the next seq,
 * so the publications must go out in the order they were made. Command reads nothing but what the
 * constructor set, and so takes no lock.
 */
#include <chrono>
#include <cstdio>
#include <variant>

#include "mqtt_bridge.h"
#include "sparkplug_b.pb.h"

namespace brenikctl {

namespace {

namespace pb = org::eclipse::tahu::protobuf;

// The data types of the Sparkplug B definition that the bridge uses.
enum DataType : uint32_t {
  kInt8 = 1, kInt16 = 2, kInt32 = 3, kInt64 = 4, kUInt8 = 5, kUInt16 = 6, kUInt32 = 7, kUInt64 = 8,
  kFloat = 9, kDouble = 10, kBoolean = 11, kString = 12, kText = 14,
};

constexpr const char* kNamespace = "spBv1.0";

uint64_t EpochMs() {
  return static_cast<uint64_t>(
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::system_clock::now().time_since_epoch())
          .count());
}

// An empty list gives an empty string, so when the last fault clears, Faults/Texts changes once
// more and hosts see it emptied.
std::string Joined(const std::vector<std::string>& lines) {
  std::string out;
  for (const std::string& l : lines) out += (out.empty() ? "" : "\n") + l;
  return out;
}

// A metric's value as text for the one set of value checks; empty when it
// carries none the bridge can read as a number.
std::string NumberText(const pb::Payload::Metric& m) {
  char buf[40];
  switch (m.value_case()) {
    case pb::Payload::Metric::kIntValue:
      // Protobuf carries these as unsigned 32-bit values, and only the datatype tells the sign:
      // 4294967295 stays so as UInt32 but reads as -1 as Int32. A metric without a datatype is
      // read as signed.
      if (m.datatype() == kUInt8 || m.datatype() == kUInt16 || m.datatype() == kUInt32)
        return std::to_string(m.int_value());
      return std::to_string(static_cast<int32_t>(m.int_value()));
    case pb::Payload::Metric::kLongValue:
      if (m.datatype() == kUInt64) return std::to_string(m.long_value());
      return std::to_string(static_cast<int64_t>(m.long_value()));
    case pb::Payload::Metric::kFloatValue:
      // Nine digits for a float and seventeen for a double are enough to get the same value back;
      // 100.0 becomes "100" and 2.5 stays "2.5", for the later value checks to judge.
      std::snprintf(buf, sizeof buf, "%.9g", static_cast<double>(m.float_value()));
      return buf;
    case pb::Payload::Metric::kDoubleValue:
      std::snprintf(buf, sizeof buf, "%.17g", m.double_value());
      return buf;
    case pb::Payload::Metric::kStringValue: return m.string_value();
    default: return "";
  }
}

}  // namespace

struct SparkplugNode::Metric {
  std::string name;
  uint32_t type;
  std::variant<int64_t, bool, std::string> value;

  // The value as text for comparing with what was last sent. The "s" makes an empty string differ
  // from the empty entry that a name not yet recorded gets in Data, so it still counts as a
  // change.
  std::string Key() const {
    if (auto* i = std::get_if<int64_t>(&value)) return std::to_string(*i);
    if (auto* b = std::get_if<bool>(&value)) return *b ? "true" : "false";
    return "s" + std::get<std::string>(value);
  }
};

SparkplugNode::SparkplugNode(std::string group, std::string node, std::vector<uint32_t> addresses)
    : group_(std::move(group)), node_(std::move(node)), addresses_(std::move(addresses)) {}

// Types that begin with D end in the wildcard "+", which serves to subscribe but not to publish;
// device messages therefore build their topics with DeviceId. For node types the result is the
// full topic.
std::string SparkplugNode::Filter(const char* type) const {
  const std::string base = std::string(kNamespace) + "/" + group_ + "/" + type + "/" + node_;
  return type[0] == 'D' ? base + "/+" : base;
}

// The first call gives 0. If that attempt fails before a birth, the next call gives 0 again; after
// a birth it gives 1, and 255 is followed by 0.
Publication SparkplugNode::NextSessionWill() {
  std::lock_guard<std::mutex> lock(mutex_);
  // A try that never became a session left no death to match: its number
  // is used again.
  if (bdSeq_ < 0 || born_) bdSeq_ = (bdSeq_ + 1) % 256;
  // Silences Data and Result until Birth has run for the new session.
  born_ = false;
  return Death();
}

// Takes no lock, because NextSessionWill calls it with mutex_ held and the mutex is not recursive.
Publication SparkplugNode::Death() const {
  // Without seq: a death is the broker's word, not one of the node's
  // messages in order.
  pb::Payload p;
  p.set_timestamp(EpochMs());
  pb::Payload::Metric* m = p.add_metrics();
  m->set_name("bdSeq");
  m->set_timestamp(p.timestamp());
  m->set_datatype(kUInt64);
  m->set_long_value(static_cast<uint64_t>(bdSeq_ < 0 ? 0 : bdSeq_));
  return {Filter("NDEATH"), p.SerializeAsString(), 1, false};
}

// Reads bdSeq_, so the caller holds mutex_; the birth thus carries the same number as the will
// made before it.
std::vector<SparkplugNode::Metric> SparkplugNode::NodeMetrics(const LineState& line) const {
  return {
      {"bdSeq", kUInt64, int64_t{bdSeq_ < 0 ? 0 : bdSeq_}},
      {"Node Control/Rebirth", kBoolean, false},
      {"Line/Alive", kBoolean, line.alive},
      {"Line/Reason", kString, line.reason},
      {"Line/Rate", kInt32, int64_t{line.rate}},
      {"Command/Stop All", kBoolean, false},
      {"Command/Result", kString, std::string()},
  };
}

// A birth has to declare the command metrics too, so they appear here with resting values. Data
// skips them, and a later change of the enable state travels as "Enable", not as "Command/Enable".
std::vector<SparkplugNode::Metric> SparkplugNode::DeviceMetrics(const AxisState& a) const {
  return {
      {"Position", kInt32, int64_t{a.position}},
      {"Setpoint", kInt32, int64_t{a.setpoint}},
      {"Done", kBoolean, a.done},
      {"Enable", kBoolean, a.enabled},
      {"Limits/Negative", kBoolean, a.negative},
      {"Limits/Positive", kBoolean, a.positive},
      {"Index", kBoolean, a.index},
      // Int32, as the library hands the word out: consumers disagree on
      // where a UInt32 travels.
      {"Faults/Word", kInt32, int64_t{static_cast<int32_t>(a.faults)}},
      {"Faults/Texts", kString, Joined(a.faultTexts)},
      {"Error", kString, a.error},
      {"Command/Move", kInt32, int64_t{0}},
      {"Command/Move Relative", kInt32, int64_t{0}},
      {"Command/Jog", kInt32, int64_t{0}},
      {"Command/Stop", kBoolean, false},
      {"Command/Enable", kBoolean, a.enabled},
      {"Command/Result", kString, std::string()},
  };
}

// The caller holds mutex_. Each call uses up a seq, so it is made only for a payload that will be
// handed out.
std::string SparkplugNode::Encode(const std::vector<Metric>& metrics) {
  pb::Payload p;
  p.set_timestamp(EpochMs());
  for (const Metric& metric : metrics) {
    pb::Payload::Metric* m = p.add_metrics();
    m->set_name(metric.name);
    m->set_timestamp(p.timestamp());
    m->set_datatype(metric.type);
    // The 64-bit types travel in the long field and the narrower ones in the int field: a position
    // of -5 goes out as 4294967291, which a reader of Int32 turns back into -5.
    if (auto* i = std::get_if<int64_t>(&metric.value)) {
      if (metric.type == kUInt64 || metric.type == kInt64)
        m->set_long_value(static_cast<uint64_t>(*i));
      else
        m->set_int_value(static_cast<uint32_t>(*i));  // Int32 as its two's complement
    } else if (auto* b = std::get_if<bool>(&metric.value)) {
      m->set_boolean_value(*b);
    } else {
      m->set_string_value(std::get<std::string>(metric.value));
    }
  }
  p.set_seq(seq_);
  seq_ = (seq_ + 1) % 256;
  return p.SerializeAsString();
}

// With two axes NBIRTH has seq 0, the two DBIRTHs 1 and 2, and the next message 3. A rebirth comes
// through here as well and leaves bdSeq_ alone.
std::vector<Publication> SparkplugNode::Birth(const LineState& line, const std::map<uint32_t, AxisState>& axes) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Publication> out;
  seq_ = 0;
  const std::vector<Metric> node = NodeMetrics(line);
  out.push_back({Filter("NBIRTH"), Encode(node), 0, false});
  lastNode_.clear();
  for (const Metric& m : node) lastNode_[m.name] = m.Key();
  lastDevice_.clear();
  for (uint32_t address : addresses_) {
    // An axis without a state yet is born with the defaults, so every configured device exists for
    // the hosts before any data about it.
    AxisState a;
    a.address = address;
    if (auto it = axes.find(address); it != axes.end()) a = it->second;
    const std::vector<Metric> metrics = DeviceMetrics(a);
    out.push_back({std::string(kNamespace) + "/" + group_ + "/DBIRTH/" + node_ + "/" + DeviceId(address),
                   Encode(metrics), 0, false});
    for (const Metric& m : metrics) lastDevice_[address][m.name] = m.Key();
  }
  born_ = true;
  return out;
}

std::vector<Publication> SparkplugNode::Data(const LineState& line, const std::map<uint32_t, AxisState>& axes) {
  std::lock_guard<std::mutex> lock(mutex_);
  std::vector<Publication> out;
  if (!born_) return out;
  auto changed = [](const std::vector<Metric>& all, std::map<std::string, std::string>& last) {
    std::vector<Metric> diff;
    for (const Metric& m : all) {
      // Commands are written by hosts, not reported; their result goes by
      // Result().
      if (m.name.rfind("Command/", 0) == 0 || m.name == "Node Control/Rebirth" || m.name == "bdSeq") continue;
      std::string& was = last[m.name];
      if (was == m.Key()) continue;
      // The value counts as sent from here on, whatever becomes of the message; the next birth
      // carries it again.
      was = m.Key();
      diff.push_back(m);
    }
    return diff;
  };
  const std::vector<Metric> node = changed(NodeMetrics(line), lastNode_);
  if (!node.empty()) out.push_back({Filter("NDATA"), Encode(node), 0, false});
  for (uint32_t address : addresses_) {
    auto it = axes.find(address);
    // An axis with no state has nothing newer than its birth.
    if (it == axes.end()) continue;
    const std::vector<Metric> diff = changed(DeviceMetrics(it->second), lastDevice_[address]);
    if (diff.empty()) continue;
    out.push_back({std::string(kNamespace) + "/" + group_ + "/DDATA/" + node_ + "/" + DeviceId(address),
                   Encode(diff), 0, false});
  }
  return out;
}

// Sent without comparing, so the same text twice in a row reaches the hosts twice. Before the
// birth the result is dropped.
std::vector<Publication> SparkplugNode::Result(std::optional<uint32_t> address, const std::string& text) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!born_) return {};
  const std::vector<Metric> result = {{"Command/Result", kString, text}};
  if (!address) return {{Filter("NDATA"), Encode(result), 0, false}};
  return {{std::string(kNamespace) + "/" + group_ + "/DDATA/" + node_ + "/" + DeviceId(*address),
           Encode(result), 0, false}};
}

SparkplugNode::Decoded SparkplugNode::Command(const std::string& topic, const std::string& payload) const {
  Decoded d;
  const std::string ncmd = Filter("NCMD");
  const std::string dcmdPrefix = std::string(kNamespace) + "/" + group_ + "/DCMD/" + node_ + "/";
  std::optional<uint32_t>& address = d.address;
  if (topic != ncmd) {
    // A topic that is neither this node's nor one of its devices' yields an empty result, with no
    // refusal.
    if (topic.rfind(dcmdPrefix, 0) != 0) return d;
    const std::string device = topic.substr(dcmdPrefix.size());
    for (uint32_t a : addresses_)
      if (device == DeviceId(a)) address = a;
    if (!address) {
      d.refused.push_back("no device " + device + " on this node");
      return d;
    }
  }
  pb::Payload p;
  if (!p.ParseFromString(payload)) {
    d.refused.push_back("not a Sparkplug B payload");
    return d;
  }
  // Each metric is judged by itself: one refused write does not hold back the others, and the
  // orders keep the payload's order.
  for (const pb::Payload::Metric& m : p.metrics()) {
    const std::string& name = m.name();
    const bool isBool = m.value_case() == pb::Payload::Metric::kBooleanValue;
    if (name.empty()) {
      d.refused.push_back("a metric without a name (this node declares no aliases)");
    } else if (!address && name == "Node Control/Rebirth") {
      if (isBool && m.boolean_value()) d.rebirth = true;
    } else if (!address && name == "Command/Stop All") {
      // A false is passed over without a refusal, as for a rebirth and for one axis's stop; only
      // true asks for something.
      if (isBool && m.boolean_value()) d.orders.push_back({std::nullopt, "stop", ""});
    } else if (address && (name == "Command/Move" || name == "Command/Move Relative" || name == "Command/Jog")) {
      const std::string op = name == "Command/Move" ? "move" : name == "Command/Jog" ? "jog" : "move_relative";
      const std::string text = NumberText(m);
      if (text.empty())
        d.refused.push_back(name + " takes a number");
      else
        d.orders.push_back({address, op, text});
    } else if (address && name == "Command/Stop") {
      if (isBool && m.boolean_value()) d.orders.push_back({address, "stop", ""});
    } else if (address && name == "Command/Enable") {
      // Here false is an order of its own, to disable, so a value of another type is refused
      // rather than passed over.
      if (!isBool)
        d.refused.push_back(name + " takes true or false");
      else
        d.orders.push_back({address, m.boolean_value() ? "enable" : "disable", ""});
    } else {
      // Reached by reported metrics such as Position, and by commands sent to the wrong level,
      // such as "Command/Stop All" to a device.
      d.refused.push_back(name + " cannot be written");
    }
  }
  return d;
}

}  // namespace brenikctl
