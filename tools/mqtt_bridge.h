// The pieces of `brenikctl mqtt` beside the command itself: one connection
// to the broker that keeps itself up (BrokerLink), and the Sparkplug B edge
// node that speaks for the line (SparkplugNode). The line's side, its poll
// and its commands, is in cmd_mqtt.cpp.
#pragma once

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace mqtt {
class async_client;
}

namespace brenikctl {

// ---- what the bridge knows of the line ------------------------------------------

struct AxisState {
  uint32_t address = 0;
  bool read = false;  // every value below has been read at least once
  std::string error;  // the last poll's failure, "" when it answered
  int32_t position = 0, setpoint = 0;
  bool done = false, enabled = false, negative = false, positive = false, index = false;
  bool faultsRead = false;
  uint32_t faults = 0;
  std::vector<std::string> faultTexts;
};

struct LineState {
  bool alive = false;
  std::string reason;  // why it is dead: the port's words where it has some
  int32_t rate = 0;
};

// One thing asked of an axis (or of every axis: address empty), by its name
// and its argument as text, so that the one set of value checks judges it.
struct Order {
  std::optional<uint32_t> address;
  std::string op;  // move, move_relative, jog, stop, enable, disable
  std::string value;
};

// ---- the broker -------------------------------------------------------------------

struct BrokerOptions {
  std::string uri = "tcp://127.0.0.1:1883";
  std::string clientId;
  std::string username, password;
  // TLS: on for ssl:// and mqtts:// addresses, or when asked for.
  bool tls = false;
  std::string caFile, certFile, keyFile;
  int keepAliveS = 10;
  int backoffMinMs = 500, backoffMaxMs = 10000;
};

struct Publication {
  std::string topic, payload;
  int qos = 1;
  bool retain = false;
};

// One connection to the broker, kept up from its own thread: a lost or
// refused connection is tried again after a pause that doubles up to the
// longest one, and every (re)connection subscribes again and calls
// onConnected, which publishes what subscribers must see again.
class BrokerLink {
 public:
  struct Handlers {
    std::function<Publication()> will;       // asked before every attempt
    std::vector<std::string> subscriptions;  // QoS 1
    std::function<void(const std::string& topic, const std::string& payload)> onMessage;
    std::function<void()> onConnected;
  };
  BrokerLink(BrokerOptions options, Handlers handlers);
  ~BrokerLink();
  BrokerLink(const BrokerLink&) = delete;
  BrokerLink& operator=(const BrokerLink&) = delete;

  void Start();
  // Publishes the last words (a clean disconnection sends no will), then
  // disconnects and ends the thread.
  void Stop(const std::vector<Publication>& last);
  // Hands the message to the client; false when not connected (the next
  // connection republishes the state anyway).
  bool Publish(const Publication& p);
  bool Connected() const { return connected_; }

 private:
  void Loop();
  bool TryConnect();

  BrokerOptions options_;
  Handlers handlers_;
  std::unique_ptr<mqtt::async_client> client_;
  std::atomic<bool> connected_{false};
  std::mutex mutex_;
  std::condition_variable wake_;
  bool stop_ = false;
  std::string lastComplaint_, tlsReason_;
  std::thread thread_;
};

// ---- Sparkplug B ------------------------------------------------------------------

// The line as a Sparkplug edge node (its axes the devices), its births, data
// and death. bdSeq counts the node's sessions with the broker (0 to 255, one
// more for each session, the will and the births of a session carrying the
// same, a rebirth too); seq counts the node's messages from its birth (0),
// wrapping at 256.
class SparkplugNode {
 public:
  SparkplugNode(std::string group, std::string node, std::vector<uint32_t> addresses);

  std::string Filter(const char* type) const;  // "spBv1.0/G/NCMD/N", ".../DCMD/N/+"
  // Before each connection: the next session's will (NDEATH).
  Publication NextSessionWill();
  // NBIRTH and every DBIRTH, with every metric; seq starts again.
  std::vector<Publication> Birth(const LineState& line, const std::map<uint32_t, AxisState>& axes);
  // NDATA and DDATA with the metrics that changed since they were last sent;
  // nothing before the first birth.
  std::vector<Publication> Data(const LineState& line, const std::map<uint32_t, AxisState>& axes);
  // A command's result for one device (or every device), as its result metric.
  std::vector<Publication> Result(std::optional<uint32_t> address, const std::string& text);
  // The death published on a clean end, as the will would have been.
  Publication Death() const;

  // A command for the node or one of its devices: whether it asks for a
  // rebirth, and the orders it holds; a write the bridge does not know, or a
  // payload that is no Sparkplug payload, goes to *refused.
  struct Decoded {
    std::optional<uint32_t> address;  // a device's command; none for the node's
    bool rebirth = false;
    std::vector<Order> orders;
    std::vector<std::string> refused;
  };
  Decoded Command(const std::string& topic, const std::string& payload) const;

 private:
  struct Metric;
  std::vector<Metric> NodeMetrics(const LineState& line) const;
  std::vector<Metric> DeviceMetrics(const AxisState& axis) const;
  // The payload, the next seq its own.
  std::string Encode(const std::vector<Metric>& metrics);
  std::string DeviceId(uint32_t address) const { return "axis" + std::to_string(address); }

  std::string group_, node_;
  std::vector<uint32_t> addresses_;
  std::mutex mutex_;
  int bdSeq_ = -1;
  uint64_t seq_ = 0;
  bool born_ = false;  // this session has had its birth
  std::map<std::string, std::string> lastNode_;                   // metric name -> encoded value
  std::map<uint32_t, std::map<std::string, std::string>> lastDevice_;
};

}  // namespace brenikctl
