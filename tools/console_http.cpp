#include "console_http.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/epoll.h>
#include <sys/eventfd.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>
#include <thread>
#include <tuple>
#include <unordered_map>
#include <vector>

#include "clock.h"

namespace brenikctl {
namespace {

const char* Reason(int status) {
  switch (status) {
    case 200: return "OK";
    case 204: return "No Content";
    case 400: return "Bad Request";
    case 403: return "Forbidden";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 408: return "Request Timeout";
    case 409: return "Conflict";
    case 411: return "Length Required";
    case 413: return "Payload Too Large";
    case 431: return "Request Header Fields Too Large";
    case 500: return "Internal Server Error";
    case 501: return "Not Implemented";
    case 503: return "Service Unavailable";
    default: return "Unknown";
  }
}

std::string Serialize(const httplib::Response& res, bool close) {
  const int status = res.status < 0 ? 200 : res.status;
  std::string out = "HTTP/1.1 " + std::to_string(status) + " " + Reason(status) + "\r\n";
  for (const auto& [name, value] : res.headers) {
    if (name.find_first_of("\r\n") != std::string::npos || value.find_first_of("\r\n") != std::string::npos) continue;
    out += name + ": " + value + "\r\n";
  }
  out += "Content-Length: " + std::to_string(res.body.size()) + "\r\n";
  out += close ? "Connection: close\r\n\r\n" : "Connection: keep-alive\r\n\r\n";
  return out + res.body;
}

// What epoll hands back for a descriptor: the fd with the connection's id
// (0 for the server's own descriptors), since a closed fd is reused at once.
uint64_t EventKey(int fd, uint64_t id) { return (id << 32) | static_cast<uint32_t>(fd); }

std::string ErrorReply(int status, const std::string& why) {
  httplib::Response res;
  res.status = status;
  const nlohmann::ordered_json body = {{"error", why}};
  res.set_content(body.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace), "application/json");
  return Serialize(res, true);
}

bool Token(const std::string& s) {
  return !s.empty() && s.find_first_of(" \t\r\n:()<>@,;\\\"/[]?={}") == std::string::npos;
}

std::string Trim(const std::string& s) {
  const size_t a = s.find_first_not_of(" \t");
  if (a == std::string::npos) return "";
  return s.substr(a, s.find_last_not_of(" \t") - a + 1);
}

}  // namespace

struct HttpServer::Impl {
  struct Route {
    Lane lane;
    Handler handler;
  };
  enum class State { Head, Body, Busy, Writing };
  struct Conn {
    int fd = -1;
    uint64_t id = 0;
    std::string peer;
    State state = State::Head;
    std::string in, out;
    size_t outAt = 0;
    size_t scanned = 0;  // of `in`, searched for the end of the headers
    bool closeAfter = false;
    bool registered = false;  // with epoll
    int64_t since = 0;        // when it began waiting for what it owes us
    bool waiting = false;     // in the eviction order
    int64_t deadline = 0;     // when it is closed unless it delivers
    std::unique_ptr<httplib::Request> req;
    size_t bodyLength = 0;
    const Route* route = nullptr;
  };
  struct Job {
    int fd;
    uint64_t id;
    std::unique_ptr<httplib::Request> req;
    const Route* route;
  };
  struct Done {
    int fd;
    uint64_t id;
    std::string bytes;
    bool close;
  };
  struct Queue {
    std::mutex mutex;
    std::condition_variable ready;
    std::deque<Job> jobs;
    std::vector<std::thread> threads;
  };

  HttpLimits limits;
  std::map<std::pair<std::string, std::string>, Route> routes;
  Guard guard;
  int listenFd = -1, epollFd = -1, wakeFd = -1;
  std::atomic<bool> stopping{false};
  std::unordered_map<int, std::unique_ptr<Conn>> conns;
  std::unordered_map<std::string, size_t> perClient;
  // The connections that owe us a request, oldest first, of all and of each
  // address: a newcomer's place is found without a look at every one.
  using Order = std::set<std::tuple<int64_t, uint64_t, int>>;
  Order waitingAll;
  std::unordered_map<std::string, Order> waitingOf;
  uint64_t nextId = 0;
  Queue lanes[3];
  std::mutex doneMutex;
  std::vector<Done> done;

  Queue& LaneOf(Lane lane) { return lanes[static_cast<int>(lane)]; }

  // Events 0: not watched at all, as while its request is served (a hung-up
  // client would otherwise be reported over and over).
  void Watch(Conn& c, uint32_t events) {
    if (events == 0) {
      if (c.registered) epoll_ctl(epollFd, EPOLL_CTL_DEL, c.fd, nullptr);
      c.registered = false;
      return;
    }
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = EventKey(c.fd, c.id);
    if (epoll_ctl(epollFd, c.registered ? EPOLL_CTL_MOD : EPOLL_CTL_ADD, c.fd, &ev) == 0) c.registered = true;
  }

  void Unwait(Conn& c) {
    if (!c.waiting) return;
    const auto key = std::make_tuple(c.since, c.id, c.fd);
    waitingAll.erase(key);
    auto of = waitingOf.find(c.peer);
    if (of != waitingOf.end()) {
      of->second.erase(key);
      if (of->second.empty()) waitingOf.erase(of);
    }
    c.waiting = false;
  }
  void Wait(Conn& c, int64_t since) {
    Unwait(c);
    c.since = since;
    const auto key = std::make_tuple(c.since, c.id, c.fd);
    waitingAll.insert(key);
    waitingOf[c.peer].insert(key);
    c.waiting = true;
  }

  void Close(int fd) {
    auto it = conns.find(fd);
    if (it == conns.end()) return;
    Unwait(*it->second);
    auto pc = perClient.find(it->second->peer);
    if (pc != perClient.end() && --pc->second == 0) perClient.erase(pc);
    if (it->second->registered) epoll_ctl(epollFd, EPOLL_CTL_DEL, fd, nullptr);
    ::close(fd);
    conns.erase(it);
  }

  // The connection that has waited longest for a request, or for its reply
  // to be read (of one address, or of any): it gives up its place to a
  // newcomer. Those whose request is being served are not in the order.
  bool Evict(const std::string* peer) {
    const Order* order = &waitingAll;
    if (peer) {
      auto of = waitingOf.find(*peer);
      if (of == waitingOf.end()) return false;
      order = &of->second;
    }
    if (order->empty()) return false;
    Close(std::get<2>(*order->begin()));
    return true;
  }

  void WaitForRequest(Conn& c, int64_t now) {
    c.state = State::Head;
    c.req.reset();
    c.route = nullptr;
    Wait(c, now);
    c.deadline = now + (c.in.empty() ? limits.idleMs : limits.headerMs);
    Watch(c, EPOLLIN | EPOLLRDHUP);
  }

  void Reply(Conn& c, std::string bytes, bool close) {
    c.out = std::move(bytes);
    c.outAt = 0;
    c.closeAfter = close;
    // A client that does not read its reply may lose it to a newcomer.
    Wait(c, NowMs());
    c.state = State::Writing;
    c.deadline = NowMs() + limits.writeMs;
    Flush(c);
  }

  // Writes what the socket takes; the rest when it can take more.
  void Flush(Conn& c) {
    while (c.outAt < c.out.size()) {
      const ssize_t n = ::send(c.fd, c.out.data() + c.outAt, c.out.size() - c.outAt, MSG_NOSIGNAL);
      if (n > 0) {
        c.outAt += static_cast<size_t>(n);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) {
        Watch(c, EPOLLOUT);
        return;
      }
      return Close(c.fd);
    }
    if (c.closeAfter) return Close(c.fd);
    c.out.clear();
    c.out.shrink_to_fit();
    WaitForRequest(c, NowMs());
    // A request sent before the reply was read.
    Parse(c);
  }

  void Refuse(Conn& c, int status, const std::string& why) { Reply(c, ErrorReply(status, why), true); }

  // The headers of one request, from the start of `in` to `end`.
  bool ReadHead(Conn& c, size_t end) {
    auto req = std::make_unique<httplib::Request>();
    size_t lineEnd = c.in.find("\r\n");
    const std::string first = c.in.substr(0, lineEnd);
    const size_t s1 = first.find(' '), s2 = first.rfind(' ');
    if (s1 == std::string::npos || s2 == s1) return Refuse(c, 400, "malformed request line"), false;
    req->method = first.substr(0, s1);
    req->target = first.substr(s1 + 1, s2 - s1 - 1);
    req->version = first.substr(s2 + 1);
    if (req->version != "HTTP/1.1" && req->version != "HTTP/1.0")
      return Refuse(c, 400, "only HTTP/1.0 and 1.1 are spoken here"), false;
    size_t count = 0;
    for (size_t at = lineEnd + 2; at < end; at = lineEnd + 2) {
      lineEnd = c.in.find("\r\n", at);
      const std::string line = c.in.substr(at, lineEnd - at);
      const size_t colon = line.find(':');
      if (colon == std::string::npos || !Token(line.substr(0, colon)))
        return Refuse(c, 400, "malformed header line"), false;
      if (++count > limits.headerCount) return Refuse(c, 431, "too many header fields"), false;
      req->headers.emplace(line.substr(0, colon), Trim(line.substr(colon + 1)));
    }
    const size_t q = req->target.find('?');
    req->path = req->target.substr(0, q);
    if (q != std::string::npos) httplib::detail::parse_query_text(req->target.substr(q + 1), req->params);
    req->remote_addr = c.peer;
    const std::string connection = req->get_header_value("Connection");
    c.closeAfter = req->version == "HTTP/1.0" ? connection.find("eep-alive") == std::string::npos
                                              : connection.find("lose") != std::string::npos;
    if (req->has_header("Transfer-Encoding")) return Refuse(c, 411, "send the body with a Content-Length"), false;
    // The guard reads the first of each; a second would go unchecked to
    // whatever reads the last.
    for (const char* once : {"Host", "Origin"})
      if (req->get_header_value_count(once) > 1) return Refuse(c, 400, std::string("more than one ") + once), false;
    c.bodyLength = 0;
    if (req->has_header("Content-Length")) {
      const std::string length = req->get_header_value("Content-Length");
      if (req->get_header_value_count("Content-Length") != 1 || length.empty() || length.size() > 12 ||
          length.find_first_not_of("0123456789") != std::string::npos)
        return Refuse(c, 400, "malformed Content-Length"), false;
      c.bodyLength = std::stoull(length);
      if (c.bodyLength > limits.bodyBytes)
        return Refuse(c, 413, "a body is at most " + std::to_string(limits.bodyBytes) + " bytes"), false;
    }
    auto route = routes.find({req->method, req->path});
    if (route == routes.end()) {
      const bool known =
          std::any_of(routes.begin(), routes.end(), [&](const auto& r) { return r.first.second == req->path; });
      return Refuse(c, known ? 405 : 404, known ? "not with this method" : "no such page"), false;
    }
    if (guard) {
      httplib::Response res;
      if (!guard(*req, res)) {
        Reply(c, Serialize(res, true), true);
        return false;
      }
    }
    c.in.erase(0, end + 4);
    c.scanned = 0;
    c.req = std::move(req);
    c.route = &route->second;
    c.state = State::Body;
    c.deadline = NowMs() + limits.bodyMs;
    return true;
  }

  // Acts on what `in` holds: headers, then the body, then the request goes
  // to its lane.
  void Parse(Conn& c) {
    if (c.state == State::Head) {
      const size_t from = c.scanned > 3 ? c.scanned - 3 : 0;
      const size_t end = c.in.find("\r\n\r\n", from);
      if (end == std::string::npos) {
        c.scanned = c.in.size();
        if (c.in.size() > limits.headerBytes)
          Refuse(c, 431, "the request's headers pass " + std::to_string(limits.headerBytes) + " bytes");
        return;
      }
      if (end + 4 > limits.headerBytes)
        return Refuse(c, 431, "the request's headers pass " + std::to_string(limits.headerBytes) + " bytes");
      if (!ReadHead(c, end)) return;
    }
    if (c.state != State::Body || c.in.size() < c.bodyLength) return;
    c.req->body = c.in.substr(0, c.bodyLength);
    c.in.erase(0, c.bodyLength);
    if (c.req->get_header_value("Content-Type").rfind("application/x-www-form-urlencoded", 0) == 0)
      httplib::detail::parse_query_text(c.req->body, c.req->params);
    Queue& lane = LaneOf(c.route->lane);
    {
      std::lock_guard<std::mutex> lock(lane.mutex);
      if (lane.jobs.size() >= limits.queued) {
        c.req.reset();
        return Refuse(c, 503, "the console is busy; ask again");
      }
      lane.jobs.push_back(Job{c.fd, c.id, std::move(c.req), c.route});
    }
    lane.ready.notify_one();
    Unwait(c);
    c.state = State::Busy;
    // Nothing more is read until the reply is out.
    Watch(c, 0);
  }

  void Read(int fd) {
    char buf[16 * 1024];
    const uint64_t id = conns.at(fd)->id;
    for (;;) {
      auto it = conns.find(fd);
      // Parse may have answered and closed it.
      if (it == conns.end() || it->second->id != id) return;
      Conn& c = *it->second;
      if (c.state == State::Busy || c.state == State::Writing) return;
      const ssize_t n = ::recv(c.fd, buf, sizeof buf, 0);
      if (n > 0) {
        if (c.in.empty() && c.state == State::Head) c.deadline = NowMs() + limits.headerMs;
        c.in.append(buf, static_cast<size_t>(n));
        Parse(c);
        it = conns.find(fd);
        if (it == conns.end() || it->second->id != id) return;
        if (it->second->state == State::Busy || it->second->state == State::Writing) return;
        // More than a request and its body can be: it is not reading our
        // replies, or it is not speaking HTTP.
        if (it->second->in.size() > limits.headerBytes + limits.bodyBytes) return Close(fd);
        continue;
      }
      if (n < 0 && errno == EINTR) continue;
      if (n < 0 && (errno == EAGAIN || errno == EWOULDBLOCK)) return;
      return Close(fd);
    }
  }

  void Accept() {
    for (int i = 0; i < 256; ++i) {
      sockaddr_storage addr{};
      socklen_t len = sizeof addr;
      const int fd = accept4(listenFd, reinterpret_cast<sockaddr*>(&addr), &len, SOCK_NONBLOCK | SOCK_CLOEXEC);
      if (fd < 0) {
        if (errno == EINTR || errno == ECONNABORTED) continue;
        // Out of descriptors: the oldest waiting connection makes room.
        if ((errno == EMFILE || errno == ENFILE) && Evict(nullptr)) continue;
        return;
      }
      char host[INET6_ADDRSTRLEN] = "";
      if (addr.ss_family == AF_INET)
        inet_ntop(AF_INET, &reinterpret_cast<sockaddr_in*>(&addr)->sin_addr, host, sizeof host);
      else if (addr.ss_family == AF_INET6)
        inet_ntop(AF_INET6, &reinterpret_cast<sockaddr_in6*>(&addr)->sin6_addr, host, sizeof host);
      const std::string peer = host;
      auto pc = perClient.find(peer);
      if (pc != perClient.end() && pc->second >= limits.perClient && !Evict(&peer)) {
        ::close(fd);
        continue;
      }
      if (conns.size() >= limits.connections && !Evict(nullptr)) {
        ::close(fd);
        continue;
      }
      const int one = 1;
      setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      auto c = std::make_unique<Conn>();
      c->fd = fd;
      c->id = ++nextId;
      c->peer = peer;
      ++perClient[peer];
      Conn& ref = *c;
      conns[fd] = std::move(c);
      WaitForRequest(ref, NowMs());
      if (!ref.registered) Close(fd);
    }
  }

  void Sweep(int64_t now) {
    std::vector<int> late;
    for (auto& [fd, c] : conns)
      if (c->state != State::Busy && now >= c->deadline) late.push_back(fd);
    for (int fd : late) {
      Conn& c = *conns[fd];
      if (c.state == State::Writing || (c.state == State::Head && c.in.empty()))
        Close(fd);
      else
        Refuse(c, 408, "the request took too long to arrive");
    }
  }

  void Deliver() {
    std::vector<Done> ready;
    {
      std::lock_guard<std::mutex> lock(doneMutex);
      ready.swap(done);
    }
    for (Done& d : ready) {
      auto it = conns.find(d.fd);
      if (it == conns.end() || it->second->id != d.id) continue;
      Reply(*it->second, std::move(d.bytes), d.close || it->second->closeAfter);
    }
  }

  void Serve(Queue& q) {
    for (;;) {
      Job job;
      {
        std::unique_lock<std::mutex> lock(q.mutex);
        q.ready.wait(lock, [&] { return stopping || !q.jobs.empty(); });
        if (q.jobs.empty()) return;
        job = std::move(q.jobs.front());
        q.jobs.pop_front();
      }
      httplib::Response res;
      std::string reply;
      bool close = false;
      try {
        job.route->handler(*job.req, res);
        reply = Serialize(res, false);
      } catch (const std::exception& e) {
        // The reason is outside text: quoted, so the page always gets JSON.
        reply = ErrorReply(500, std::string("internal: ") + e.what());
        close = true;
      }
      {
        std::lock_guard<std::mutex> lock(doneMutex);
        done.push_back(Done{job.fd, job.id, std::move(reply), close});
      }
      const uint64_t one = 1;
      (void)!::write(wakeFd, &one, sizeof one);
    }
  }
};

HttpServer::HttpServer(HttpLimits limits) : impl_(std::make_unique<Impl>()) {
  impl_->limits = limits;
  impl_->wakeFd = eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC);
}

HttpServer::~HttpServer() {
  Stop();
  for (auto& q : impl_->lanes)
    for (auto& t : q.threads)
      if (t.joinable()) t.join();
  for (auto& [fd, c] : impl_->conns) ::close(fd);
  if (impl_->listenFd >= 0) ::close(impl_->listenFd);
  if (impl_->epollFd >= 0) ::close(impl_->epollFd);
  if (impl_->wakeFd >= 0) ::close(impl_->wakeFd);
}

void HttpServer::Route(const std::string& method, const std::string& path, Lane lane, Handler handler) {
  impl_->routes[{method, path}] = Impl::Route{lane, std::move(handler)};
}

void HttpServer::SetGuard(Guard guard) { impl_->guard = std::move(guard); }

int HttpServer::Bind(const std::string& address, int port) {
  // Every connection is a descriptor: as many as the hard limit allows, and
  // the bound on connections within them.
  rlimit files{};
  if (getrlimit(RLIMIT_NOFILE, &files) == 0) {
    const rlim_t want = std::min<rlim_t>(files.rlim_max, impl_->limits.connections + 256);
    if (files.rlim_cur < want) {
      files.rlim_cur = want;
      setrlimit(RLIMIT_NOFILE, &files);
    }
    getrlimit(RLIMIT_NOFILE, &files);
    if (files.rlim_cur != RLIM_INFINITY && files.rlim_cur < impl_->limits.connections + 64)
      impl_->limits.connections = files.rlim_cur > 128 ? files.rlim_cur - 64 : 64;
  }
  addrinfo hints{}, *found = nullptr;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_PASSIVE | AI_NUMERICSERV;
  const std::string service = std::to_string(port);
  if (getaddrinfo(address.c_str(), service.c_str(), &hints, &found) != 0) return -1;
  int fd = -1;
  for (addrinfo* a = found; a && fd < 0; a = a->ai_next) {
    fd = socket(a->ai_family, a->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, a->ai_protocol);
    if (fd < 0) continue;
    const int one = 1;
    setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    if (bind(fd, a->ai_addr, a->ai_addrlen) != 0 || listen(fd, SOMAXCONN) != 0) {
      ::close(fd);
      fd = -1;
    }
  }
  freeaddrinfo(found);
  if (fd < 0) return -1;
  sockaddr_storage bound{};
  socklen_t len = sizeof bound;
  getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &len);
  impl_->listenFd = fd;
  return ntohs(bound.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&bound)->sin6_port
                                           : reinterpret_cast<sockaddr_in*>(&bound)->sin_port);
}

void HttpServer::Run() {
  Impl& s = *impl_;
  s.epollFd = epoll_create1(EPOLL_CLOEXEC);
  epoll_event ev{};
  ev.events = EPOLLIN;
  ev.data.u64 = EventKey(s.listenFd, 0);
  epoll_ctl(s.epollFd, EPOLL_CTL_ADD, s.listenFd, &ev);
  ev.data.u64 = EventKey(s.wakeFd, 0);
  epoll_ctl(s.epollFd, EPOLL_CTL_ADD, s.wakeFd, &ev);
  s.LaneOf(Lane::Stop).threads.emplace_back([&s] { s.Serve(s.LaneOf(Lane::Stop)); });
  s.LaneOf(Lane::Control).threads.emplace_back([&s] { s.Serve(s.LaneOf(Lane::Control)); });
  for (int i = 0; i < std::max(1, s.limits.workers); ++i)
    s.LaneOf(Lane::Normal).threads.emplace_back([&s] { s.Serve(s.LaneOf(Lane::Normal)); });

  int64_t nextSweep = NowMs() + 100;
  std::vector<epoll_event> events(256);
  while (!s.stopping) {
    const int n = epoll_wait(s.epollFd, events.data(), static_cast<int>(events.size()), 100);
    for (int i = 0; i < n; ++i) {
      const uint64_t key = events[static_cast<size_t>(i)].data.u64;
      const int fd = static_cast<int>(key & 0xFFFFFFFFu);
      const uint32_t what = events[static_cast<size_t>(i)].events;
      if (fd == s.listenFd) {
        s.Accept();
        continue;
      }
      if (fd == s.wakeFd) {
        uint64_t count;
        while (::read(s.wakeFd, &count, sizeof count) > 0) {
        }
        s.Deliver();
        continue;
      }
      auto it = s.conns.find(fd);
      if (it == s.conns.end()) continue;
      Impl::Conn& c = *it->second;
      // An event of a connection closed earlier in this batch, whose fd a
      // newcomer was given at once.
      if (key != EventKey(c.fd, c.id)) continue;
      if (c.state == Impl::State::Writing && (what & EPOLLOUT)) {
        s.Flush(c);
        continue;
      }
      if (what & EPOLLIN) {
        s.Read(fd);
        continue;
      }
      if (what & (EPOLLRDHUP | EPOLLHUP | EPOLLERR)) s.Close(fd);
    }
    const int64_t now = NowMs();
    if (now >= nextSweep) {
      s.Sweep(now);
      nextSweep = now + 100;
    }
  }
  for (auto& q : s.lanes) {
    { std::lock_guard<std::mutex> lock(q.mutex); }
    q.ready.notify_all();
  }
  for (auto& q : s.lanes)
    for (auto& t : q.threads)
      if (t.joinable()) t.join();
}

void HttpServer::Stop() {
  impl_->stopping = true;
  for (auto& q : impl_->lanes) {
    std::lock_guard<std::mutex> lock(q.mutex);
    q.ready.notify_all();
  }
  if (impl_->wakeFd >= 0) {
    const uint64_t one = 1;
    (void)!::write(impl_->wakeFd, &one, sizeof one);
  }
}

}  // namespace brenikctl
