// The console's HTTP server. One thread reads every connection without
// blocking and hands on only requests that have arrived whole, so a client
// that sends slowly, sends nothing or opens thousands of connections holds
// no thread. Whole requests wait in one of three lanes, each with threads of
// its own: a STOP behind a queue of page loads would come too late.
#pragma once

#include <httplib.h>

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

namespace brenikctl {

enum class Lane {
  Stop,     // stopping motion
  Control,  // who controls the line, and the heartbeat that keeps it
  Normal,   // everything else
};

struct HttpLimits {
  size_t connections = 1024;  // in total; the oldest waiting one makes room
  size_t perClient = 256;     // from one address, likewise
  size_t headerBytes = 8 * 1024;
  size_t headerCount = 64;
  size_t bodyBytes = 64 * 1024;
  int headerMs = 5000;  // from a request's first byte to the end of its headers
  int bodyMs = 5000;    // from there to the end of its body
  int idleMs = 15000;   // an open connection with no request begun
  int writeMs = 10000;  // a reply the client does not read
  // Requests waiting in one lane. Their connections cannot make room for
  // a newcomer, so all the lanes together hold fewer than perClient.
  size_t queued = 64;
  int workers = 4;  // threads of the normal lane
};

class HttpServer {
 public:
  using Handler = std::function<void(const httplib::Request&, httplib::Response&)>;
  // Asked on the reading thread as soon as a request's headers are in, before
  // its body is read: false answers with res as it stands and closes the
  // connection, so a refused request costs no more than its headers.
  using Guard = std::function<bool(const httplib::Request&, httplib::Response&)>;

  explicit HttpServer(HttpLimits limits = {});
  ~HttpServer();
  HttpServer(const HttpServer&) = delete;
  HttpServer& operator=(const HttpServer&) = delete;

  void Route(const std::string& method, const std::string& path, Lane lane, Handler handler);
  void SetGuard(Guard guard);
  // The port bound (0 asks for any free one), or -1 with errno set.
  int Bind(const std::string& address, int port);
  // Serves until Stop, then lets the handlers running finish.
  void Run();
  // From any thread.
  void Stop();

 private:
  friend struct HttpServerProbe;  // the fuzz harness drives the reading directly
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace brenikctl
