/*
 * Connects the program to a motion controller and settles the baud rate they talk at. Parsed
 * options land in a Where, from which Line::Open builds the system object and its network
 * interface, starting a simulator first when asked. The rate is given outright, recalled from a
 * per-user file and tested with one echo, or searched for, and a search stores its result for the
 * next run. Search progress is read from the library's trace lines, which reach their listeners
 * through one shared table. Open has to succeed before an axis or a controller is asked for, since
 * both are reached through the system object it creates.
 */
#include "ctl_line.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <optional>
#include <sstream>

#include "ctl.h"
#include "protocol/protocol.h"

namespace brenikctl {

// ---- where the controller is ---------------------------------------------------

LineOptions::LineOptions(CLI::App& app, Where* where) : where_(where) {
  sim_ = app.add_flag("--sim", where->sim, "start the simulator (brenik-sim) and use it as COM1");
  app.add_option("--sim-path", where->simPath, "the simulator to start (default: $BRENIK_SIM, else next to brenikctl)");
  simRate_ = app.add_option("--sim-rate", where->simRate,
                            "the simulated controller's rate at start (default 9600, or --rate when given)")
                 ->check(Rate(false));
  app.add_flag("--wire-timing", where->wireTiming, "the simulator takes each frame's real time on the line");
  port_ = app.add_option("--port", where->port, "the serial port, COM1..COM9 (not with --sim)")
              ->check([](const std::string& s) -> std::string {
                // Exactly one digit from 1 to 9 may follow COM, so COM0, COM10 and com1 are
                // refused. Open relies on this when it takes the port number from the fourth
                // character.
                if (s.size() == 4 && s.compare(0, 3, "COM") == 0 && s[3] >= '1' && s[3] <= '9') return "";
                // A path or a device server's URL is what --device takes.
                if (s.find('/') != std::string::npos)
                  return "a port is COM1..COM9, not " + s + "; a device is named with --device " + s;
                return "a port is COM1..COM9, not " + s;
              });
  device_ = app.add_option("--device", where->device,
                           "the serial device behind the port (COM1 unless --port; not with --sim)");
  // CLI11 makes an exclusion work both ways, so --sim beside --port or --device is a parse error.
  // Open's simulator branch relies on it: it uses COM1 and looks at neither value.
  sim_->excludes(port_)->excludes(device_);
  rate_ = app.add_option("--rate", where->rate, "the line's rate; 0 searches it (default)")->check(Rate(true));
  app.add_option("--timeout", where->timeoutMs, "reply time-out in ms (1 to 60000, default 300)")
      ->check([](const std::string& s) -> std::string {
        // The library takes 0, but then no reply is ever waited for and
        // every exchange fails as if the line were dead.
        if (s == "0")
          return "0 waits no time at all for a reply, so every exchange would fail; give the time in ms a reply may "
                 "take, from 1 to 60000 (default 300)";
        std::string word = s;
        return Whole(1, 60000, "a time-out in ms")(word);
      });
  app.add_option("--poll-ms", where->pollMs,
                 "how often a wait asks whether a move is done, in ms (1 to 1000, default 5)")
      ->check(Whole(1, 1000, "an interval in ms"));
}

// Has to run between parsing and Open, because it needs the option counts and changes the rate the
// simulator is started with. With --sim --rate 115200 the simulator starts at 115200 too; --rate 0
// means search and leaves simRate alone.
void LineOptions::Settle() {
  if (where_->sim && where_->rate != 0 && simRate_->count() == 0) where_->simRate = where_->rate;
}

const std::set<std::string>& LineOptions::Names() {
  // Kept by hand in step with the constructor: an option added there needs its name here as well.
  static const std::set<std::string> names = {"--sim",    "--sim-path", "--sim-rate", "--wire-timing", "--port",
                                              "--device", "--rate",     "--timeout",  "--poll-ms"};
  return names;
}

std::vector<std::string> LineOptions::Given() const {
  std::vector<std::string> given;
  // Goes by the count on the command line, not by the value, so an option given with its default,
  // such as --rate 0, is listed too.
  for (const CLI::Option* o : {sim_, simRate_, port_, device_, rate_})
    if (o->count() > 0) given.push_back(o->get_name());
  return given;
}

// ---- the trace tap ------------------------------------------------------------

namespace {

// The table is a function-local static that Listen touches before it returns, so a Listening of
// static lifetime is destroyed before the table its destructor needs.
std::map<size_t, TraceTap::Listener>& Listeners() {
  static std::map<size_t, TraceTap::Listener> listeners;
  return listeners;
}

void Deliver(const std::string& line) {
  // A listener may call the library, which traces again: a copy keeps the
  // walk valid.
  const std::map<size_t, TraceTap::Listener> now = Listeners();
  // Ids only rise, so map order is the order of listening. A listener that joins or leaves during
  // this walk changes the next line's walk, not this one.
  for (const auto& [id, listener] : now) listener(line);
}

}  // namespace

TraceTap::Listening TraceTap::Listen(Listener listener) {
  static size_t next = 0;
  // The sink is installed with the first listener and taken out with the last, so the library has
  // no sink from here while nobody listens.
  if (Listeners().empty()) bmc::trace::SetSink(&Deliver);
  Listeners().emplace(++next, std::move(listener));
  // Listening can be neither copied nor moved; the object is built directly in the caller's place,
  // so each id is erased by one destructor.
  return Listening(next);
}

TraceTap::Listening::~Listening() {
  Listeners().erase(id_);
  if (Listeners().empty()) bmc::trace::SetSink({});
}

// ---- the rate search's progress -------------------------------------------------

namespace {

std::vector<int32_t> LineRates() {
  return std::vector<int32_t>(std::begin(bmc::protocol::kLineRates), std::end(bmc::protocol::kLineRates));
}

// Told by the library's trace lines: each rate it tries starts with a
// TestBaudRate, in the order of the rate table, until it reports the
// controller found.
class ScanProgress {
 public:
  ScanProgress()
      : tty_(isatty(STDOUT_FILENO) == 1), tap_(TraceTap::Listen([this](const std::string& l) { OnTrace(l); })) {}

  // Closes the step still open when the search ends: the last rate tried has no following test
  // entry to report it as unanswered.
  void Finish(bool found) {
    if (step_ >= 0 && !found_) Report(step_, found ? "answered" : "no answer");
    if (!found && tty_) std::printf("\n");
    std::fflush(stdout);
  }
  // The step stops moving once found_ is set, so it still points at the rate that answered, even
  // if the line was switched to another rate afterwards.
  std::optional<int32_t> FoundAt() const {
    return found_ ? std::optional<int32_t>(LineRates()[static_cast<size_t>(step_)]) : std::nullopt;
  }
  // The library said the line cannot take the fast rate and kept it at the
  // rate the controller was found at.
  bool StayedAtFound() const { return stayed_; }

 private:
  // Turns the trace into steps. A test entry both opens a new step and proves the previous one
  // failed: the second entry reports step 0 as "no answer" and moves to step 1.
  void OnTrace(const std::string& line) {
    // Looked for ahead of the found_ check, so that it still counts when it comes after the
    // controller was found.
    if (line.find("CRS232Interface::ScanBaudRate() - the line cannot run at 115200") != std::string::npos)
      stayed_ = true;
    if (found_) return;
    if (line.find("CRS232Interface::ScanBaudRate() - Controller found") != std::string::npos) {
      found_ = true;
      Report(step_, "answered");
      return;
    }
    if (line.find("CRS232Interface::TestBaudRate() - entry") == std::string::npos) return;
    if (step_ >= 0) Report(step_, "no answer");
    // More test entries than table rates push the step past the end, where nothing is drawn and
    // Report prints nothing.
    if (++step_ >= static_cast<int>(LineRates().size())) return;
    // The probing text is for a terminal, where the result overwrites it after a carriage return.
    // Redirected output gets just one finished line a rate.
    if (tty_) {
      std::printf("\r%s probing", Bar(step_).c_str());
      std::fflush(stdout);
    }
  }
  // With a table of four rates, step 1 gives "[##..] 2/4" and then the second rate, right-aligned
  // in seven columns. The step must be a valid index into the table.
  std::string Bar(int step) const {
    const int total = static_cast<int>(LineRates().size());
    std::string bar = "[";
    for (int i = 0; i < total; ++i) bar += i <= step ? '#' : '.';
    char tail[48];
    std::snprintf(tail, sizeof tail, "] %d/%d %7d baud", step + 1, total, LineRates()[static_cast<size_t>(step)]);
    return bar + tail;
  }
  void Report(int step, const char* what) {
    if (step < 0 || step >= static_cast<int>(LineRates().size())) return;
    std::printf("%s%s %s%s\n", tty_ ? "\r" : "", Bar(step).c_str(), what, tty_ ? "   " : "");
    std::fflush(stdout);
  }

  bool tty_;
  int step_ = -1;
  bool found_ = false;
  bool stayed_ = false;
  // Declared last on purpose: the tap starts after the fields OnTrace uses are set, and stops
  // before they are destroyed.
  TraceTap::Listening tap_;
};

}  // namespace

// ---- the line -------------------------------------------------------------------

Line::~Line() {
  // This also runs when Open threw half way, so the steps below allow for parts that were never
  // made. The interfaces are released while the simulator still runs, and the log is unlinked
  // before its folder, as rmdir removes only an empty one.
  net = bmc::Ref<TolNetInterface>();
  sys = bmc::Ref<TolvaControlSystem>();
  if (control_ >= 0) close(control_);
  sim_.Stop();
  if (!logPath_.empty()) unlink(logPath_.c_str());
  if (!dir_.empty()) rmdir(dir_.c_str());
}

void Line::Open(const Where& w, bool search) {
  std::string portName = w.port.empty() ? "COM1" : w.port;
  if (w.sim) {
    StartSimulator(w);
    bmc::SetComPortPath(1, sim_.LinePath());
    portName = "COM1";
  } else if (!w.device.empty() && !bmc::SetComPortPath(portName[3] - '0', w.device)) {
    // A refused device server URL is a typo on the command line, not a line
    // that failed: the library says what is wrong with it.
    const std::optional<std::string> why = bmc::TakeErrorDescription();
    throw BadArgument("--device " + w.device + ": " + why.value_or("not a device the port can use"));
  }
  Check(bmc::CreateInstanceByProgID("BrenikMotionCtrl.TolvaControlSystem.1", TolvaControlSystem::Iid(),
                                    reinterpret_cast<void**>(sys.put())),
        "creating BrenikMotionCtrl.TolvaControlSystem.1");
  Check(sys->get_NetInterface(net.put()), "NetInterface");
  Check(net->put_NetworkType(bmc::Bstr("RS232").get()), "NetworkType = RS232");
  // Taken before the port is opened, so that a failure can name the device; it later becomes the
  // key the rate is remembered by.
  const std::string path = bmc::ComPortPath(portName);
  const HRESULT opened = net->put_PortName(bmc::Bstr(portName).get());
  // The operating system's reason says more than the catalogue's text: the
  // port and its device, and what is wrong (in use, missing, not a line).
  const std::string why = FAILED(opened) ? bmc::TakePortFailure() : "";
  if (!why.empty()) {
    // The same failure may also have left a description; it is taken and dropped so that a later
    // error is not told with it.
    bmc::TakeErrorDescription();
    throw Failure(why);
  }
  Check(opened, "opening " + portName + (path.empty() ? "" : " (" + path + ")"));
  // Set before the first exchange, since the echo and the search below already wait for replies.
  Check(net->put_Timeout(w.timeoutMs), "Timeout");
  // A rate given outright is set without an echo or a search, and is not stored: the memory holds
  // only rates a search ended with.
  if (!search && w.rate != 0) {
    Check(net->put_BaudRate(w.rate), "BaudRate = " + std::to_string(w.rate));
    return;
  }
  rateKey_ = w.sim ? "" : LineKey(path.empty() ? w.device : path);
  if (!search && TryRemembered()) return;
  Search();
}

std::string Line::LineKey(const std::string& path) {
  if (path.find("://") != std::string::npos) return path;
  // /dev/serial/by-id/... and the ttyUSB it points to are one line.
  char resolved[PATH_MAX];
  // Resolving links lets a rate found under one name be recalled under another. If the path cannot
  // be resolved, it serves as the key unchanged.
  return realpath(path.c_str(), resolved) ? std::string(resolved) : path;
}

// On true the interface is left at the remembered rate and Open is done. On false, whether nothing
// was stored or nobody answered, the caller goes on to the full search.
bool Line::TryRemembered() {
  if (rateKey_.empty()) return false;
  const std::optional<int32_t> rate = RateMemory::Recall(rateKey_);
  if (!rate) return false;
  // The rate is the host side's alone; one echo tells whether the
  // controller still runs there.
  if (SUCCEEDED(net->put_BaudRate(*rate)) && SUCCEEDED(net->put_Echo(0))) {
    std::printf("controller answered at %d baud, the rate it was found at last time\n", *rate);
    return true;
  }
  bmc::TakeErrorDescription();
  bmc::TakePortFailure();
  std::printf("no answer at %d baud, the rate the controller was found at last time; searching\n", *rate);
  return false;
}

void Line::Search() {
  // Has to exist before the rate is set to 0: that one call runs the whole search, and the
  // progress is drawn from the trace lines it writes meanwhile.
  ScanProgress progress;
  const HRESULT hr = net->put_BaudRate(0);
  // The rates that did not answer left their reasons; a later failure must
  // not be told with them.
  bmc::TakePortFailure();
  const std::optional<int32_t> foundAt = progress.FoundAt();
  // A search can fail after the controller was found, when the switch to the fast rate does not
  // work; the progress then still ends as found.
  progress.Finish(SUCCEEDED(hr) || foundAt.has_value());
  LONG now = 0;
  net->get_BaudRate(&now);
  if (FAILED(hr)) {
    bmc::TakeErrorDescription();
    // A line whose own side cannot take the fast rate (a raw TCP server, an
    // adapter) is kept where the controller was found: the controller was
    // never told to switch and still answers there.
    if (foundAt && progress.StayedAtFound() && now == *foundAt) {
      std::printf(
          "controller found at %d baud; the line cannot run at 115200 baud, so the controller stays at %d baud "
          "and answers there\n",
          *foundAt, *foundAt);
      if (!rateKey_.empty()) RateMemory::Keep(rateKey_, static_cast<int32_t>(now));
      return;
    }
    throw Failure("rate search: no controller answered at any rate");
  }
  std::printf("controller found at %d baud; line now at %d baud\n", foundAt.value_or(0), static_cast<int>(now));
  // Stores the rate the line runs at now, not the one the controller was found at. Found at 9600
  // and moved to 115200, it is remembered as 115200, which the next run's echo tries first.
  if (!rateKey_.empty()) RateMemory::Keep(rateKey_, static_cast<int32_t>(now));
}

std::vector<LoggedFrame> Line::Frames() const {
  std::vector<LoggedFrame> frames;
  std::ifstream in(logPath_);
  // The whole log is read again on each call, and lines that do not parse are skipped. Without a
  // simulator the path is empty, the open fails and the result is empty.
  for (std::string line; std::getline(in, line);)
    if (auto f = ParseLogLine(line, 1000)) frames.push_back(*f);
  return frames;
}

std::vector<std::string> Line::Control(const std::string& command) {
  if (control_ < 0) throw Failure("the simulator's control line is not open");
  const std::string out = command + "\n";
  if (write(control_, out.data(), out.size()) != static_cast<ssize_t>(out.size()))
    throw Failure("writing to the simulator's control line failed");
  std::vector<std::string> lines;
  constexpr int64_t kAnswerMs = 10000;
  // One deadline covers the whole answer, so data trickling in does not extend it: after 4 seconds
  // of reading, the next poll waits at most 6.
  const int64_t deadline = NowMs() + kAnswerMs;
  for (;;) {
    size_t eol;
    // Reads need not end at line ends. If "12 3" arrives and then "4\nok\n", the first part waits
    // in the buffer until "12 34" is whole, and the "ok" then ends the answer.
    while ((eol = controlBuffer_.find('\n')) != std::string::npos) {
      std::string l = controlBuffer_.substr(0, eol);
      // Erased before the line is judged, so a return or a throw leaves only unread text for the
      // next command.
      controlBuffer_.erase(0, eol + 1);
      if (!l.empty() && l.back() == '\r') l.pop_back();
      if (l.compare(0, 2, "ok") == 0) return lines;
      if (l.compare(0, 3, "err") == 0) throw Failure("simulator: " + command + ": " + l);
      lines.push_back(l);
    }
    const int64_t left = deadline - NowMs();
    pollfd p{control_, POLLIN, 0};
    const int ready = left > 0 ? poll(&p, 1, static_cast<int>(left)) : 0;
    // A signal cut the wait short; going round again works out the time left afresh.
    if (ready < 0 && errno == EINTR) continue;
    if (ready <= 0) throw Failure("the simulator did not answer \"" + command + "\" on its control line");
    char buf[4096];
    const ssize_t n = read(control_, buf, sizeof buf);
    if (n <= 0) throw Failure("the simulator's control line closed");
    controlBuffer_.append(buf, static_cast<size_t>(n));
  }
}

std::vector<std::pair<int32_t, int32_t>> Line::Track(uint32_t x, uint32_t y) {
  std::vector<std::pair<int32_t, int32_t>> points;
  for (const std::string& l : Control("path " + std::to_string(x) + " " + std::to_string(y))) {
    long long px = 0, py = 0;
    // Lines without two numbers are passed over, so the result may hold fewer points than the
    // answer had lines.
    if (std::sscanf(l.c_str(), "%lld %lld", &px, &py) == 2)
      points.emplace_back(static_cast<int32_t>(px), static_cast<int32_t>(py));
  }
  return points;
}

bmc::Ref<TolAxis> Line::MakeAxis(uint32_t number) {
  bmc::Ref<TolAxis> axis;
  Check(bmc::CreateInstanceByProgID("BrenikMotionCtrl.TolAxis.1", TolAxis::Iid(), reinterpret_cast<void**>(axis.put())),
        "creating BrenikMotionCtrl.TolAxis.1");
  // The axis reaches the controller through the system object, so Open must have filled sys first.
  Check(axis->put_System(sys.get()), "System");
  Check(axis->put_Address(number), "Address");
  Check(axis->put_AxisNumber(number), "AxisNumber");
  return axis;
}

void Line::StartSimulator(const Where& w) {
  std::string exe = w.simPath;
  if (exe.empty()) {
    const char* env = std::getenv("BRENIK_SIM");
    // --sim-path wins, then a BRENIK_SIM that is not empty, then a simulator beside this program.
    exe = env && *env ? env : SimProcess::NextToSelf();
  }
  if (exe.empty()) throw Unavailable("--sim: no brenik-sim next to brenikctl; name it with --sim-path or BRENIK_SIM");
  const char* tmp = std::getenv("TMPDIR");
  const std::string base = tmp && *tmp ? tmp : "/tmp";
  std::string dir = base + "/brenikctl.XXXXXX";
  // mkdtemp writes the final name over the six X's in place. dir_ is set only once that worked, so
  // the destructor never removes a folder that was not made here.
  if (!mkdtemp(dir.data()))
    throw Failure("--sim: cannot make a folder for the frame log in " + base + ": " + std::strerror(errno));
  dir_ = dir;
  logPath_ = dir_ + "/frames.log";
  // Registered before the simulator starts, because a program ended by a signal does not run
  // ~Line, which otherwise removes the log and its folder.
  SimProcess::RemoveOnSignal(logPath_, dir_);
  std::vector<std::string> args = {"--rate", std::to_string(w.simRate), "--log", logPath_, "--control"};
  if (w.wireTiming) args.push_back("--wire-timing");
  std::string error;
  if (!sim_.Start(exe, args, &error)) throw Unavailable("--sim: " + error);
  // O_NOCTTY keeps this terminal from becoming the program's controlling one, and O_CLOEXEC keeps
  // the descriptor out of programs started later.
  control_ = open(sim_.ControlPath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
  if (control_ < 0) throw Unavailable("--sim: cannot open the simulator's control line " + sim_.ControlPath());
  termios t{};
  if (tcgetattr(control_, &t) == 0) {
    // Raw mode turns off echo, which would send the simulator's answers back to it as input, and
    // the translation of line ends.
    cfmakeraw(&t);
    tcsetattr(control_, TCSANOW, &t);
  }
}

// ---- the rates remembered ---------------------------------------------------------

namespace {

// One line a port, "RATE KEY", the latest first; a file that grew past
// this is cut back when next written.
constexpr size_t kRatesKept = 64;

std::string StateFolder() {
  // Relative paths in XDG variables are to be ignored, as the base directory
  // rules say.
  const char* xdg = std::getenv("XDG_STATE_HOME");
  if (xdg && *xdg == '/') return std::string(xdg) + "/brenikctl";
  const char* home = std::getenv("HOME");
  if (home && *home == '/') return std::string(home) + "/.local/state/brenikctl";
  return "";
}

// Makes each parent in turn: for /home/u/.local that is /home, /home/u and then the whole path,
// handled in the last round when no slash is left. Folders that exist are fine; new ones are open
// to the user alone.
bool MakeFolders(const std::string& path) {
  for (size_t at = 1; at != std::string::npos;) {
    at = path.find('/', at + 1);
    const std::string part = path.substr(0, at);
    if (mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) return false;
  }
  return true;
}

bool IsLineRate(int64_t rate) {
  return std::find(std::begin(bmc::protocol::kLineRates), std::end(bmc::protocol::kLineRates), rate) !=
         std::end(bmc::protocol::kLineRates);
}

// What the file holds that can be trusted: a damaged or foreign line is
// skipped, never an error.
std::vector<std::pair<std::string, int32_t>> ReadRates(const std::string& file) {
  std::vector<std::pair<std::string, int32_t>> rates;
  std::ifstream in(file);
  for (std::string line; std::getline(in, line) && rates.size() < kRatesKept;) {
    const size_t space = line.find(' ');
    // At most seven characters may come before the first space, so stoll below cannot overflow. In
    // "115200 /dev/ttyUSB0" the space is at 6. The key is all that follows and may itself hold
    // spaces.
    if (space == std::string::npos || space == 0 || space + 1 >= line.size() || space > 7) continue;
    const std::string number = line.substr(0, space);
    if (number.find_first_not_of("0123456789") != std::string::npos) continue;
    const int64_t rate = std::stoll(number);
    if (!IsLineRate(rate)) continue;
    rates.emplace_back(line.substr(space + 1), static_cast<int32_t>(rate));
  }
  return rates;
}

}  // namespace

std::string RateMemory::Path() {
  const std::string folder = StateFolder();
  return folder.empty() ? "" : folder + "/rates";
}

std::optional<int32_t> RateMemory::Recall(const std::string& key) {
  const std::string file = Path();
  if (file.empty()) return std::nullopt;
  for (const auto& [k, rate] : ReadRates(file))
    if (k == key) return rate;
  return std::nullopt;
}

void RateMemory::Keep(const std::string& key, int32_t rate) {
  const std::string file = Path();
  // A line break in the key would split its entry in two, and a rate outside the table would be
  // skipped when read back, so neither is written.
  if (file.empty() || key.find_first_of("\r\n") != std::string::npos || !IsLineRate(rate)) return;
  if (!MakeFolders(file.substr(0, file.rfind('/')))) return;
  std::vector<std::pair<std::string, int32_t>> rates = ReadRates(file);
  // Dropping the old entry before putting the new one in front keeps one entry a key, latest
  // first. A new key added to 64 makes 65, and the resize drops the one updated longest ago.
  rates.erase(std::remove_if(rates.begin(), rates.end(), [&](const auto& r) { return r.first == key; }), rates.end());
  rates.insert(rates.begin(), {key, rate});
  if (rates.size() > kRatesKept) rates.resize(kRatesKept);
  std::string text;
  for (const auto& [k, r] : rates) text += std::to_string(r) + " " + k + "\n";
  // Written beside it and renamed over it, so that a run cut short, or two
  // at once, leave the old file or the new one, never half of one.
  std::string temp = file + ".XXXXXX";
  // The temporary file is in the same folder, and so on the same file system, which rename needs
  // to replace the old file in one step.
  const int fd = mkstemp(temp.data());
  if (fd < 0) return;
  // A short write counts as a failure. The fsync comes before the rename, so that the name does
  // not move to data that has not reached the disk.
  const bool written = write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) && fsync(fd) == 0;
  close(fd);
  if (!written || rename(temp.c_str(), file.c_str()) != 0) unlink(temp.c_str());
}

// ---- the controller -----------------------------------------------------------

namespace {
constexpr const char* kControllerProgId = "BrenikMotionCtrl.TolvaController.1";
}

void RequireControllerClass() {
  CLSID clsid;
  // Only looks the name up and creates nothing, so it needs no open line and can run before Open.
  if (FAILED(bmc::ResolveProgID(kControllerProgId, &clsid))) {
    bmc::TakeErrorDescription();
    throw Unavailable(std::string("creating ") + kControllerProgId +
                      " failed: this build of the library has no controller class");
  }
}

bmc::Ref<TolvaController> Controller(Line& line, uint32_t address) {
  RequireControllerClass();
  bmc::Ref<TolvaController> c;
  // Needs a line whose Open has succeeded, since the controller object comes from its system
  // object.
  Check(line.sys->get_MotionController(static_cast<LONG>(address), c.put()),
        "MotionController(" + std::to_string(address) + ")");
  return c;
}

}  // namespace brenikctl
