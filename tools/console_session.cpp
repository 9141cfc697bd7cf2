// Who may ask the console anything, and which page may change things: the
// session token, Host and Origin, the control handed from page to page, and
// the stop of everything a page started when it goes away.
#include <errno.h>
#include <sys/random.h>

#include <cstdio>
#include <stdexcept>

#include "console.h"

namespace brenikctl {
namespace console {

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

namespace {

// In the same time whatever the first difference.
bool SameSecret(const std::string& a, const std::string& b) {
  if (a.size() != b.size()) return false;
  unsigned char diff = 0;
  for (size_t i = 0; i < a.size(); ++i) diff |= static_cast<unsigned char>(a[i] ^ b[i]);
  return diff == 0;
}

}  // namespace

void Reply(httplib::Response& res, int status, const Json& body) {
  res.status = status;
  res.set_content(Text(body), "application/json");
  res.set_header("Cache-Control", "no-store");
}

Json Error(const std::string& why) { return Json{{"error", why}}; }

bool Console::Allowed(const Request& req, Response& res) {
  auto refuse = [&](const std::string& why) {
    res.status = 403;
    res.set_content(Text(Error(why)), "application/json");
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

// ---- the control and its hand-over ------------------------------------------------

void Console::Claim(const Request& req, Response& res) {
  const std::string client = Asked(req).Param("client");
  if (client.empty() || client.size() > 64) return Reply(res, 400, Error("no client id"));
  std::lock_guard<std::mutex> lock(mutex_);
  if (holder_.empty()) holder_ = client;
  if (holder_ == client) holderSeenMs_ = Now();
  Reply(res, 200, Json{{"controls", holder_ == client}});
}

void Console::Heartbeat(const Request& req, Response& res) {
  std::lock_guard<std::mutex> lock(mutex_);
  const bool controls = !holder_.empty() && Asked(req).Param("client") == holder_;
  if (controls) holderSeenMs_ = Now();
  Reply(res, 200, Json{{"controls", controls}});
}

// Sent by the page as it goes away (its tab closed, reloaded).
void Console::Bye(const Request& req, Response& res) {
  bool was;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    was = !holder_.empty() && Asked(req).Param("client") == holder_;
    if (was) holder_.clear();
  }
  if (was) std::fprintf(stderr, "brenikctl console: %s\n", StopAll("the controlling page closed", true).c_str());
  Reply(res, 200, Json{{"ok", "bye"}});
}

// Any page with the token may stop everything, in control or not.
// receivedMs (monotonic) lets a test split the latency into the page's part
// and the line's.
void Console::StopAllAsked(const Request&, Response& res) {
  const uint64_t received = Now();
  const std::string report = StopAll("STOP ALL", false);
  Reply(res, 200, Json{{"ok", report}, {"receivedMs", received}});
}

// A change asked for by a page: only the page in control may make it.
void Console::Answer(const Request& req, Response& res, Change change) {
  const Asked ask(req);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (ask.Param("client").empty() || ask.Param("client") != holder_)
      return Reply(res, 409, Error("another page controls the line; this one only watches"));
  }
  try {
    const std::string done = (this->*change)(ask);
    {
      std::lock_guard<std::mutex> lock(mutex_);
      message_ = done;
    }
    Reply(res, 200, Json{{"ok", done}});
  } catch (const std::invalid_argument& e) {
    Reply(res, 400, Error(e.what()));
  } catch (const std::out_of_range&) {
    Reply(res, 400, Error("a number is out of range"));
  } catch (const std::exception& e) {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      message_ = e.what();
      if (dynamic_cast<const Failure*>(&e)) NoteFailure(e.what());
    }
    Reply(res, 500, Error(e.what()));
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

// ---- stopping ---------------------------------------------------------------------

// The axes known to be moving first, then the rest. Every axis is stopped
// without waiting for the state's lock, which a page's reads may hold for a
// while, when the lock is not free at once.
std::vector<uint32_t> Console::AxesToStop(bool onlyStarted) {
  std::vector<uint32_t> axes;
  std::unique_lock<std::mutex> lock(mutex_, std::defer_lock);
  if (onlyStarted)
    lock.lock();
  else if (!lock.try_lock())
    return opt_.axes;
  if (xyRunning_) started_.insert({opt_.xAxis, opt_.yAxis});
  axes.assign(started_.begin(), started_.end());
  if (!onlyStarted)
    for (uint32_t n : opt_.axes)
      if (!started_.count(n)) axes.push_back(n);
  started_.clear();
  return axes;
}

// onlyStarted: the axes the page set moving (and the path it runs); else
// every axis the console knows. The path is aborted first, so that it sends
// nothing more; then each axis gets its Stop ahead of every queued poll.
std::string Console::StopAll(const char* why, bool onlyStarted) {
  abort_ = true;
  const std::vector<uint32_t> axes = AxesToStop(onlyStarted);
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
  job_ = std::thread([this, work = std::move(work)] { RunJob(work); });
  return true;
}

void Console::RunJob(const std::function<std::string()>& work) {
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
}

// A job a page asked for: refused while another runs.
std::string Console::Job(const std::string& name, std::function<std::string()> work) {
  std::string refusal;
  if (!StartJob(name, std::move(work), &refusal)) throw std::runtime_error(refusal);
  return name + " started";
}

}  // namespace console
}  // namespace brenikctl
