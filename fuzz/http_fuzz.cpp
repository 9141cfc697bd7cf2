// The console's HTTP request reading: any bytes, in any pieces, on up to
// three connections of one client, with replies the client reads late or
// not at all and handlers that answer out of order. The server's own code
// reads, parses, refuses, queues, replies and closes; the harness only
// stands in for the clients, the worker threads and the clock.
//
// It is compiled into this file so the harness reaches the connection table
// without a socket of the network: each connection is one end of a local
// socket pair, the client holds the other.
#include "console_http.cpp"

#include <fuzzer/FuzzedDataProvider.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>

namespace brenikctl {
struct HttpServerProbe {
  using Impl = HttpServer::Impl;
};
}  // namespace brenikctl

namespace {

using brenikctl::HttpLimits;
using brenikctl::Lane;
using brenikctl::NowMs;
using brenikctl::Serialize;
using Impl = brenikctl::HttpServerProbe::Impl;

// Small enough that the fuzzer reaches every bound within its input.
HttpLimits Limits() {
  HttpLimits l;
  l.connections = 8;
  l.perClient = 3;
  l.headerBytes = 160;
  l.headerCount = 6;
  l.bodyBytes = 48;
  l.queued = 2;
  return l;
}

[[noreturn]] void Fail(const char* why) {
  fprintf(stderr, "http_fuzz: %s\n", why);
  abort();
}

struct Client {
  int fd = -1;    // the server's end
  int mine = -1;  // the client's end
};

int Open(Impl& s, Client& cl) {
  int sv[2];
  if (socketpair(AF_UNIX, SOCK_STREAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0, sv) != 0) return -1;
  // A small send buffer: a reply the client does not read soon blocks.
  const int small = 4096;
  setsockopt(sv[0], SOL_SOCKET, SO_SNDBUF, &small, sizeof small);
  auto c = std::make_unique<Impl::Conn>();
  c->fd = sv[0];
  c->id = ++s.nextId;
  c->peer = "client";
  ++s.perClient[c->peer];
  Impl::Conn& ref = *c;
  s.conns[sv[0]] = std::move(c);
  s.WaitForRequest(ref, NowMs());
  cl.fd = sv[0];
  cl.mine = sv[1];
  return 0;
}

bool Alive(Impl& s, const Client& cl) { return cl.fd >= 0 && s.conns.count(cl.fd); }

// A descriptor the server dropped from its table must be closed.
void Forget(Impl& s, Client& cl) {
  if (cl.fd < 0 || s.conns.count(cl.fd)) return;
  if (fcntl(cl.fd, F_GETFD) != -1) Fail("a connection left the table with its descriptor open");
  ::close(cl.mine);
  cl = Client{};
}

void Drain(int fd) {
  char buf[4096];
  while (::recv(fd, buf, sizeof buf, 0) > 0) {
  }
}

// Each request handed to a lane must be within every bound.
void Check(const Impl& s, const httplib::Request& req) {
  const HttpLimits& l = s.limits;
  if (req.headers.size() > l.headerCount) Fail("too many header fields let through");
  if (req.body.size() > l.bodyBytes) Fail("a body past its bound let through");
  if (req.has_header("Transfer-Encoding")) Fail("a chunked request let through");
  if (req.get_header_value_count("Content-Length") > 1) Fail("two Content-Lengths let through");
  if (req.get_header_value_count("Host") > 1) Fail("two Hosts let through");
  if (req.get_header_value_count("Origin") > 1) Fail("two Origins let through");
  if (req.get_header_value("Host") != "h") Fail("a request the guard refuses let through");
  const std::string length = req.get_header_value("Content-Length");
  if (req.body.size() != (length.empty() ? 0 : std::stoull(length))) Fail("a body not of its Content-Length");
  size_t head = req.method.size() + req.target.size() + req.version.size() + 4;
  for (const auto& [name, value] : req.headers) head += name.size() + value.size() + 3;
  if (head > l.headerBytes) Fail("headers past their bound let through");
}

// The lanes' worker threads: one waiting request answered, in lane order
// chosen by the input, so replies meet connections that moved on.
void Answer(Impl& s, FuzzedDataProvider& in) {
  Impl::Queue& lane = s.lanes[in.ConsumeIntegralInRange<int>(0, 2)];
  if (lane.jobs.empty()) return;
  Impl::Job job = std::move(lane.jobs.front());
  lane.jobs.pop_front();
  Check(s, *job.req);
  httplib::Response res;
  job.route->handler(*job.req, res);
  s.done.push_back(Impl::Done{job.fd, job.id, Serialize(res, false), in.ConsumeBool()});
  s.Deliver();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  FuzzedDataProvider in(data, size);
  Impl s;
  s.limits = Limits();
  s.routes[{"GET", "/"}] = Impl::Route{Lane::Normal, [](const httplib::Request&, httplib::Response& res) {
                                         res.set_content(std::string(3000, 'x'), "text/plain");
                                       }};
  s.routes[{"POST", "/stop"}] = Impl::Route{
      Lane::Stop, [](const httplib::Request& req, httplib::Response& res) { res.set_content(req.body, "text/plain"); }};
  s.routes[{"POST", "/control"}] =
      Impl::Route{Lane::Control, [](const httplib::Request&, httplib::Response& res) { res.status = 204; }};
  s.guard = [](const httplib::Request& req, httplib::Response& res) {
    if (req.get_header_value("Host") == "h") return true;
    res.status = 403;
    return false;
  };

  Client clients[3];
  while (in.remaining_bytes() > 0) {
    Client& cl = clients[in.ConsumeIntegralInRange<int>(0, 2)];
    switch (in.ConsumeIntegralInRange<int>(0, 5)) {
      case 0:
      case 1: {  // the client sends a piece
        if (cl.fd < 0 && Open(s, cl) != 0) break;
        // Pieces of requests as often as raw bytes, or the fuzzer seldom
        // gets a request past the guard to the bounds behind it.
        static const char* const kPieces[] = {
            "GET / HTTP/1.1\r\n", "POST /stop HTTP/1.1\r\n", "POST /control HTTP/1.0\r\n", "GET /stop HTTP/1.1\r\n",
            "Host: h\r\n", "Host: x\r\n", "host:h\r\n", "Origin: http://h\r\n", "Content-Length: 5\r\n",
            "Content-Length: 48\r\n", "Content-Length: 49\r\n", "content-length: 0\r\n", "Content-Length: 0005\r\n",
            "Transfer-Encoding: chunked\r\n", "Connection: close\r\n", "Connection: keep-alive\r\n", "X-A: 1\r\n",
            " folded\r\n", "\r\n", "\r\n\r\n", "hello",
        };
        const std::string piece = in.ConsumeBool()
                                      ? std::string(kPieces[in.ConsumeIntegralInRange<size_t>(
                                            0, sizeof kPieces / sizeof kPieces[0] - 1)])
                                      : in.ConsumeRandomLengthString(200);
        if (!piece.empty()) (void)!::send(cl.mine, piece.data(), piece.size(), MSG_NOSIGNAL);
        if (Alive(s, cl)) s.Read(cl.fd);
        break;
      }
      case 2:  // the client reads what it was sent
        if (cl.fd < 0) break;
        Drain(cl.mine);
        if (Alive(s, cl) && s.conns[cl.fd]->state == Impl::State::Writing) s.Flush(*s.conns[cl.fd]);
        break;
      case 3:
        Answer(s, in);
        break;
      case 4:  // the client hangs up
        if (cl.fd < 0) break;
        ::close(cl.mine);
        cl.mine = -1;
        if (Alive(s, cl)) s.Read(cl.fd);
        if (Alive(s, cl) && s.conns[cl.fd]->state == Impl::State::Writing) s.Flush(*s.conns[cl.fd]);
        break;
      case 5:  // time passes
        s.Sweep(NowMs() + in.ConsumeIntegralInRange<int>(0, 20000));
        break;
    }
    for (Client& c : clients) Forget(s, c);
  }
  // Whatever is still waiting is answered, then every connection times out.
  for (auto& lane : s.lanes)
    while (!lane.jobs.empty()) {
      Impl::Job job = std::move(lane.jobs.front());
      lane.jobs.pop_front();
      Check(s, *job.req);
      s.done.push_back(Impl::Done{job.fd, job.id, Serialize(httplib::Response(), true), true});
    }
  s.Deliver();
  s.Sweep(NowMs() + 3600 * 1000);
  s.Sweep(NowMs() + 7200 * 1000);
  for (Client& c : clients) Forget(s, c);
  if (!s.conns.empty() || !s.perClient.empty() || !s.waitingAll.empty() || !s.waitingOf.empty())
    Fail("the connection table kept a closed connection");
  for (Client& c : clients)
    if (c.fd >= 0) Fail("a connection outlived every time-out");
  return 0;
}
