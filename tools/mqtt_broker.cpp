/*
 * Keeps one MQTT connection up from a thread of its own, with the Paho client's own reconnecting
 * switched off. Loop sleeps while connected_ is set and otherwise calls TryConnect, which
 * connects, subscribes and then lets onConnected publish. The client's callbacks run on its
 * threads and reach the loop through mutex_ and wake_, so mutex_ must be free during an attempt.
 * Stop joins the thread before it uses the client itself, so the last messages never race a new
 * attempt.
 */
#include <mqtt/async_client.h>

#include <chrono>
#include <cstdio>

#include "mqtt_bridge.h"

namespace brenikctl {

namespace {

bool Secure(const BrokerOptions& o) {
  return o.tls || o.uri.rfind("ssl://", 0) == 0 || o.uri.rfind("mqtts://", 0) == 0;
}

// The broker's refusal in words: the client names only the code.
std::string Complaint(const mqtt::exception& e) {
  static const char* const refusals[] = {nullptr, "unacceptable protocol version", "client id rejected",
                                         "server unavailable", "bad user name or password", "not authorized"};
  const int rc = e.get_return_code();
  // Codes 1 to 5 are the broker's own answers to a connect request; anything else, such as the -1
  // thrown in TryConnect, keeps the exception's text.
  if (rc >= 1 && rc <= 5) return std::string("the broker refused the connection: ") + refusals[rc];
  return e.what();
}

}  // namespace

BrokerLink::BrokerLink(BrokerOptions options, Handlers handlers)
    : options_(std::move(options)), handlers_(std::move(handlers)) {
  std::string uri = options_.uri;
  // The C client knows TLS addresses as ssl://.
  if (uri.rfind("mqtts://", 0) == 0) uri = "ssl://" + uri.substr(8);
  if (options_.tls && uri.rfind("tcp://", 0) == 0) uri = "ssl://" + uri.substr(6);
  // No persistence and no offline buffer: what was not delivered while the
  // broker was away is stale, and the state is published again on reconnect.
  client_ = std::make_unique<mqtt::async_client>(uri, options_.clientId, nullptr);
  // Taking the mutex after clearing the flag closes the gap between Loop's check of connected_ and
  // its sleep; without it the wake-up could fall in between and be lost.
  client_->set_connection_lost_handler([this](const std::string&) {
    connected_ = false;
    std::lock_guard<std::mutex> lock(mutex_);
    wake_.notify_all();
  });
  client_->set_message_callback([this](mqtt::const_message_ptr m) {
    if (handlers_.onMessage) handlers_.onMessage(m->get_topic(), m->get_payload_str());
  });
}

BrokerLink::~BrokerLink() {
  if (thread_.joinable()) Stop({});
}

void BrokerLink::Start() { thread_ = std::thread([this] { Loop(); }); }

bool BrokerLink::TryConnect() {
  mqtt::connect_options opts;
  // The broker forgets the subscriptions of a clean session when it ends, which is why each
  // attempt below subscribes again.
  opts.set_clean_session(true);
  opts.set_keep_alive_interval(options_.keepAliveS);
  opts.set_connect_timeout(5);
  opts.set_automatic_reconnect(false);  // our own loop: it asks for a new will each time
  if (!options_.username.empty()) opts.set_user_name(options_.username);
  if (!options_.password.empty()) opts.set_password(options_.password);
  if (Secure(options_)) {
    mqtt::ssl_options ssl;
    if (!options_.caFile.empty()) ssl.set_trust_store(options_.caFile);
    if (!options_.certFile.empty()) ssl.set_key_store(options_.certFile);
    if (!options_.keyFile.empty()) ssl.set_private_key(options_.keyFile);
    ssl.set_enable_server_cert_auth(true);
    ssl.set_verify(true);
    // The client's own failure says only "TCP/TLS connect failure"; TLS
    // says why (an unknown authority, a wrong name).
    ssl.set_error_handler([this](const std::string& why) {
      std::lock_guard<std::mutex> lock(mutex_);
      // Cuts trailing blanks, line ends and colons. A text of nothing else gives npos, and npos +
      // 1 is 0, so the reason stays empty and is not appended.
      tlsReason_ = why.substr(0, why.find_last_not_of(" \n\r:") + 1);
    });
    opts.set_ssl(std::move(ssl));
  }
  if (handlers_.will) {
    const Publication w = handlers_.will();
    opts.set_will(mqtt::will_options(w.topic, w.payload, w.qos, w.retain));
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    tlsReason_.clear();
  }
  try {
    if (!client_->connect(opts)->wait_for(std::chrono::seconds(10))) throw mqtt::exception(-1, "no answer");
    for (const std::string& s : handlers_.subscriptions)
      if (!client_->subscribe(s, 1)->wait_for(std::chrono::seconds(10)))
        throw mqtt::exception(-1, "no answer to the subscription to " + s);
    // Lost while subscribing: the lost handler has already said so.
    if (!client_->is_connected()) throw mqtt::exception(-1, "the connection was lost");
  } catch (const mqtt::exception& e) {
    std::string complaint = Complaint(e);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      if (!tlsReason_.empty()) complaint += ": " + tlsReason_;
    }
    // A broker that stays away would otherwise fill stderr with one line per attempt; only a
    // changed complaint is printed, and a success clears it so that the next outage is reported
    // anew.
    if (complaint != lastComplaint_) {
      std::fprintf(stderr, "brenikctl mqtt: broker %s: %s; trying again\n", options_.uri.c_str(), complaint.c_str());
      lastComplaint_ = complaint;
    }
    // A failed subscription leaves the connection open, so it is closed before the next try. An
    // exception here must not leave the thread, which would end the program.
    try {
      if (client_->is_connected()) client_->disconnect()->wait_for(std::chrono::seconds(2));
    } catch (const mqtt::exception&) {
    }
    return false;
  }
  lastComplaint_.clear();
  connected_ = true;
  std::fprintf(stderr, "brenikctl mqtt: connected to %s as %s\n", options_.uri.c_str(), options_.clientId.c_str());
  // Comes after connected_ is set, since Publish turns messages away until then.
  if (handlers_.onConnected) handlers_.onConnected();
  return true;
}

// Holds the mutex except during TryConnect, whose TLS handler locks it too. With the default
// limits the pauses run 500, 1000, 2000, 4000, 8000 and then 10000 ms, and start at 500 again
// after a success.
void BrokerLink::Loop() {
  int pauseMs = options_.backoffMinMs;
  std::unique_lock<std::mutex> lock(mutex_);
  while (!stop_) {
    if (connected_) {
      wake_.wait(lock, [&] { return stop_ || !connected_; });
      continue;
    }
    lock.unlock();
    const bool up = TryConnect();
    lock.lock();
    if (up) {
      pauseMs = options_.backoffMinMs;
      continue;
    }
    wake_.wait_for(lock, std::chrono::milliseconds(pauseMs), [&] { return stop_; });
    pauseMs = std::min(pauseMs * 2, options_.backoffMaxMs);
  }
}

// True means that the client took the message, not that it was delivered. The link can drop after
// the check, hence the catch.
bool BrokerLink::Publish(const Publication& p) {
  if (!connected_) return false;
  try {
    client_->publish(p.topic, p.payload.data(), p.payload.size(), p.qos, p.retain);
    return true;
  } catch (const mqtt::exception&) {
    return false;
  }
}

void BrokerLink::Stop(const std::vector<Publication>& last) {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    stop_ = true;
    wake_.notify_all();
  }
  if (thread_.joinable()) thread_.join();
  try {
    if (client_->is_connected()) {
      // Each message gets up to two seconds to be delivered before the disconnection follows it.
      for (const Publication& p : last)
        client_->publish(p.topic, p.payload.data(), p.payload.size(), p.qos, p.retain)
            ->wait_for(std::chrono::seconds(2));
      client_->disconnect()->wait_for(std::chrono::seconds(2));
    }
  } catch (const mqtt::exception&) {
  }
  connected_ = false;
}

}  // namespace brenikctl
