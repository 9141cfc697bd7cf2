// brenikctl console: one local web page over the public API. It moves
// motors, so it is careful about who may ask:
//
// - it listens on loopback unless told otherwise (--listen);
// - every request that changes anything carries the session token printed in
//   the page's address; Host and Origin must name this server, which turns
//   away DNS rebinding and cross-site requests before any frame is sent;
// - one page controls the line at a time (the others watch); when it stops
//   sending heartbeats, or says goodbye as its tab closes, every motion it
//   started is stopped;
// - the console's own exchanges go one at a time through a gate: the live
//   poll takes a bounded share of the line, and a STOP ALL goes before any
//   poll that has not started yet.
//
// One class over a few files: cmd_console.cpp opens the line and runs the
// server (console_http.cpp), console_state.cpp polls the line and tells the
// page what it knows, console_session.cpp decides who may ask and hands the
// control over, console_routes.cpp is the table of what the page can ask,
// and console_jobs.cpp the long tasks it starts.
#pragma once

#include <BrenikMotionCtrl.h>
#include <signal.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "console_http.h"
#include "ctl.h"
#include "ctl_line.h"
#include "ctl_pace.h"
#include "frames.h"

namespace brenikctl {

class PathAxis;

namespace console {

// Objects keep their keys in the order they were set: the page and its
// tests read the documents as the console always wrote them.
using Json = nlohmann::ordered_json;

// The document's text. Bytes that are not UTF-8 (a header, a parameter)
// become U+FFFD rather than failing the reply.
inline std::string Text(const Json& j) { return j.dump(-1, ' ', false, Json::error_handler_t::replace); }
// A text quoted as JSON quotes it, for messages that name what was sent.
inline std::string Quote(const std::string& s) { return Text(Json(s)); }

// Milliseconds of CLOCK_MONOTONIC (NowMs), the time base of the frame tap
// and of the simulator's frame log too, so library lines and frames share
// one time line.
uint64_t Now();

// 24 bytes from the operating system, in hex: the session token.
std::string RandomToken();

using Points = std::vector<std::pair<int32_t, int32_t>>;

// A path is one stop-and-go move per point: more than this would run for
// hours on a real line, and its preview would cost the console as much.
constexpr size_t kPointBudget = 20000;

struct AxisView {
  uint32_t number = 0;
  bool read = false;
  std::string error;
  LONG position = 0, setpoint = 0, done = 0, negative = 0, positive = 0, index = 0;
  LONG velocity = 0, velocitySet = 0, current = 0, currentSet = 0;
  ULONG enabled = 0;
  // When it last answered a whole poll, and how many polls in a row failed.
  uint64_t answeredMs = 0;
  uint32_t failedInRow = 0;
  // Read on asking (limits), or as last set from this console (switches).
  bool limitsRead = false;
  float maxVelocity = 0, maxAcceleration = 0, maxJerk = 0;
  std::string negativeSwitch, positiveSwitch;
};

// One failed exchange, as the page's error history shows it.
struct ErrorEntry {
  uint64_t timeMs;
  std::string text;
};

struct ControllerView {
  uint32_t address = 0;
  bool found = false;
  std::string error;
  ULONG serial = 0, version = 0;
  LONG date = 0, faults = 0;
  std::vector<std::string> faultTexts;
  std::vector<LONG> digitalIn, digitalOut, differentialIn;
  std::vector<float> analogIn;
};

struct TraceEntry {
  uint64_t seq;
  uint64_t timeMs;
  const char* kind;  // "lib" or "frame"
  std::string text;
};

struct DataLogCapture {
  uint32_t address = 1, axis = 0;
  LONG sampleTime = 0;
  std::vector<uint32_t> channels;
  std::vector<LONG> signals;
  std::vector<std::vector<LONG>> samples;
};

struct Options {
  std::string listen = "127.0.0.1";
  int httpPort = 0;  // 0: any free port
  std::vector<std::string> allowHosts;
  std::vector<uint32_t> axes = {1, 2, 3, 4};
  std::vector<uint32_t> controllers = {1};
  uint32_t xAxis = 1, yAxis = 2;
  int pollHz = 20;
  int heartbeatMs = 600;
};

// What the page sent with a request, each field read by the same checks as
// the command line's (the one set of rules in ctl.h); a refusal names the
// field as the page labels it, and is thrown before anything is sent.
class Asked {
 public:
  explicit Asked(const httplib::Request& req) : req_(req) {}
  // The parameter as sent; "" when it was not.
  std::string Param(const std::string& name) const;
  // The parameter, refused unless given and passed by check.
  std::string Field(const std::string& name, const std::string& label, const CLI::Validator& check) const;
  // The field as a number, or fallback when it was not sent.
  long Number(const std::string& name, const std::string& label, const CLI::Validator& check, long fallback) const;

 private:
  const httplib::Request& req_;
};

class Console {
 public:
  Console(const Options& o, const Where& w);
  ~Console();
  Console(const Console&) = delete;
  Console& operator=(const Console&) = delete;

  int Run();

 private:
  using Request = httplib::Request;
  using Response = httplib::Response;
  // A change a page asks for: what was done, for the page's message; a
  // refusal is thrown.
  using Change = std::string (Console::*)(const Asked&);
  struct Route;
  struct AxisOp;
  static const std::vector<Route>& RouteTable();
  static const std::vector<AxisOp>& AxisOps();

  // -- the line (cmd_console.cpp)
  void OpenLine();
  bool Listen(HttpServer& server);
  int Serve(HttpServer& server, const sigset_t& signals);
  bmc::Ref<TolAxis>& AxisObject(uint32_t n);
  bmc::Ref<TolvaController>& ControllerObject(uint32_t address);

  // -- polling, trace and what the page is shown (console_state.cpp)
  void PollLoop();
  void PollOnce(size_t cycle, bool pathOnly);
  void PollAxis(AxisView& v, bool pathOnly, bool full, size_t polled);
  void KeepPoll(const std::vector<AxisView>& read);
  void OnFrame(const bmc::TappedFrame& frame);
  void OnTrace(const std::string& line);
  void AddTrace(uint64_t timeMs, const char* kind, std::string text);
  void NoteFailure(const std::string& text);
  void ReadLimits(uint32_t axis);
  Json StateJson(uint64_t traceSince, uint64_t historySince, uint64_t errorsSince, const std::string& client);
  Json LineJson() const;
  Json AxesJson() const;
  Json HistoryJson(uint64_t since) const;
  Json ControllersJson() const;
  Json XyJson() const;
  Json ErrorsJson(uint64_t since) const;
  Json TraceJson(uint64_t since) const;

  // -- who may ask, and who controls the line (console_session.cpp)
  bool Allowed(const Request& req, Response& res);
  void WatchLoop();
  std::string StopAll(const char* why, bool onlyStarted);
  std::vector<uint32_t> AxesToStop(bool onlyStarted);
  void MarkMoving(uint32_t axis);
  bool StartJob(const std::string& name, std::function<std::string()> work, std::string* refusal);
  void RunJob(const std::function<std::string()>& work);
  std::string Job(const std::string& name, std::function<std::string()> work);
  void Answer(const Request& req, Response& res, Change change);
  void Claim(const Request& req, Response& res);
  void Heartbeat(const Request& req, Response& res);
  void Bye(const Request& req, Response& res);
  void StopAllAsked(const Request& req, Response& res);

  // -- what the page asks for (console_routes.cpp)
  void Routes(HttpServer& server);
  void GetState(const Request& req, Response& res);
  void GetPreview(const Request& req, Response& res);
  void GetDataLog(const Request& req, Response& res);
  void GetDataLogCsv(const Request& req, Response& res);
  std::string AskSearch(const Asked& ask);
  std::string AskLine(const Asked& ask);
  std::string AskScan(const Asked& ask);
  std::string AskController(const Asked& ask);
  std::string AskAxis(const Asked& ask);
  std::string AskPath(const Asked& ask);
  std::string AskDataLog(const Asked& ask);
  void AxisCall(uint32_t axis, const std::function<HRESULT(TolAxis*)>& f, const std::string& what);
  std::string AxisEnable(const Asked& ask, uint32_t axis, const std::string& op);
  std::string AxisStop(const Asked& ask, uint32_t axis, const std::string& op);
  std::string AxisJog(const Asked& ask, uint32_t axis, const std::string& op);
  std::string AxisMove(const Asked& ask, uint32_t axis, const std::string& op);
  std::string AxisZero(const Asked& ask, uint32_t axis, const std::string& op);
  std::string AxisLimits(const Asked& ask, uint32_t axis, const std::string& op);
  std::string AxisReadLimits(const Asked& ask, uint32_t axis, const std::string& op);
  std::string AxisHome(const Asked& ask, uint32_t axis, const std::string& op);

  // -- the long tasks (console_jobs.cpp)
  std::string Search();
  std::string ScanControllers();
  std::string ReadController(uint32_t address);
  void ReadControllerInto(TolvaController* c, ControllerView& v);
  std::string CaptureDataLog(DataLogCapture cap, long samples, long time, const std::string& trigger);
  std::string RunPath(const std::string& shape, const std::vector<int32_t>& a);
  Points Preview(const std::string& shape, const std::vector<int32_t>& a, std::pair<int32_t, int32_t>* from,
                 std::string* error);
  size_t PathBound(const std::string& shape, const std::vector<int32_t>& a);
  std::string HomeAxis(uint32_t axis, LONG direction, LONG distance);

  Options opt_;
  Where where_;
  const std::string token_;
  std::set<std::string> hosts_;  // the Host values this server answers to
  uint64_t startMs_;

  Line line_;
  std::optional<LoggedFrame> lastRequest_;

  bmc::Ref<TolvaControlSystem> sys_;
  bmc::Ref<TolNetInterface> net_;
  std::map<uint32_t, bmc::Ref<TolAxis>> axisObjects_;
  std::map<uint32_t, bmc::Ref<TolvaController>> controllerObjects_;
  LineGate gate_;

  // Everything below is shared with the page's requests, under mutex_.
  std::mutex mutex_;
  std::condition_variable wake_;
  bool quit_ = false;
  bool lineOpen_ = false;
  LONG rate_ = 0, timeout_ = 0;
  std::string portName_, portPath_;
  // A new table's steps, which the console's paths keep.
  LONG xStep_ = 100, yStep_ = 100;
  // The rate search's progress, told by the library's trace.
  int searchStep_ = -1;
  bool searching_ = false;
  std::vector<std::string> searchStates_;
  std::map<uint32_t, AxisView> axes_;
  std::deque<std::pair<uint64_t, std::vector<LONG>>> history_;  // time, one position per axis
  uint64_t historySeq_ = 0;
  double pollHz_ = 0, pollShare_ = 0;
  uint64_t firstPositionMs_ = 0;
  std::map<uint32_t, ControllerView> controllers_;
  // The page in control, and when it was last heard of.
  std::string holder_;
  uint64_t holderSeenMs_ = 0;
  std::set<uint32_t> started_;  // axes the controlling page set moving
  std::string jobName_, jobResult_, jobError_, jobProgress_;
  bool jobRunning_ = false;
  std::thread job_;
  std::atomic<bool> abort_{false};
  std::string message_;  // the last thing done or refused, for the page
  // The XY table's last path.
  std::string xyShape_;
  Points xyCommanded_, xyTrack_;
  bool xyRunning_ = false;
  std::vector<PathAxis*> xyAxes_;
  std::optional<DataLogCapture> dataLog_;
  uint64_t dataLogVersion_ = 0;
  // The line's truth: failed exchanges counted and kept with their times.
  uint64_t failures_ = 0, timeouts_ = 0;
  uint64_t lastAnswerMs_ = 0;
  // Polled reads failed in a row, whichever axes they were for: one silent
  // axis among answering ones never makes two, a silent line soon does.
  uint32_t lineFailedInRow_ = 0, lineSilentAfter_ = 2;
  std::deque<ErrorEntry> errors_;
  uint64_t errorSeq_ = 0;
  std::deque<TraceEntry> trace_;
  uint64_t traceSeq_ = 0;
  std::string lastStopReport_;
};

// The points of a path so far: a line's start (where the table stood), then
// the targets sent.
Points PathPoints(const std::string& shape, std::pair<int32_t, int32_t> start, const PathAxis& x, const PathAxis& y);

// [[x, y], ...]
Json PointsJson(const Points& points);

// Why a path of that many points is refused.
std::string BudgetRefusal(size_t bound);

// A reply of JSON that no cache keeps.
void Reply(httplib::Response& res, int status, const Json& body);
// {"error": why}
Json Error(const std::string& why);

}  // namespace console
}  // namespace brenikctl
