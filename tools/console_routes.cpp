// What the page can ask the console, as one table of routes: the page's own
// files, what anyone with the token may ask (the state, STOP ALL, the
// control), and the changes only the page in control may make. Every value
// is checked before the first frame of a change is sent.
#include <algorithm>
#include <climits>
#include <optional>
#include <stdexcept>

#include "console.h"
#include "console_assets.h"

namespace brenikctl {
namespace console {

// serve answers the request itself; change is a change only the page in
// control may make, answered by Answer.
struct Console::Route {
  // Each row fills exactly one of serve and change and leaves the other null. Routes tests change
  // first, so a row with neither set would register a call through a null pointer.
  const char* method;
  const char* path;
  Lane lane;
  void (Console::*serve)(const Request&, Response&);
  Change change;
};

// The operation's name is passed on to its method, so one method can serve two names: AxisEnable
// tells enable from disable by it, and AxisMove tells move from step.
struct Console::AxisOp {
  const char* op;
  std::string (Console::*run)(const Asked&, uint32_t axis, const std::string& op);
};

// A new request needs a row here and nothing in Routes. Put anything that alters the line or a
// controller in the change column, because only that way does it pass through Answer and its check
// for the page in control.
const std::vector<Console::Route>& Console::RouteTable() {
  static const std::vector<Route> routes = {
      {"GET", "/api/state", Lane::Normal, &Console::GetState, nullptr},
      {"POST", "/api/claim", Lane::Control, &Console::Claim, nullptr},
      {"POST", "/api/heartbeat", Lane::Control, &Console::Heartbeat, nullptr},
      {"POST", "/api/bye", Lane::Stop, &Console::Bye, nullptr},
      {"POST", "/api/stopall", Lane::Stop, &Console::StopAllAsked, nullptr},
      {"POST", "/api/search", Lane::Normal, nullptr, &Console::AskSearch},
      {"POST", "/api/line", Lane::Normal, nullptr, &Console::AskLine},
      {"POST", "/api/scan", Lane::Normal, nullptr, &Console::AskScan},
      {"POST", "/api/controller", Lane::Normal, nullptr, &Console::AskController},
      {"POST", "/api/axis", Lane::Normal, nullptr, &Console::AskAxis},
      {"GET", "/api/xy/preview", Lane::Normal, &Console::GetPreview, nullptr},
      {"POST", "/api/xy/run", Lane::Normal, nullptr, &Console::AskPath},
      {"POST", "/api/datalog", Lane::Normal, nullptr, &Console::AskDataLog},
      {"GET", "/api/datalog", Lane::Normal, &Console::GetDataLog, nullptr},
      {"GET", "/api/datalog.csv", Lane::Normal, &Console::GetDataLogCsv, nullptr},
  };
  return routes;
}

// AskAxis compares names exactly and takes the first match, so a name must appear only once.
const std::vector<Console::AxisOp>& Console::AxisOps() {
  static const std::vector<AxisOp> ops = {
      {"enable", &Console::AxisEnable}, {"disable", &Console::AxisEnable}, {"stop", &Console::AxisStop},
      {"jog", &Console::AxisJog},       {"move", &Console::AxisMove},      {"step", &Console::AxisMove},
      {"zero", &Console::AxisZero},     {"limits", &Console::AxisLimits},  {"readlimits", &Console::AxisReadLimits},
      {"home", &Console::AxisHome},
  };
  return ops;
}

// The handlers keep this, so the console must outlive the server's use of them. The guard runs
// Allowed, which checks Host and Origin for every path but asks for the token only under /api/.
void Console::Routes(HttpServer& server) {
  server.SetGuard([this](const Request& req, Response& res) { return Allowed(req, res); });
  for (const ConsoleAsset& asset : ConsoleAssets()) {
    // The asset is captured by value because the handler runs long after the loop's reference has
    // gone.
    server.Route("GET", asset.path, Lane::Normal, [asset](const Request&, Response& res) {
      res.set_content(reinterpret_cast<const char*>(asset.data), asset.size,
                      std::string(asset.type) + "; charset=utf-8");
      res.set_header("Cache-Control", "no-store");
      // The browser must keep to the type given above and not guess another from the content.
      res.set_header("X-Content-Type-Options", "nosniff");
      // No other page may show the console in a frame, where its buttons could be pressed without
      // the user seeing what they are. The frame-ancestors rule below says the same to browsers
      // that go by the policy.
      res.set_header("X-Frame-Options", "DENY");
      // Inline styles are allowed but inline scripts are not: scripts fall under default-src
      // 'self', so the page's script has to come from a file of its own.
      res.set_header("Content-Security-Policy",
                     "default-src 'self'; style-src 'self' 'unsafe-inline'; frame-ancestors 'none'");
    });
  }
  for (const Route& r : RouteTable()) {
    // A change goes through Answer, which checks who is in control and turns exceptions into
    // replies. A serve method is called directly and must handle its own errors.
    if (r.change)
      server.Route(r.method, r.path, r.lane,
                   [this, change = r.change](const Request& req, Response& res) { Answer(req, res, change); });
    else
      server.Route(r.method, r.path, r.lane,
                   [this, serve = r.serve](const Request& req, Response& res) { (this->*serve)(req, res); });
  }
}

// ---- what the page sent -------------------------------------------------------------

std::string Asked::Param(const std::string& name) const {
  // A missing parameter and an empty one look the same to callers: both give an empty string.
  return req_.has_param(name) ? req_.get_param_value(name) : std::string();
}

// Gives the text back only after the validator has passed it; a CLI11 validator returns an empty
// string for a good value and the reason for a bad one. The invalid_argument thrown otherwise
// becomes a 400 in Answer, with the label telling the user which field was wrong.
std::string Asked::Field(const std::string& name, const std::string& label, const CLI::Validator& check) const {
  std::string s = Param(name);
  if (s.empty()) throw std::invalid_argument(label + ": no value given");
  const std::string why = check(s);
  if (!why.empty()) throw std::invalid_argument(label + ": " + why);
  return s;
}

// The fallback is returned without being checked, so a caller can pass a mark such as -1 for "not
// given". A value that is present but bad still throws.
long Asked::Number(const std::string& name, const std::string& label, const CLI::Validator& check,
                   long fallback) const {
  if (Param(name).empty()) return fallback;
  return std::stol(Field(name, label, check));
}

namespace {

// A path's arguments, each checked as a position, or for home as a
// direction and a search distance.
std::vector<int32_t> PathArgs(const Asked& ask, std::string* shape) {
  *shape = ask.Param("shape");
  // The order of the names is the order of the arguments a0, a1 and so on, and their number is how
  // many are required. A line needs a0 and a1, an arc a0 to a7; further ones are not looked at.
  static const std::map<std::string, std::vector<const char*>> names = {
      {"line", {"X", "Y"}},
      {"ellipse", {"left", "top", "right", "bottom"}},
      {"arc", {"left", "top", "right", "bottom", "start X", "sign of start Y", "end X", "sign of end Y"}},
      {"home", {"X direction", "X distance", "Y direction", "Y distance"}}};
  const auto it = names.find(*shape);
  if (it == names.end()) throw std::invalid_argument("a path is a line, an ellipse, an arc or home");
  std::vector<int32_t> a;
  for (size_t i = 0; i < it->second.size(); ++i) {
    const std::string key = "a" + std::to_string(i);
    // Home alternates direction and distance, so the even places are directions. With a0 to a3
    // given, a0 and a2 are checked as directions, a1 and a3 as distances of at least 1.
    const bool direction = *shape == "home" && i % 2 == 0;
    const std::string s = ask.Field(key, it->second[i],
                                    direction          ? Direction()
                                    : *shape == "home" ? Whole(1, INT32_MAX, "a search distance")
                                                       : Whole(INT32_MIN, INT32_MAX, "a position"));
    // The narrowing loses nothing, since the validator has already held positions and distances to
    // the 32-bit range.
    a.push_back(static_cast<int32_t>(std::stol(s)));
  }
  return a;
}

// A number that must be a whole 32-bit one.
LONG Whole32(const Asked& ask, const char* key, const std::string& label, const std::string& what) {
  return static_cast<LONG>(std::stol(ask.Field(key, label, Whole(INT32_MIN, INT32_MAX, what))));
}

std::string AxisName(uint32_t axis) { return "axis " + std::to_string(axis) + " "; }

}  // namespace

// ---- what anyone with the token may read ------------------------------------------

void Console::GetState(const Request& req, Response& res) {
  const Asked ask(req);
  auto since = [&](const char* name) -> uint64_t {
    const std::string s = ask.Param(name);
    // At most 18 digits are accepted, which always fit in 64 bits, so stoull cannot throw; nothing
    // here would catch it. So "42" gives 42, while "", "-1" and "4x" give 0.
    return s.empty() || s.find_first_not_of("0123456789") != std::string::npos || s.size() > 18 ? 0 : std::stoull(s);
  };
  Reply(res, 200, StateJson(since("trace"), since("history"), since("errors"), ask.Param("client")));
}

// What a path would command from where the table stands, bounded before it
// is computed.
void Console::GetPreview(const Request& req, Response& res) {
  // This is not a change, so Answer does not catch for it: a bad argument has to be turned into a
  // 400 here.
  try {
    std::string shape, error;
    const std::vector<int32_t> a = PathArgs(Asked(req), &shape);
    // PathArgs accepts home, since AskPath shares it, so it has to be turned away here before
    // Preview is called.
    if (shape == "home") throw std::invalid_argument("homing seeks the limits: it has no path to preview");
    std::pair<int32_t, int32_t> from;
    const Points points = Preview(shape, a, &from, &error);
    if (!error.empty()) return Reply(res, 400, Error(error));
    Reply(res, 200, Json{{"from", Json::array({from.first, from.second})}, {"points", PointsJson(points)}});
  } catch (const std::exception& e) {
    Reply(res, 400, Error(e.what()));
  }
}

void Console::GetDataLog(const Request&, Response& res) {
  // The lock is held until the reply is built, so that the version and the samples come from the
  // same capture.
  std::lock_guard<std::mutex> lock(mutex_);
  if (!dataLog_) return Reply(res, 404, Error("no data log captured yet"));
  Reply(res, 200,
        Json{{"version", dataLogVersion_},
             {"address", dataLog_->address},
             {"axis", dataLog_->axis},
             {"sampleTime", dataLog_->sampleTime},
             {"channels", dataLog_->channels},
             {"signals", dataLog_->signals},
             {"samples", dataLog_->samples}});
}

void Console::GetDataLogCsv(const Request&, Response& res) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (!dataLog_) {
    res.status = 404;
    return res.set_content("no data log captured yet\n", "text/plain");
  }
  // The samples are counted, not timed: the sample time is a setting whose
  // unit the controller alone knows, so it is given as set.
  std::string csv = "sample index (sample time setting " + std::to_string(dataLog_->sampleTime) + ")";
  // Channels and signals are read side by side by index, as AskDataLog fills them. Channels 0 and
  // 2 with signals 5 and 7 give the columns "channel0 (signal 5)" and "channel2 (signal 7)".
  for (size_t k = 0; k < dataLog_->channels.size(); ++k)
    csv +=
        ",channel" + std::to_string(dataLog_->channels[k]) + " (signal " + std::to_string(dataLog_->signals[k]) + ")";
  csv += "\n";
  // The first channel sets the number of rows, so the other channels must hold at least as many
  // samples. With no channels at all only the heading is written.
  for (size_t i = 0; !dataLog_->samples.empty() && i < dataLog_->samples[0].size(); ++i) {
    csv += std::to_string(i);
    for (const auto& s : dataLog_->samples) csv += "," + std::to_string(s[i]);
    csv += "\n";
  }
  res.set_content(csv, "text/csv");
  // Makes the browser save the reply as a file instead of showing it.
  res.set_header("Content-Disposition", "attachment; filename=\"datalog.csv\"");
}

// ---- the line and the controllers ---------------------------------------------------

std::string Console::AskSearch(const Asked&) {
  // The reply says only that the search has started; its result reaches the page later through the
  // state. Job throws when another job is running, which Answer reports as a 500.
  return Job("search", [this] { return Search(); });
}

std::string Console::AskLine(const Asked& ask) {
  // No -1 (no limit) here: one missing reply would hold the line, and a STOP
  // behind it, for ever.
  const LONG timeout =
      static_cast<LONG>(std::stol(ask.Field("timeout", "time-out", Whole(0, 60000, "a time-out in ms"))));
  std::optional<LONG> rate;
  // The rate is parsed before the time-out is sent, so a bad rate leaves both settings alone. An
  // empty one means the rate is not to be touched.
  if (!ask.Param("rate").empty()) rate = static_cast<LONG>(std::stol(ask.Field("rate", "rate", Rate(false))));
  Check(gate_.Normal([&] { return net_->put_Timeout(timeout); }), "Timeout");
  std::string done = "time-out " + std::to_string(timeout) + " ms";
  if (rate) {
    Check(gate_.Normal([&] { return net_->put_BaudRate(*rate); }), "BaudRate");
    done += ", rate " + std::to_string(*rate);
  }
  // The state records what the library reports after the change, not what was asked for.
  LONG r = 0, t = 0;
  gate_.Normal([&] { return net_->get_BaudRate(&r); });
  gate_.Normal([&] { return net_->get_Timeout(&t); });
  // Taken only after the calls through the gate, so that a slow line does not keep others from the
  // state.
  std::lock_guard<std::mutex> lock(mutex_);
  rate_ = r;
  timeout_ = t;
  return done;
}

std::string Console::AskScan(const Asked&) {
  // Both steps share one job, because a second job would be refused while the first runs. If
  // Search throws, the scan is not tried.
  return Job("scan", [this] {
    const std::string searched = Search();
    return searched + "; " + ScanControllers();
  });
}

std::string Console::AskController(const Asked& ask) {
  const uint32_t address =
      static_cast<uint32_t>(std::stoul(ask.Field("address", "address", Whole(0, 254, "a controller address"))));
  // The job goes on after the request has been answered, so it takes the parsed address and not
  // the request.
  return Job("read controller", [this, address] { return ReadController(address); });
}

std::string Console::AskDataLog(const Asked& ask) {
  DataLogCapture cap;
  cap.address =
      static_cast<uint32_t>(ask.Number("address", "data log controller", Whole(0, 254, "a controller address"), 1));
  cap.axis = static_cast<uint32_t>(ask.Number("axis", "data log axis", Whole(0, 254, "an axis number"), 0));
  const long samples = ask.Number("samples", "samples", DataLogSamples(), 200);
  const long time = ask.Number("time", "sample time", DataLogTime(), -1);
  // An empty trigger means now; other words are refused rather than quietly replaced.
  const std::string trigger = ask.Param("trigger").empty() ? "now" : ask.Param("trigger");
  if (trigger != "now" && trigger != "auto" && trigger != "none")
    throw std::invalid_argument("trigger: give now, auto or none");
  for (uint32_t ch = 0; ch < 3; ++ch) {
    const std::string key = "ch" + std::to_string(ch);
    // The page may send -1 for an unused channel. It is let through before the signal check, and
    // an empty field comes to the same -1.
    const long signal =
        ask.Param(key) == "-1" ? -1 : ask.Number(key, "channel " + std::to_string(ch), DataLogSignal(), -1);
    // Both lists grow together, so entry k of one belongs to entry k of the other. Given ch0=5,
    // ch1=-1 and ch2=7, channels becomes {0, 2} and signals {5, 7}.
    if (signal >= 0) cap.channels.push_back(ch), cap.signals.push_back(signal);
  }
  if (cap.channels.empty()) throw std::invalid_argument("data log: choose at least one channel");
  return Job("data log", [this, cap, samples, time, trigger] { return CaptureDataLog(cap, samples, time, trigger); });
}

std::string Console::AskPath(const Asked& ask) {
  std::string shape;
  const std::vector<int32_t> a = PathArgs(ask, &shape);
  // The bound is worked out from the arguments alone, so a path with too many points is refused at
  // once with a 400 and no job is started. Home follows no computed points and has no such bound.
  if (shape != "home") {
    const size_t bound = PathBound(shape, a);
    if (bound > kPointBudget) throw std::invalid_argument(BudgetRefusal(bound));
  }
  return Job(shape == "home" ? "xy home" : shape, [this, shape, a] { return RunPath(shape, a); });
}

// ---- one axis -----------------------------------------------------------------------

std::string Console::AskAxis(const Asked& ask) {
  const uint32_t axis = static_cast<uint32_t>(std::stoul(ask.Field("n", "axis", Whole(0, 254, "an axis number"))));
  // STOP ALL falls back on this same list when the state's lock is busy, so an axis outside it
  // must not be set moving from here.
  if (std::find(opt_.axes.begin(), opt_.axes.end(), axis) == opt_.axes.end())
    throw std::invalid_argument("axis " + std::to_string(axis) + " is not one of the console's axes");
  const std::string op = ask.Param("op");
  for (const AxisOp& o : AxisOps())
    if (op == o.op) return (this->*o.run)(ask, axis, op);
  throw std::invalid_argument("unknown axis operation " + Quote(op));
}

// The axis object is fetched inside the gate, and what AxisObject returns lives until f has
// finished. f must not keep the pointer. A failed result is thrown by Check under the axis's name.
void Console::AxisCall(uint32_t axis, const std::function<HRESULT(TolAxis*)>& f, const std::string& what) {
  Check(gate_.Normal([&] { return f(AxisObject(axis).get()); }), AxisName(axis) + what);
}

// The reply is made by adding a "d": enable gives "axis 2 enabled".
std::string Console::AxisEnable(const Asked&, uint32_t axis, const std::string& op) {
  AxisCall(
      axis, [&](TolAxis* a) { return a->put_Enable(op == "enable" ? 1 : 0); }, op);
  return AxisName(axis) + op + "d";
}

std::string Console::AxisStop(const Asked&, uint32_t axis, const std::string&) {
  // Uses the gate's Urgent call, as StopAll does, so the Stop does not wait its turn behind queued
  // polls.
  Check(gate_.Urgent([&] { return AxisObject(axis)->Stop(); }), AxisName(axis) + "Stop");
  std::lock_guard<std::mutex> lock(mutex_);
  // Reached only when Stop succeeded. After a failure the axis stays marked, so a later stop of
  // what the page started will try it again.
  started_.erase(axis);
  return AxisName(axis) + "stopped";
}

// The page keeps its button down; letting go, leaving the page or a lost
// heartbeat stops the axis.
std::string Console::AxisJog(const Asked& ask, uint32_t axis, const std::string&) {
  const LONG velocity = static_cast<LONG>(std::stol(ask.Field("velocity", "jog velocity", JogVelocity())));
  // Marked before the command is sent: if the page goes away in between, StopAll already counts
  // this axis among those to stop. A refused velocity throws earlier and marks nothing.
  MarkMoving(axis);
  AxisCall(
      axis, [&](TolAxis* a) { return a->Jog(velocity); }, "Jog");
  // The division drops the fraction: 12500 is reported as 12 and -1500 as -1.
  return AxisName(axis) + "jogging at " + std::to_string(velocity) + " (the drive takes " +
         std::to_string(velocity / 1000) + " in thousands)";
}

std::string Console::AxisMove(const Asked& ask, uint32_t axis, const std::string& op) {
  const bool absolute = op == "move";
  const LONG target =
      absolute ? Whole32(ask, "position", "move to", "a position") : Whole32(ask, "distance", "step", "a distance");
  // The target has been checked by now, and the mark comes before the first call, for the same
  // reason as in AxisJog.
  MarkMoving(axis);
  AxisCall(
      axis, [&](TolAxis* a) { return absolute ? a->MoveAbsolute(target, 0) : a->MoveRelative(target, 0); },
      absolute ? "MoveAbsolute" : "MoveRelative");
  // The three calls pass the gate one by one, each checked, so a failure in loading the target or
  // in EnableDone throws before Go is sent.
  AxisCall(
      axis, [&](TolAxis* a) { return a->EnableDone(1); }, "EnableDone");
  AxisCall(
      axis, [&](TolAxis* a) { return a->Go(1); }, "Go");
  return AxisName(axis) + (absolute ? "moving to " : "moving by ") + std::to_string(target);
}

std::string Console::AxisZero(const Asked&, uint32_t axis, const std::string&) {
  AxisCall(
      axis, [&](TolAxis* a) { return a->ResetEncoderPosition(); }, "ResetEncoderPosition");
  return AxisName(axis) + "position set to 0 here";
}

// Every value is checked before the first is sent.
std::string Console::AxisLimits(const Asked& ask, uint32_t axis, const std::string&) {
  // An unset entry means the page left that field empty, and that limit is not sent.
  std::optional<float> v[3];
  const char* keys[3] = {"velocity", "acceleration", "jerk"};
  const LimitKind kinds[3] = {LimitKind::Velocity, LimitKind::Acceleration, LimitKind::Jerk};
  for (int k = 0; k < 3; ++k)
    if (!ask.Param(keys[k]).empty())
      v[k] = std::stof(ask.Field(keys[k], std::string("maximum ") + keys[k], MotionLimit(kinds[k])));
  const std::string ns = ask.Param("negative"), ps = ask.Param("positive");
  // Called for the check alone; the text is taken apart further down.
  if (!ns.empty()) ask.Field("negative", "negative limit switch", LimitSwitch());
  if (!ps.empty()) ask.Field("positive", "positive limit switch", LimitSwitch());
  if (v[0])
    AxisCall(
        axis, [&](TolAxis* a) { return a->put_MaxVelocity(*v[0]); }, "MaxVelocity");
  if (v[1])
    AxisCall(
        axis, [&](TolAxis* a) { return a->put_MaxAcceleration(*v[1]); }, "MaxAcceleration");
  if (v[2])
    AxisCall(
        axis, [&](TolAxis* a) { return a->put_MaxJerk(*v[2]); }, "MaxJerk");
  // The negative switch is sent first, then the positive. An empty text leaves that switch as it
  // is, while "off" turns it off.
  for (const auto& [positive, s] : {std::pair<bool, std::string>{false, ns}, {true, ps}}) {
    if (s.empty()) continue;
    const LONG on = s == "off" ? 0 : 1;
    // The input number stands before the colon and the sense is the last character: "3:1" gives on
    // 1, input 3, sense 1. "off" gives 0 for all three.
    const ULONG input = on ? static_cast<ULONG>(std::stoul(s.substr(0, s.find(':')))) : 0;
    const LONG sense = on ? s.back() - '0' : 0;
    AxisCall(
        axis,
        [&](TolAxis* a) {
          return positive ? a->PositiveLimitEnable(on, input, sense) : a->NegativeLimitEnable(on, input, sense);
        },
        positive ? "PositiveLimitEnable" : "NegativeLimitEnable");
    // The text is stored only once the drive has taken the setting, and the lock ends with this
    // pass, so it is not held while the next call waits at the gate.
    std::lock_guard<std::mutex> lock(mutex_);
    (positive ? axes_[axis].positiveSwitch : axes_[axis].negativeSwitch) = s;
  }
  // Read back so that the state follows the axis after the changes.
  ReadLimits(axis);
  return AxisName(axis) + "limits set";
}

std::string Console::AxisReadLimits(const Asked&, uint32_t axis, const std::string&) {
  ReadLimits(axis);
  return AxisName(axis) + "limits read";
}

std::string Console::AxisHome(const Asked& ask, uint32_t axis, const std::string&) {
  // Both values are parsed before the job starts, so a bad one is answered with a 400 straight
  // away instead of turning up later as a job's error.
  const LONG direction = static_cast<LONG>(std::stol(ask.Field("direction", "home direction", Direction())));
  const LONG distance = static_cast<LONG>(
      std::stol(ask.Field("distance", "home search distance", Whole(1, INT32_MAX, "a search distance"))));
  return Job(AxisName(axis) + "home",
             [this, axis, direction, distance] { return HomeAxis(axis, direction, distance); });
}

}  // namespace console
}  // namespace brenikctl
