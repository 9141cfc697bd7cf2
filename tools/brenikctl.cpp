// brenikctl: the command-line host of the library, a program on its public
// API like any user's. It drives a controller on a serial port (--port COMn,
// --device PATH) or on a simulator it starts itself (--sim).
//
//   brenikctl --sim scan
//   brenikctl --sim axis 1 enable move 1000 read
//   brenikctl --sim trace axis 1 move 500
//   brenikctl --device /dev/ttyUSB0 info
//   brenikctl --sim xy --svg path.svg ellipse 0 2000 4000 0
//   brenikctl demo
#include <BrenikMotionCtrl.h>
#include <fcntl.h>
#include <poll.h>
#include <stdlib.h>
#include <termios.h>
#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "console.h"
#include "frames.h"
#include "sim_process.h"
// Constants only (the rate table, the command codes the trace names): the
// device facts stay written once.
#include "transport/protocol.h"

namespace brenikctl {
namespace {

// A library call that failed: what was asked, and the library's description.
struct Failure : std::runtime_error {
  explicit Failure(const std::string& what) : std::runtime_error(what) {}
};
// Arguments that parse but cannot be carried out; exit code 2.
struct BadArgument : std::runtime_error {
  explicit BadArgument(const std::string& what) : std::runtime_error(what) {}
};
// The command cannot run in this build or setting; exit code 3.
struct Unavailable : std::runtime_error {
  explicit Unavailable(const std::string& what) : std::runtime_error(what) {}
};

void Check(HRESULT hr, const std::string& what) {
  if (SUCCEEDED(hr)) return;
  const std::string text = bmc::TakeErrorDescription().value_or("");
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
  throw Failure(what + " failed: " + (text.empty() ? code : text));
}

class Bstr {
 public:
  explicit Bstr(const std::string& s) : b_(bmc::AllocBstr(s)) {}
  ~Bstr() { SysFreeString(b_); }
  Bstr(const Bstr&) = delete;
  Bstr& operator=(const Bstr&) = delete;
  operator BSTR() const { return b_; }

 private:
  BSTR b_;
};

std::vector<int32_t> LineRates() {
  return std::vector<int32_t>(std::begin(bmc::protocol::kLineRates), std::end(bmc::protocol::kLineRates));
}

// A rate of the table (or 0 when search is allowed), with a message that
// says what was wrong.
CLI::Validator RateCheck(bool searchAllowed) {
  return CLI::Validator(
      [searchAllowed](std::string& s) -> std::string {
        std::string list = searchAllowed ? "0 (search)" : "";
        for (int32_t r : LineRates()) list += (list.empty() ? "" : ", ") + std::to_string(r);
        if (s.empty() || s.find_first_not_of("0123456789") != std::string::npos)
          return "'" + s + "' is not a number; the rates are " + list;
        const std::vector<int32_t> rates = LineRates();
        if (s.size() <= 7) {
          const int32_t r = std::stoi(s);
          if ((searchAllowed && r == 0) || std::find(rates.begin(), rates.end(), r) != rates.end()) return "";
        }
        return s + " is not a rate the controller can have; the rates are " + list;
      },
      "RATE");
}

// A parse error as the user should read it: an unknown word is named as such
// rather than reported as a missing command.
int ParseFailed(CLI::App& app, const CLI::ParseError& e) {
  const std::vector<std::string> extra = app.remaining(true);
  if (!extra.empty() && dynamic_cast<const CLI::RequiredError*>(&e)) {
    std::fprintf(stderr, "brenikctl: unknown command or argument '%s'\nRun with --help for more information.\n",
                 extra.front().c_str());
  } else {
    app.exit(e);
  }
  return 2;
}

// Options before the command: where the controller is.
struct Where {
  bool sim = false;
  std::string simPath;
  int32_t simRate = 9600;
  bool wireTiming = false;
  std::string port;
  std::string device;
  int32_t rate = 0;  // 0: search
  int32_t timeoutMs = 300;
};

// The progress of the library's own rate search, told by its trace lines:
// each rate it tries starts with a TestBaudRate, in the order of the rate
// table, until it reports the controller found.
class ScanProgress {
 public:
  ScanProgress() : tty_(isatty(STDOUT_FILENO) == 1) {
    bmc::trace::SetSink([this](const std::string& line) { OnTrace(line); });
  }
  ~ScanProgress() { bmc::trace::SetSink({}); }

  void Finish(bool found) {
    if (step_ >= 0 && !found_) Report(step_, found ? "answered" : "no answer");
    if (!found && tty_) std::printf("\n");
    std::fflush(stdout);
  }
  std::optional<int32_t> FoundAt() const {
    return found_ ? std::optional<int32_t>(LineRates()[static_cast<size_t>(step_)]) : std::nullopt;
  }

 private:
  void OnTrace(const std::string& line) {
    if (found_) return;
    if (line.find("CRS232Interface::ScanBaudRate() - Controller found") != std::string::npos) {
      found_ = true;
      Report(step_, "answered");
      return;
    }
    if (line.find("CRS232Interface::TestBaudRate() - entry") == std::string::npos) return;
    if (step_ >= 0) Report(step_, "no answer");
    if (++step_ >= static_cast<int>(LineRates().size())) return;
    if (tty_) {
      std::printf("\r%s probing", Bar(step_).c_str());
      std::fflush(stdout);
    }
  }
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
};

// The open line: the system object, its network interface, and under --sim
// the simulator with its frame log.
class Line {
 public:
  ~Line() {
    net = bmc::Ref<TolNetInterface>();
    sys = bmc::Ref<TolvaControlSystem>();
    if (control_ >= 0) close(control_);
    sim_.Stop();
    if (!logPath_.empty()) unlink(logPath_.c_str());
    if (!dir_.empty()) rmdir(dir_.c_str());
  }

  // search: run the rate search (with a progress bar) whatever --rate says.
  void Open(const Where& w, bool search) {
    std::string portName = w.port.empty() ? "COM1" : w.port;
    if (w.sim) {
      StartSimulator(w);
      bmc::SetComPortPath(1, sim_.LinePath());
      portName = "COM1";
    } else if (!w.device.empty()) {
      bmc::SetComPortPath(portName[3] - '0', w.device);
    }
    Check(bmc::CreateInstanceByProgID("BrenikMotionCtrl.TolvaControlSystem.1", TolvaControlSystem::Iid(),
                                      reinterpret_cast<void**>(sys.put())),
          "creating BrenikMotionCtrl.TolvaControlSystem.1");
    Check(sys->get_NetInterface(net.put()), "NetInterface");
    Check(net->put_NetworkType(Bstr("RS232")), "NetworkType = RS232");
    const std::string path = bmc::ComPortPath(portName);
    Check(net->put_PortName(Bstr(portName)), "opening " + portName + (path.empty() ? "" : " (" + path + ")"));
    Check(net->put_Timeout(w.timeoutMs), "Timeout");
    if (search || w.rate == 0) {
      Search();
    } else {
      Check(net->put_BaudRate(w.rate), "BaudRate = " + std::to_string(w.rate));
    }
  }

  void Search() {
    ScanProgress progress;
    const HRESULT hr = net->put_BaudRate(0);
    progress.Finish(SUCCEEDED(hr));
    if (FAILED(hr)) {
      bmc::TakeErrorDescription();
      throw Failure("rate search: no controller answered at any rate");
    }
    LONG now = 0;
    net->get_BaudRate(&now);
    std::printf("controller found at %d baud; line now at %d baud\n", progress.FoundAt().value_or(0),
                static_cast<int>(now));
  }

  // The simulator's frames so far (under --sim only).
  std::vector<LoggedFrame> Frames() const {
    std::vector<LoggedFrame> frames;
    std::ifstream in(logPath_);
    for (std::string line; std::getline(in, line);)
      if (auto f = ParseLogLine(line)) frames.push_back(*f);
    return frames;
  }
  bool Simulated() const { return !logPath_.empty(); }

  // One command on the simulator's control line: its data lines, after an
  // "ok" answer; anything else is a failure.
  std::vector<std::string> Control(const std::string& command) {
    if (control_ < 0) throw Failure("the simulator's control line is not open");
    const std::string out = command + "\n";
    if (write(control_, out.data(), out.size()) != static_cast<ssize_t>(out.size()))
      throw Failure("writing to the simulator's control line failed");
    std::vector<std::string> lines;
    timespec start{}, now{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
      size_t eol;
      while ((eol = controlBuffer_.find('\n')) != std::string::npos) {
        std::string l = controlBuffer_.substr(0, eol);
        controlBuffer_.erase(0, eol + 1);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        if (l.compare(0, 2, "ok") == 0) return lines;
        if (l.compare(0, 3, "err") == 0) throw Failure("simulator: " + command + ": " + l);
        lines.push_back(l);
      }
      clock_gettime(CLOCK_MONOTONIC, &now);
      const long elapsed = (now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000;
      pollfd p{control_, POLLIN, 0};
      if (elapsed > 10000 || poll(&p, 1, static_cast<int>(10000 - elapsed)) <= 0)
        throw Failure("the simulator did not answer \"" + command + "\" on its control line");
      char buf[4096];
      const ssize_t n = read(control_, buf, sizeof buf);
      if (n <= 0) throw Failure("the simulator's control line closed");
      controlBuffer_.append(buf, static_cast<size_t>(n));
    }
  }

  // Where the two axes came to rest together since the last ClearTrack, as
  // the simulator saw it.
  std::vector<std::pair<int32_t, int32_t>> Track(uint32_t x, uint32_t y) {
    std::vector<std::pair<int32_t, int32_t>> points;
    for (const std::string& l : Control("path " + std::to_string(x) + " " + std::to_string(y))) {
      long long px = 0, py = 0;
      if (std::sscanf(l.c_str(), "%lld %lld", &px, &py) == 2)
        points.emplace_back(static_cast<int32_t>(px), static_cast<int32_t>(py));
    }
    return points;
  }
  void ClearTrack() { Control("path clear"); }

  bmc::Ref<TolvaControlSystem> sys;
  bmc::Ref<TolNetInterface> net;

 private:
  void StartSimulator(const Where& w) {
    std::string exe = w.simPath;
    if (exe.empty()) {
      const char* env = std::getenv("BRENIK_SIM");
      exe = env && *env ? env : SimProcess::NextToSelf();
    }
    if (exe.empty()) throw Unavailable("--sim: no brenik-sim next to brenikctl; name it with --sim-path or BRENIK_SIM");
    char dir[] = "/tmp/brenikctl.XXXXXX";
    if (!mkdtemp(dir)) throw Failure("--sim: cannot make a folder for the frame log");
    dir_ = dir;
    logPath_ = dir_ + "/frames.log";
    SimProcess::CleanUpOnSignal(logPath_, dir_);
    std::vector<std::string> args = {"--rate", std::to_string(w.simRate), "--log", logPath_, "--control"};
    if (w.wireTiming) args.push_back("--wire-timing");
    std::string error;
    if (!sim_.Start(exe, args, &error)) throw Unavailable("--sim: " + error);
    control_ = open(sim_.ControlPath().c_str(), O_RDWR | O_NOCTTY | O_CLOEXEC);
    if (control_ < 0) throw Unavailable("--sim: cannot open the simulator's control line " + sim_.ControlPath());
    termios t{};
    if (tcgetattr(control_, &t) == 0) {
      cfmakeraw(&t);
      tcsetattr(control_, TCSANOW, &t);
    }
  }

  SimProcess sim_;
  std::string dir_, logPath_;
  int control_ = -1;
  std::string controlBuffer_;
};

void PrintFrames(const std::vector<LoggedFrame>& frames) {
  const LoggedFrame* request = nullptr;
  for (const LoggedFrame& f : frames) {
    std::printf("%s\n", DecodeFrame(f, request, frames.front().timeMs).c_str());
    if (f.toDevice) request = &f;
  }
}

// ---- axis -----------------------------------------------------------------

struct AxisCommand {
  uint32_t number = 1;
  struct Move {
    int32_t position = 0;
    bool relative = false;
    bool noWait = false;
    int32_t waitMs = 30000;
  } move;
  int32_t jog = 0;
  std::optional<float> velocity, acceleration, jerk;
  // "off", or "INPUT:SENSE" (input from 1, sense 0 or 1); empty: unchanged.
  std::string negativeSwitch, positiveSwitch;

  static std::string SwitchCheck(const std::string& s) {
    if (s == "off") return "";
    const size_t colon = s.find(':');
    if (colon == std::string::npos || colon == 0 || colon > 5 || s.size() != colon + 2 ||
        s.find_first_not_of("0123456789") != colon || (s[colon + 1] != '0' && s[colon + 1] != '1') ||
        std::stoul(s.substr(0, colon)) < 1 || std::stoul(s.substr(0, colon)) > 65535)
      return "expected off or INPUT:SENSE (INPUT from 1, SENSE 0 or 1), got " + s;
    return "";
  }
  static void ApplySwitch(bmc::Ref<TolAxis>& ax, const std::string& name, bool positive, const std::string& s) {
    const LONG on = s == "off" ? 0 : 1;
    const ULONG input = on ? static_cast<ULONG>(std::stoul(s.substr(0, s.find(':')))) : 0;
    const LONG sense = on ? s.back() - '0' : 0;
    Check(positive ? ax->PositiveLimitEnable(on, input, sense) : ax->NegativeLimitEnable(on, input, sense),
          name + (positive ? " PositiveLimitEnable" : " NegativeLimitEnable"));
    std::printf("%s %s limit switch %s\n", name.c_str(), positive ? "positive" : "negative",
                on ? ("on input " + s.substr(0, s.find(':')) + ", sense " + s.substr(s.size() - 1)).c_str() : "off");
  }

  bmc::Ref<TolAxis> Make(Line& line) {
    bmc::Ref<TolAxis> axis;
    Check(
        bmc::CreateInstanceByProgID("BrenikMotionCtrl.TolAxis.1", TolAxis::Iid(), reinterpret_cast<void**>(axis.put())),
        "creating BrenikMotionCtrl.TolAxis.1");
    Check(axis->put_System(line.sys.get()), "System");
    Check(axis->put_Address(number), "Address");
    Check(axis->put_AxisNumber(number), "AxisNumber");
    return axis;
  }

  void Run(Line& line, const std::vector<std::string>& steps) {
    bmc::Ref<TolAxis> ax = Make(line);
    const std::string name = "axis " + std::to_string(number);
    for (const std::string& step : steps) {
      if (step == "enable" || step == "disable") {
        Check(ax->put_Enable(step == "enable" ? 1 : 0), name + " " + step);
        std::printf("%s %sd\n", name.c_str(), step.c_str());
      } else if (step == "move") {
        Check(move.relative ? ax->MoveRelative(move.position, 0) : ax->MoveAbsolute(move.position, 0),
              name + (move.relative ? " MoveRelative" : " MoveAbsolute"));
        Check(ax->EnableDone(1), name + " EnableDone");
        Check(ax->Go(1), name + " Go");
        if (move.noWait) {
          std::printf("%s moving\n", name.c_str());
          continue;
        }
        WaitDone(ax, name);
        LONG at = 0;
        Check(ax->get_EncoderPosition(&at), name + " EncoderPosition");
        std::printf("%s at %ld\n", name.c_str(), static_cast<long>(at));
      } else if (step == "jog") {
        Check(ax->Jog(jog), name + " Jog");
        std::printf("%s jogging at %d\n", name.c_str(), jog);
      } else if (step == "stop") {
        Check(ax->Stop(), name + " Stop");
        std::printf("%s stopped\n", name.c_str());
      } else if (step == "limits") {
        if (velocity) Check(ax->put_MaxVelocity(*velocity), name + " MaxVelocity");
        if (acceleration) Check(ax->put_MaxAcceleration(*acceleration), name + " MaxAcceleration");
        if (jerk) Check(ax->put_MaxJerk(*jerk), name + " MaxJerk");
        if (!negativeSwitch.empty()) ApplySwitch(ax, name, false, negativeSwitch);
        if (!positiveSwitch.empty()) ApplySwitch(ax, name, true, positiveSwitch);
        FLOAT v = 0, a = 0, j = 0;
        Check(ax->get_MaxVelocity(&v), name + " MaxVelocity");
        Check(ax->get_MaxAcceleration(&a), name + " MaxAcceleration");
        Check(ax->get_MaxJerk(&j), name + " MaxJerk");
        std::printf("%s limits: velocity %g  acceleration %g  jerk %g\n", name.c_str(), v, a, j);
      } else if (step == "read") {
        Read(ax, name);
      }
    }
  }

  void WaitDone(bmc::Ref<TolAxis>& ax, const std::string& name) const {
    timespec start{}, now{};
    clock_gettime(CLOCK_MONOTONIC, &start);
    for (;;) {
      LONG done = 0;
      Check(ax->get_Done(&done), name + " Done");
      if (done) return;
      clock_gettime(CLOCK_MONOTONIC, &now);
      if ((now.tv_sec - start.tv_sec) * 1000 + (now.tv_nsec - start.tv_nsec) / 1000000 > move.waitMs)
        throw Failure(name + ": move not done after " + std::to_string(move.waitMs) + " ms");
    }
  }

  static void Read(bmc::Ref<TolAxis>& ax, const std::string& name) {
    ULONG enabled = 0, halls = 0;
    LONG setpoint = 0, position = 0, done = 0, nearly = 0, neg = 0, pos = 0, index = 0;
    LONG velAct = 0, velSet = 0, curAct = 0, curSet = 0;
    Check(ax->get_Enable(&enabled), name + " Enable");
    Check(ax->get_PositionSetpoint(&setpoint), name + " PositionSetpoint");
    Check(ax->get_EncoderPosition(&position), name + " EncoderPosition");
    Check(ax->get_Halls(&halls), name + " Halls");
    Check(ax->get_Done(&done), name + " Done");
    Check(ax->get_NearlyDone(&nearly), name + " NearlyDone");
    Check(ax->get_isNegativeLimit(&neg), name + " isNegativeLimit");
    Check(ax->get_isPositiveLimit(&pos), name + " isPositiveLimit");
    Check(ax->get_isIndexPulse(&index), name + " isIndexPulse");
    Check(ax->get_VelocityData(&velAct, &velSet), name + " VelocityData");
    Check(ax->get_CurrentData(&curAct, &curSet), name + " CurrentData");
    std::printf("%s\n", name.c_str());
    std::printf("  enabled            %lu\n", static_cast<unsigned long>(enabled));
    std::printf("  position setpoint  %ld\n", static_cast<long>(setpoint));
    std::printf("  encoder position   %ld\n", static_cast<long>(position));
    std::printf("  halls              %lu\n", static_cast<unsigned long>(halls));
    std::printf("  done               %ld\n", static_cast<long>(done));
    std::printf("  nearly done        %ld\n", static_cast<long>(nearly));
    std::printf("  negative limit     %ld\n", static_cast<long>(neg));
    std::printf("  positive limit     %ld\n", static_cast<long>(pos));
    std::printf("  index pulse        %ld\n", static_cast<long>(index));
    std::printf("  velocity           act %ld  set %ld\n", static_cast<long>(velAct), static_cast<long>(velSet));
    std::printf("  current            act %ld  set %ld\n", static_cast<long>(curAct), static_cast<long>(curSet));
  }
};

// ---- controller: info and log ----------------------------------------------

constexpr const char* kControllerProgId = "BrenikMotionCtrl.TolvaController.1";

// Asked before the line is opened, so that a build without the class says so
// at once.
void RequireControllerClass() {
  CLSID clsid;
  if (FAILED(bmc::ResolveProgID(kControllerProgId, &clsid))) {
    bmc::TakeErrorDescription();
    throw Unavailable(std::string("creating ") + kControllerProgId +
                      " failed: this build of the library has no controller class");
  }
}

bmc::Ref<TolvaController> Controller(Line& line, uint32_t address) {
  RequireControllerClass();
  bmc::Ref<TolvaController> c;
  Check(line.sys->get_MotionController(static_cast<LONG>(address), c.put()),
        "MotionController(" + std::to_string(address) + ")");
  return c;
}

void Info(Line& line, uint32_t address) {
  bmc::Ref<TolvaController> c = Controller(line, address);
  ULONG serial = 0, version = 0;
  LONG date = 0, faults = 0;
  Check(c->get_SerialNumber(&serial), "SerialNumber");
  Check(c->get_SoftwareVersion(&version), "SoftwareVersion");
  Check(c->get_SoftwareDateTime(&date), "SoftwareDateTime");
  Check(c->get_Error(&faults), "Error");
  BSTR text = nullptr;
  Check(c->get_ErrorDescription(static_cast<ULONG>(faults), &text), "ErrorDescription");
  const std::string texts = bmc::NarrowFromBstr(text).value_or("");
  SysFreeString(text);
  std::printf("controller %u\n", address);
  std::printf("  serial number     %lu\n", static_cast<unsigned long>(serial));
  std::printf("  software version  %lu (0x%08lX)\n", static_cast<unsigned long>(version),
              static_cast<unsigned long>(version));
  std::printf("  software date     %ld (0x%08lX)\n", static_cast<long>(date), static_cast<unsigned long>(date));
  std::printf("  faults            0x%08lX%s\n", static_cast<unsigned long>(faults), faults ? "" : " (none)");
  size_t from = 0;
  while (from < texts.size()) {
    size_t eol = texts.find('\n', from);
    if (eol == std::string::npos) eol = texts.size();
    std::printf("    %s\n", texts.substr(from, eol - from).c_str());
    from = eol + 1;
  }
}

struct LogCommand {
  uint32_t address = 1;
  uint32_t axis = 0;
  std::vector<std::string> channels;  // C=SIGNAL
  std::optional<int32_t> time;
  std::optional<bool> autoTrigger;
  bool trigger = false;
  uint32_t samples = 100;
  std::string csv, svg;

  void Run(Line& line) {
    bmc::Ref<TolvaController> c = Controller(line, address);
    std::vector<uint32_t> read;
    for (const std::string& choice : channels) {
      const size_t eq = choice.find('=');
      const uint32_t ch = static_cast<uint32_t>(std::stoul(choice.substr(0, eq)));
      const LONG signal = std::stol(choice.substr(eq + 1));
      Check(c->put_DataLogChannel(ch, axis, signal), "DataLogChannel " + choice);
      read.push_back(ch);
    }
    if (time) Check(c->put_DataLogTime(*time), "DataLogTime");
    if (autoTrigger) Check(c->put_DataLogAutoTrigger(*autoTrigger ? 1 : 0), "DataLogAutoTrigger");
    if (trigger) Check(c->TriggerDataLog(), "TriggerDataLog");
    if (read.empty()) read = {0, 1, 2};

    LONG sampleTime = 0;
    ULONG autoOn = 0;
    Check(c->get_DataLogTime(&sampleTime), "DataLogTime");
    Check(c->get_DataLogAutoTrigger(&autoOn), "DataLogAutoTrigger");
    std::printf("data log of controller %u: sample time %ld, auto trigger %s\n", address, static_cast<long>(sampleTime),
                autoOn ? "on" : "off");
    std::vector<LONG> signals;
    for (uint32_t ch : read) {
      LONG signal = 0;
      Check(c->get_DataLogChannel(ch, axis, &signal), "DataLogChannel " + std::to_string(ch));
      signals.push_back(signal);
      std::printf("  channel %u: signal %ld\n", ch, static_cast<long>(signal));
    }
    std::vector<std::vector<LONG>> data(read.size());
    for (size_t k = 0; k < read.size(); ++k) {
      for (uint32_t i = 0; i < samples; ++i) {
        LONG v = 0;
        Check(c->get_DataLog(static_cast<LONG>(read[k]), i, &v),
              "DataLog channel " + std::to_string(read[k]) + " sample " + std::to_string(i));
        data[k].push_back(v);
      }
    }
    std::printf("  %u samples a channel\n", samples);
    if (!csv.empty()) WriteCsv(read, data);
    if (!svg.empty()) WriteSvg(read, signals, data);
  }

  void WriteCsv(const std::vector<uint32_t>& read, const std::vector<std::vector<LONG>>& data) const {
    std::ofstream out(csv);
    out << "sample";
    for (uint32_t ch : read) out << ",channel" << ch;
    out << "\n";
    for (uint32_t i = 0; i < samples; ++i) {
      out << i;
      for (const auto& d : data) out << "," << d[i];
      out << "\n";
    }
    if (!out.flush()) throw Failure("cannot write " + csv);
    std::printf("  samples written to %s\n", csv.c_str());
  }

  void WriteSvg(const std::vector<uint32_t>& read, const std::vector<LONG>& signals,
                const std::vector<std::vector<LONG>>& data) const {
    constexpr double kW = 800, kH = 300, kM = 40;
    LONG lo = 0, hi = 0;
    for (const auto& d : data)
      for (LONG v : d) lo = std::min(lo, v), hi = std::max(hi, v);
    if (hi == lo) hi = lo + 1;
    const char* colours[] = {"#1f77b4", "#d62728", "#2ca02c"};
    std::ofstream out(svg);
    out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kW << "\" height=\"" << kH << "\" viewBox=\"0 0 "
        << kW << " " << kH << "\">\n"
        << "<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n"
        << "<path d=\"M" << kM << " " << kM / 2 << " V" << kH - kM << " H" << kW - kM / 2
        << "\" stroke=\"black\" fill=\"none\"/>\n"
        << "<text x=\"" << kM << "\" y=\"" << kH - kM / 4 << "\" font-size=\"12\">sample 0 .. " << samples - 1
        << "; values " << lo << " .. " << hi << "</text>\n";
    const double sx = (kW - kM * 1.5) / std::max<uint32_t>(samples - 1, 1), sy = (kH - kM * 1.5) / double(hi - lo);
    for (size_t k = 0; k < data.size(); ++k) {
      out << "<polyline fill=\"none\" stroke=\"" << colours[k % 3] << "\" points=\"";
      for (uint32_t i = 0; i < samples; ++i)
        out << kM + i * sx << "," << kH - kM - (data[k][i] - lo) * sy << (i + 1 < samples ? " " : "");
      out << "\"/>\n<text x=\"" << kW - 200 << "\" y=\"" << 20 + 16 * k << "\" font-size=\"12\" fill=\""
          << colours[k % 3] << "\">channel " << read[k] << ": signal " << signals[k] << "</text>\n";
    }
    out << "</svg>\n";
    if (!out.flush()) throw Failure("cannot write " + svg);
    std::printf("  plot written to %s\n", svg.c_str());
  }
};

// ---- xy: the table ----------------------------------------------------------

using Points = std::vector<std::pair<int32_t, int32_t>>;

// An axis that moves nothing: it notes every MoveAbsolute and reports done at
// once. A table given two of them computes a path exactly as it will on the
// line, so the points are known (and counted for the progress bar) before
// anything moves.
class DryAxis final : public TolAxis {
 public:
  explicit DryAxis(LONG position) : position_(position) {}
  const std::vector<LONG>& Targets() const { return targets_; }

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == TolAxis::Iid()) {
      *out = static_cast<TolAxis*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override { return n ? (*n = 0, S_OK) : E_POINTER; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
  }

  // What the table's paths use.
  HRESULT STDMETHODCALLTYPE MoveAbsolute(LONG d, LONG) override { return targets_.push_back(d), position_ = d, S_OK; }
  HRESULT STDMETHODCALLTYPE get_EncoderPosition(LONG* v) override { return v ? (*v = position_, S_OK) : E_POINTER; }
  HRESULT STDMETHODCALLTYPE get_Done(LONG* v) override { return v ? (*v = 1, S_OK) : E_POINTER; }
  HRESULT STDMETHODCALLTYPE Go(ULONG) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE EnableDone(LONG) override { return S_OK; }

  // The rest does nothing.
  HRESULT STDMETHODCALLTYPE get_Address(ULONG* v) override { return Zero(v); }
  HRESULT STDMETHODCALLTYPE put_Address(ULONG) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_AxisNumber(ULONG* v) override { return Zero(v); }
  HRESULT STDMETHODCALLTYPE put_AxisNumber(ULONG) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_Enable(ULONG* v) override { return Zero(v); }
  HRESULT STDMETHODCALLTYPE put_Enable(ULONG) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_Parameter(LONG, LONG* v) override { return Zero(v); }
  HRESULT STDMETHODCALLTYPE put_Parameter(LONG, LONG) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_MaxVelocity(FLOAT* v) override { return Zero(v); }
  HRESULT STDMETHODCALLTYPE put_MaxVelocity(FLOAT) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_MaxAcceleration(FLOAT* v) override { return Zero(v); }
  HRESULT STDMETHODCALLTYPE put_MaxAcceleration(FLOAT) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_MaxJerk(FLOAT* v) override { return Zero(v); }
  HRESULT STDMETHODCALLTYPE put_MaxJerk(FLOAT) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_Brake(ULONG, ULONG, ULONG, ULONG* v) override { return Zero(v); }
  HRESULT STDMETHODCALLTYPE put_Brake(ULONG, ULONG, ULONG, ULONG) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE NegativeLimitEnable(LONG, ULONG, LONG) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE PositiveLimitEnable(LONG, ULONG, LONG) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_PositionSetpoint(LONG* v) override { return v ? (*v = position_, S_OK) : E_POINTER; }
  HRESULT STDMETHODCALLTYPE ResetEncoderPosition() override { return position_ = 0, S_OK; }
  HRESULT STDMETHODCALLTYPE get_Halls(ULONG* v) override { return Zero(v); }
  HRESULT STDMETHODCALLTYPE ClearMotionFlag() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE MoveRelative(LONG, LONG) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE EnableNearlyDone(LONG) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_NearlyDone(LONG* v) override { return v ? (*v = 1, S_OK) : E_POINTER; }
  HRESULT STDMETHODCALLTYPE get_isNegativeLimit(LONG* v) override { return Zero(v); }
  HRESULT STDMETHODCALLTYPE get_isPositiveLimit(LONG* v) override { return Zero(v); }
  HRESULT STDMETHODCALLTYPE get_isIndexPulse(LONG* v) override { return Zero(v); }
  HRESULT STDMETHODCALLTYPE Stop() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SeekLimit(LONG, LONG) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE SeekIndex(LONG, ULONG) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE Jog(LONG) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_ErrorDescription(LONG* a, LONG* b) override { return Zero(a), Zero(b); }
  HRESULT STDMETHODCALLTYPE ClearMotionFlags() override { return S_OK; }
  HRESULT STDMETHODCALLTYPE put_System(IUnknown*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE put_VelocitySetpoint(LONG) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE put_currentSetpoint(LONG) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_VelocityData(LONG* a, LONG* b) override { return Zero(a), Zero(b); }
  HRESULT STDMETHODCALLTYPE get_CurrentData(LONG* a, LONG* b) override { return Zero(a), Zero(b); }

 private:
  ~DryAxis() = default;
  template <typename T>
  static HRESULT Zero(T* v) {
    return v ? (*v = 0, S_OK) : E_POINTER;
  }
  std::atomic<ULONG> refs_{1};
  LONG position_;
  std::vector<LONG> targets_;
};

// The progress of a path, told by the table's trace: one line per point
// reached.
class PointProgress {
 public:
  PointProgress(std::string what, size_t total)
      : what_(std::move(what)), total_(total), tty_(isatty(STDOUT_FILENO) == 1) {
    bmc::trace::SetSink([this](const std::string& line) { OnTrace(line); });
  }
  ~PointProgress() { bmc::trace::SetSink({}); }

  void Finish() {
    Show(true);
    std::fflush(stdout);
  }

 private:
  void OnTrace(const std::string& line) {
    if (line.find("CTolXYTable::DoMove(") == std::string::npos || line.find(" - exit") == std::string::npos) return;
    ++done_;
    if (tty_) Show(false);
  }
  void Show(bool last) {
    constexpr size_t kWidth = 30;
    const size_t filled = total_ ? std::min(kWidth, done_ * kWidth / total_) : kWidth;
    std::string bar = "[" + std::string(filled, '#') + std::string(kWidth - filled, '.') + "]";
    std::printf("%s%s %zu/%zu points %s%s", tty_ ? "\r" : "", bar.c_str(), done_, total_, what_.c_str(),
                last ? "\n" : "");
    std::fflush(stdout);
  }

  std::string what_;
  size_t total_;
  size_t done_ = 0;
  bool tty_;
};

// One drawn shape: what was asked, the points commanded, and (under --sim)
// the track the simulator's axes went.
struct Drawn {
  std::string shape;  // line, ellipse, arc
  Points commanded;
  Points actual;
};

int32_t Target(const LoggedFrame& f) {
  return static_cast<int32_t>(static_cast<uint32_t>(f.bytes[2]) << 24 | static_cast<uint32_t>(f.bytes[3]) << 16 |
                              static_cast<uint32_t>(f.bytes[4]) << 8 | f.bytes[5]);
}

// The points commanded on the line: the n-th MoveAbsolute to X with the n-th
// to Y, from the frame log's entry `from` on.
Points CommandedFromFrames(const std::vector<LoggedFrame>& frames, size_t from, uint32_t x, uint32_t y) {
  std::vector<int32_t> xs, ys;
  for (size_t i = from; i < frames.size(); ++i) {
    const LoggedFrame& f = frames[i];
    if (!f.toDevice || f.bytes.size() != 8 || f.bytes[1] != bmc::protocol::cmd::kMoveAbsolute) continue;
    if (f.bytes[0] == x)
      xs.push_back(Target(f));
    else if (f.bytes[0] == y)
      ys.push_back(Target(f));
  }
  Points points;
  for (size_t i = 0; i < xs.size() && i < ys.size(); ++i) points.emplace_back(xs[i], ys[i]);
  return points;
}

std::string SvgEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    if (c == '<')
      out += "&lt;";
    else if (c == '>')
      out += "&gt;";
    else if (c == '&')
      out += "&amp;";
    else if (c == '"')
      out += "&quot;";
    else
      out += c;
  }
  return out;
}

// The commanded paths as wide pale lines with the actual tracks drawn over
// them, thin and dashed, with a dot at every rest point. Y grows upward.
void WriteXySvg(const std::string& file, const std::vector<Drawn>& drawn, bool simulated) {
  constexpr double kW = 800, kH = 600, kM = 50, kLegend = 50;
  double lx = 0, hx = 1, ly = 0, hy = 1;
  bool first = true;
  for (const Drawn& d : drawn)
    for (const Points* ps : {&d.commanded, &d.actual})
      for (const auto& p : *ps) {
        if (first) lx = hx = p.first, ly = hy = p.second, first = false;
        lx = std::min<double>(lx, p.first), hx = std::max<double>(hx, p.first);
        ly = std::min<double>(ly, p.second), hy = std::max<double>(hy, p.second);
      }
  if (hx <= lx) hx = lx + 1;
  if (hy <= ly) hy = ly + 1;
  const double scale = std::min((kW - 2 * kM) / (hx - lx), (kH - 2 * kM - kLegend) / (hy - ly));
  auto X = [&](double v) { return kM + (v - lx) * scale; };
  auto Y = [&](double v) { return kH - kM - (v - ly) * scale; };
  auto polyline = [&](const Points& ps) {
    std::string s;
    char buf[48];
    for (const auto& p : ps) {
      std::snprintf(buf, sizeof buf, "%s%.1f,%.1f", s.empty() ? "" : " ", X(p.first), Y(p.second));
      s += buf;
    }
    return s;
  };
  const char* colours[] = {"#1f77b4", "#2ca02c", "#9467bd", "#ff7f0e"};
  std::ofstream out(file);
  out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kW << "\" height=\"" << kH << "\" viewBox=\"0 0 " << kW
      << " " << kH << "\">\n<rect width=\"100%\" height=\"100%\" fill=\"white\"/>\n";
  out << "<text x=\"" << kM << "\" y=\"20\" font-size=\"12\">X " << lx << " .. " << hx << ", Y " << ly << " .. " << hy
      << " (position units, Y up)</text>\n";
  out << "<text x=\"" << kM << "\" y=\"38\" font-size=\"12\">wide pale lines: commanded path, "
      << (simulated ? "the MoveAbsolute targets sent to the X and Y axes (from the frames)"
                    : "the table's points (computed beforehand; a real line's frames are not visible)")
      << "</text>\n";
  out << "<text x=\"" << kM << "\" y=\"56\" font-size=\"12\">thin dashed lines with dots: actual track, "
      << (simulated ? "where the simulator's axes came to rest" : "only under --sim (none drawn)") << "</text>\n";
  for (size_t k = 0; k < drawn.size(); ++k) {
    const Drawn& d = drawn[k];
    const char* c = colours[k % 4];
    const std::string name = SvgEscape(d.shape) + "-" + std::to_string(k + 1);
    out << "<text x=\"" << kM + 170 * k << "\" y=\"76\" font-size=\"12\" fill=\"" << c << "\">" << SvgEscape(d.shape)
        << ": " << d.commanded.size() << " points</text>\n";
    if (!d.commanded.empty())
      out << "<polyline id=\"commanded-" << name << "\" class=\"commanded " << SvgEscape(d.shape)
          << "\" fill=\"none\" stroke=\"" << c << "\" stroke-opacity=\"0.35\" stroke-width=\"7\" "
          << "stroke-linejoin=\"round\" points=\"" << polyline(d.commanded) << "\"/>\n";
    if (!d.actual.empty()) {
      out << "<polyline id=\"actual-" << name << "\" class=\"actual " << SvgEscape(d.shape)
          << "\" fill=\"none\" stroke=\"" << c << "\" stroke-width=\"1.5\" stroke-dasharray=\"5 3\" points=\""
          << polyline(d.actual) << "\"/>\n<g fill=\"" << c << "\">";
      char buf[80];
      for (const auto& p : d.actual) {
        std::snprintf(buf, sizeof buf, "<circle cx=\"%.1f\" cy=\"%.1f\" r=\"2\"/>", X(p.first), Y(p.second));
        out << buf;
      }
      out << "</g>\n";
    }
  }
  out << "</svg>\n";
  if (!out.flush()) throw Failure("cannot write " + file);
}

// Fails before anything moves when the drawing could not be written
// afterwards; a file made only to find out is removed again.
void CheckWritable(const std::string& file) {
  const bool existed = access(file.c_str(), F_OK) == 0;
  const int fd = open(file.c_str(), O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0644);
  if (fd < 0) throw Failure("cannot write " + file + ": " + std::strerror(errno));
  close(fd);
  if (!existed) unlink(file.c_str());
}

struct XyCommand {
  uint32_t xAxis = 1, yAxis = 2;
  int32_t xStep = 100, yStep = 100;
  std::string svg;
  CLI::App *line = nullptr, *ellipse = nullptr, *arc = nullptr, *home = nullptr;
  std::vector<int32_t> lineTo, from, rect, arcArgs;
  int32_t xDirection = -1, yDirection = -1;
  int32_t xDistance = 10000, yDistance = 10000;
  bool noReset = false;

  void Add(CLI::App& app) {
    CLI::App* xy = app.add_subcommand("xy", "the XY table of two axes: line, ellipse, arc, home");
    xy->add_option("--x-axis", xAxis, "the X axis (bus address and number; default 1)")->check(CLI::Range(0, 254));
    xy->add_option("--y-axis", yAxis, "the Y axis (default 2)")->check(CLI::Range(0, 254));
    xy->add_option("--x-step", xStep, "step along X between points (default 100)")->check(CLI::Range(1, INT32_MAX));
    xy->add_option("--y-step", yStep, "step along Y between points (default 100)")->check(CLI::Range(1, INT32_MAX));
    xy->add_option("--svg", svg, "draw the commanded path (and under --sim the actual track) into this SVG file");
    xy->require_subcommand(1, 1);
    xy->footer("Both drives are switched on (Enable) before the table moves.");
    line = xy->add_subcommand("line", "a straight line from where the table stands to X Y");
    line->add_option("X Y", lineTo, "the end point")->required()->expected(2);
    line->add_option("--from", from, "first move to this point (X Y)")->expected(2);
    ellipse = xy->add_subcommand("ellipse",
                                 "the ellipse in the rectangle LEFT TOP RIGHT BOTTOM (Y up; drawn "
                                 "from (0, 0) to (RIGHT-LEFT, TOP-BOTTOM))");
    ellipse->add_option("LEFT TOP RIGHT BOTTOM", rect, "the rectangle")->required()->expected(4);
    arc = xy->add_subcommand("arc",
                             "part of that ellipse, from the point at STARTX (upper half when SGNSTARTY >= "
                             "0) clockwise to the point at ENDX");
    arc->add_option("LEFT TOP RIGHT BOTTOM STARTX SGNSTARTY ENDX SGNENDY", arcArgs, "the rectangle, then the arc")
        ->required()
        ->expected(8);
    home = xy->add_subcommand("home", "seek the limits, then the index pulses; the encoders are then zeroed");
    home->add_option("--x-direction", xDirection, "1 (positive) or -1 (negative, default)")
        ->check(CLI::IsMember({1, -1}));
    home->add_option("--y-direction", yDirection, "1 or -1 (default)")->check(CLI::IsMember({1, -1}));
    home->add_option("--x-distance", xDistance, "how far to seek on X (default 10000)")
        ->check(CLI::Range(0, INT32_MAX));
    home->add_option("--y-distance", yDistance, "how far to seek on Y (default 10000)")
        ->check(CLI::Range(0, INT32_MAX));
    home->add_flag("--no-reset", noReset, "leave the encoder positions as they are after homing");
  }

  bool Parsed() const { return line->parsed() || ellipse->parsed() || arc->parsed() || home->parsed(); }

  // A message for arguments the table cannot draw, or "".
  std::string Invalid() const {
    if (xAxis == yAxis) return "xy: X and Y must be different axes (both are " + std::to_string(xAxis) + ")";
    const std::vector<int32_t>& r = ellipse->parsed() ? rect : arcArgs;
    if ((ellipse->parsed() || arc->parsed()) && (int64_t{r[2]} - r[0] < 2 || int64_t{r[1]} - r[3] < 2))
      return std::string("xy ") + (arc->parsed() ? "arc" : "ellipse") + ": the rectangle " + std::to_string(r[0]) +
             " " + std::to_string(r[1]) + " " + std::to_string(r[2]) + " " + std::to_string(r[3]) +
             " holds no ellipse: RIGHT must be at least LEFT + 2 and TOP at least BOTTOM + 2 (Y grows upward)";
    return "";
  }

  struct Table {
    bmc::Ref<TolAxis> x, y;
    bmc::Ref<TolXYTable> table;
  };

  Table Make(Line& l) {
    Table t;
    for (auto [axis, number] : {std::pair{&t.x, xAxis}, std::pair{&t.y, yAxis}}) {
      Check(bmc::CreateInstanceByProgID("BrenikMotionCtrl.TolAxis.1", TolAxis::Iid(),
                                        reinterpret_cast<void**>(axis->put())),
            "creating BrenikMotionCtrl.TolAxis.1");
      Check((*axis)->put_System(l.sys.get()), "System");
      Check((*axis)->put_Address(number), "Address");
      Check((*axis)->put_AxisNumber(number), "AxisNumber");
    }
    Check(l.sys->CreateXYTable(t.x.get(), t.y.get(), t.table.put()), "CreateXYTable");
    Check(t.table->put_XStep(xStep), "XStep");
    Check(t.table->put_YStep(yStep), "YStep");
    return t;
  }

  // One shape on the table: its points computed beforehand on two axes that
  // move nothing, then drawn with a progress bar.
  static Drawn Draw(Line& l, Table& t, uint32_t xAddr, uint32_t yAddr, const std::string& shape,
                    const std::vector<int32_t>& a, const std::vector<int32_t>& start = {}) {
    const std::string what = shape == "line" ? "line to (" + std::to_string(a[0]) + ", " + std::to_string(a[1]) + ")"
                             : shape == "ellipse" ? "ellipse"
                                                  : "arc";
    auto call = [&](TolXYTable* table) {
      if (shape == "line") return table->LineTo(a[0], a[1]);
      if (shape == "ellipse") return table->Ellipse(a[0], a[1], a[2], a[3]);
      return table->EllipseArc(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
    };
    LONG x0 = 0, y0 = 0;
    if (!start.empty()) {
      Check(t.table->MoveTo(start[0], start[1]), "xy MoveTo");
    }
    if (shape == "line") {
      Check(t.x->get_EncoderPosition(&x0), "X EncoderPosition");
      Check(t.y->get_EncoderPosition(&y0), "Y EncoderPosition");
    }
    Points planned;
    {
      DryAxis* dx = new DryAxis(x0);
      DryAxis* dy = new DryAxis(y0);
      bmc::Ref<TolXYTable> dry;
      const HRESULT made = l.sys->CreateXYTable(dx, dy, dry.put());
      if (SUCCEEDED(made)) {
        LONG sx = 0, sy = 0;
        t.table->get_XStep(&sx);
        t.table->get_YStep(&sy);
        dry->put_XStep(sx);
        dry->put_YStep(sy);
        const HRESULT hr = call(dry.get());
        for (size_t i = 0; i < dx->Targets().size() && i < dy->Targets().size(); ++i)
          planned.emplace_back(dx->Targets()[i], dy->Targets()[i]);
        dx->Release();
        dy->Release();
        Check(hr, "xy " + shape);
      } else {
        dx->Release();
        dy->Release();
        Check(made, "CreateXYTable");
      }
    }
    const size_t logFrom = l.Simulated() ? l.Frames().size() : 0;
    if (l.Simulated()) l.ClearTrack();
    {
      PointProgress progress(what, planned.size());
      const HRESULT hr = call(t.table.get());
      progress.Finish();
      Check(hr, "xy " + shape);
    }
    Drawn d{shape, {}, {}};
    if (l.Simulated()) {
      d.commanded = CommandedFromFrames(l.Frames(), logFrom, xAddr, yAddr);
      d.actual = l.Track(xAddr, yAddr);
    } else {
      d.commanded = planned;
    }
    // A line starts where the table stood.
    if (shape == "line") {
      d.commanded.insert(d.commanded.begin(), {x0, y0});
      if (l.Simulated()) d.actual.insert(d.actual.begin(), {x0, y0});
    }
    LONG ex = 0, ey = 0;
    Check(t.x->get_EncoderPosition(&ex), "X EncoderPosition");
    Check(t.y->get_EncoderPosition(&ey), "Y EncoderPosition");
    std::printf("%s: %zu points, table at (%ld, %ld)\n", shape.c_str(), planned.size(), static_cast<long>(ex),
                static_cast<long>(ey));
    return d;
  }

  void Home(Table& t) const {
    std::printf("homing: limits, then index pulses ...\n");
    std::fflush(stdout);
    Check(t.table->Home(xDirection, xDistance, yDirection, yDistance), "xy Home");
    LONG hx = 0, hy = 0;
    Check(t.x->get_EncoderPosition(&hx), "X EncoderPosition");
    Check(t.y->get_EncoderPosition(&hy), "Y EncoderPosition");
    std::printf("table homed at (%ld, %ld)\n", static_cast<long>(hx), static_cast<long>(hy));
    if (!noReset) {
      Check(t.table->ResetEncoderPosition(), "xy ResetEncoderPosition");
      std::printf("encoder positions set to 0 there\n");
    }
  }

  void Run(Line& l) {
    if (!svg.empty() && !home->parsed()) CheckWritable(svg);
    Table t = Make(l);
    Check(t.table->put_Enable(1), "xy Enable");
    std::vector<Drawn> drawn;
    if (home->parsed()) {
      Home(t);
    } else if (line->parsed()) {
      drawn.push_back(Draw(l, t, xAxis, yAxis, "line", lineTo, from));
    } else if (ellipse->parsed()) {
      drawn.push_back(Draw(l, t, xAxis, yAxis, "ellipse", rect));
    } else if (arc->parsed()) {
      drawn.push_back(Draw(l, t, xAxis, yAxis, "arc", arcArgs));
    }
    if (!svg.empty()) {
      if (drawn.empty()) {
        std::printf("no path to draw: %s not written\n", svg.c_str());
      } else {
        WriteXySvg(svg, drawn, l.Simulated());
        std::printf("path written to %s\n", svg.c_str());
      }
    }
  }
};

// ---- the commands -----------------------------------------------------------

// One command line's command, as parsed; trace parses its own into a second.
struct Command {
  CLI::App* scan = nullptr;
  CLI::App* axis = nullptr;
  CLI::App* info = nullptr;
  CLI::App* log = nullptr;
  AxisCommand axisCmd;
  uint32_t infoAddress = 1;
  LogCommand logCmd;
  XyCommand xyCmd;

  void Add(CLI::App& app) {
    scan = app.add_subcommand("scan", "search the rate the controller answers at, then move it to 115200");
    axis = app.add_subcommand("axis", "one axis: enable, move, jog, stop, limits, read (several may follow)");
    axis->add_option("N", axisCmd.number, "the axis (its bus address and number)")
        ->required()
        ->check(CLI::Range(0, 254));
    axis->require_subcommand(1, 0);
    axis->add_subcommand("enable", "switch the drive on");
    axis->add_subcommand("disable", "switch the drive off");
    CLI::App* move = axis->add_subcommand("move", "move to POS (or by POS with --relative) and wait until done");
    move->add_option("POS", axisCmd.move.position, "target position, in the axis's units")->required();
    move->add_flag("--relative", axisCmd.move.relative, "move by POS from where the axis is");
    move->add_flag("--no-wait", axisCmd.move.noWait, "start the move and return");
    move->add_option("--wait-ms", axisCmd.move.waitMs, "how long to wait for done")->check(CLI::Range(0, 3600000));
    CLI::App* jog = axis->add_subcommand("jog", "run at VEL until stopped");
    jog->add_option("VEL", axisCmd.jog, "velocity, signed (the device takes it in thousands)")->required();
    axis->add_subcommand("stop", "stop the axis");
    CLI::App* limits =
        axis->add_subcommand("limits", "show (and with options set) the motion limits; set the limit switches");
    limits->add_option("--velocity", axisCmd.velocity, "maximum velocity")->check(CLI::Range(0.0, 1e9));
    limits->add_option("--acceleration", axisCmd.acceleration, "maximum acceleration")->check(CLI::Range(0.0, 1e9));
    limits->add_option("--jerk", axisCmd.jerk, "maximum jerk")->check(CLI::Range(0.0, 1e9));
    limits->add_option("--negative-switch", axisCmd.negativeSwitch, "off, or INPUT:SENSE of the negative limit switch")
        ->check(AxisCommand::SwitchCheck);
    limits->add_option("--positive-switch", axisCmd.positiveSwitch, "off, or INPUT:SENSE of the positive limit switch")
        ->check(AxisCommand::SwitchCheck);
    axis->add_subcommand("read", "position, flags, inputs, velocity and current");

    info = app.add_subcommand("info", "the controller's serial number, version, date and faults");
    info->add_option("--address", infoAddress, "the controller's bus address")->check(CLI::Range(0, 254));

    log = app.add_subcommand("log", "the controller's data log: channels, trigger, samples (CSV, SVG)");
    log->add_option("--address", logCmd.address, "the controller's bus address")->check(CLI::Range(0, 254));
    log->add_option("--axis", logCmd.axis, "the axis the channels' signals belong to")->check(CLI::Range(0, 254));
    log->add_option("--channel", logCmd.channels, "C=SIGNAL: channel C (0..2) records signal SIGNAL (0..8)")
        ->check([](const std::string& s) -> std::string {
          const size_t eq = s.find('=');
          if (eq != 1 || s.size() < 3 || s[0] < '0' || s[0] > '2' ||
              s.find_first_not_of("0123456789", 2) != std::string::npos || std::stoul(s.substr(2)) > 8)
            return "expected C=SIGNAL with C 0..2 and SIGNAL 0..8, got " + s;
          return "";
        });
    log->add_option("--time", logCmd.time, "sample time")->check(CLI::Range(0, 65535));
    log->add_option("--auto-trigger", logCmd.autoTrigger, "recording starts by itself (true/false)");
    log->add_flag("--trigger", logCmd.trigger, "start a recording");
    log->add_option("--samples", logCmd.samples, "samples to read from each channel")->check(CLI::Range(1, 1001));
    log->add_option("--csv", logCmd.csv, "write the samples to this CSV file");
    log->add_option("--svg", logCmd.svg, "plot the samples into this SVG file");

    xyCmd.Add(app);
  }

  void Run(Line& line, const Where& where) {
    if (info->parsed() || log->parsed()) RequireControllerClass();
    if (xyCmd.Parsed()) {
      const std::string bad = xyCmd.Invalid();
      if (!bad.empty()) throw BadArgument(bad);
    }
    line.Open(where, scan->parsed());
    if (scan->parsed()) return;
    if (*axis) {
      std::vector<std::string> steps;
      for (CLI::App* s : axis->get_subcommands()) steps.push_back(s->get_name());
      axisCmd.Run(line, steps);
    } else if (*info) {
      Info(line, infoAddress);
    } else if (*log) {
      logCmd.Run(line);
    } else if (xyCmd.Parsed()) {
      xyCmd.Run(line);
    }
  }
};

// The demo against the simulator: the rate search, the controller, homing,
// three shapes into an SVG, and a summary.
int Demo(Where where, const std::string& svg) {
  where.sim = true;
  CheckWritable(svg);
  timespec start{}, end{};
  clock_gettime(CLOCK_MONOTONIC, &start);
  Line line;
  std::printf("1. rate search\n");
  line.Open(where, true);
  std::printf("2. the controller\n");
  Info(line, 1);
  XyCommand xy;
  XyCommand::Table table = xy.Make(line);
  Check(table.table->put_Enable(1), "xy Enable");
  std::printf("3. homing the table (axes %u and %u)\n", xy.xAxis, xy.yAxis);
  xy.Home(table);
  std::printf("4. a line, an ellipse and an arc\n");
  std::vector<Drawn> drawn;
  drawn.push_back(XyCommand::Draw(line, table, xy.xAxis, xy.yAxis, "line", {4000, 2000}));
  drawn.push_back(XyCommand::Draw(line, table, xy.xAxis, xy.yAxis, "ellipse", {0, 2000, 4000, 0}));
  drawn.push_back(XyCommand::Draw(line, table, xy.xAxis, xy.yAxis, "arc", {0, 1200, 2400, 0, 0, 1, 2400, 1}));
  WriteXySvg(svg, drawn, true);
  std::printf("path written to %s\n", svg.c_str());

  bmc::Ref<TolvaController> c = Controller(line, 1);
  LONG faults = 0;
  Check(c->get_Error(&faults), "Error");
  clock_gettime(CLOCK_MONOTONIC, &end);
  const auto frames = line.Frames();
  const size_t requests =
      static_cast<size_t>(std::count_if(frames.begin(), frames.end(), [](const LoggedFrame& f) { return f.toDevice; }));
  size_t points = 0;
  for (const Drawn& d : drawn) points += d.actual.empty() ? 0 : d.actual.size() - (d.shape == "line" ? 1 : 0);
  const double seconds =
      static_cast<double>(end.tv_sec - start.tv_sec) + static_cast<double>(end.tv_nsec - start.tv_nsec) * 1e-9;
  std::printf("5. summary: %zu frames (%zu requests, %zu replies), %zu points, %.2f s, controller faults 0x%08lX%s\n",
              frames.size(), requests, frames.size() - requests, points, seconds, static_cast<unsigned long>(faults),
              faults ? "" : " (none)");
  std::printf("demo finished\n");
  return 0;
}

int Main(int argc, char** argv) {
  CLI::App app{"brenikctl: drive a controller on a serial port, or on the simulator with --sim.", "brenikctl"};
  app.require_subcommand(1);
  app.footer(
      "Examples:\n"
      "  brenikctl --sim scan\n"
      "  brenikctl --sim axis 1 enable move 1000 read\n"
      "  brenikctl --sim trace axis 1 jog 5000 stop\n"
      "  brenikctl --sim xy --svg path.svg ellipse 0 2000 4000 0\n"
      "  brenikctl --sim xy line 4000 2000 --from 0 0\n"
      "  brenikctl --device /dev/ttyUSB0 --rate 115200 info\n"
      "  brenikctl --port COM3 log --channel 0=2 --trigger --csv log.csv --svg log.svg");
  Where where;
  auto* sim = app.add_flag("--sim", where.sim, "start the simulator (brenik-sim) and use it as COM1");
  app.add_option("--sim-path", where.simPath, "the simulator to start (default: $BRENIK_SIM, else next to brenikctl)");
  auto* simRate = app.add_option("--sim-rate", where.simRate,
                                 "the simulated controller's rate at start (default 9600, or --rate when given)")
                      ->check(RateCheck(false));
  app.add_flag("--wire-timing", where.wireTiming, "the simulator takes each frame's real time on the line");
  auto* port = app.add_option("--port", where.port, "the serial port, COM1..COM9")
                   ->check([](const std::string& s) -> std::string {
                     return s.size() == 4 && s.compare(0, 3, "COM") == 0 && s[3] >= '1' && s[3] <= '9'
                                ? ""
                                : "a port is COM1..COM9, not " + s;
                   });
  auto* device = app.add_option("--device", where.device, "the serial device behind the port (COM1 unless --port)");
  sim->excludes(port)->excludes(device);
  app.add_option("--rate", where.rate, "the line's rate; 0 searches it (default)")->check(RateCheck(true));
  app.add_option("--timeout", where.timeoutMs, "reply time-out in ms (default 300)")->check(CLI::Range(0, 60000));

  Command command;
  command.Add(app);
  ConsoleCommand console(app);

  CLI::App* trace = app.add_subcommand("trace", "every frame of a command, timestamped and decoded");
  std::string traceFile;
  std::vector<std::string> traced;
  trace->add_option("--file", traceFile, "decode this frame log (brenik-sim --log) instead")->check(CLI::ExistingFile);
  // Everything from the first word on is the traced command, parsed later.
  trace->prefix_command();
  trace->footer("brenikctl --sim trace COMMAND...: runs the command and shows its frames");

  CLI::App* demo = app.add_subcommand(
      "demo", "on the simulator: a rate search, the controller, homing, a line, an ellipse and an arc into an SVG");
  int32_t demoRate = 19200;
  std::string demoSvg = "xy-path.svg";
  demo->add_option("--rate", demoRate, "the simulated controller's rate at start")->check(RateCheck(false));
  demo->add_option("--svg", demoSvg, "where the drawing goes (default xy-path.svg, in the current folder)");

  try {
    app.parse(argc, argv);
  } catch (const CLI::CallForHelp& e) {
    return app.exit(e);
  } catch (const CLI::CallForAllHelp& e) {
    return app.exit(e);
  } catch (const CLI::ParseError& e) {
    return ParseFailed(app, e);
  }
  const bool hasLine = where.sim || !where.port.empty() || !where.device.empty();
  // A simulated controller already at the rate asked for, unless told otherwise.
  if (where.sim && where.rate != 0 && simRate->count() == 0) where.simRate = where.rate;
  if (console.Parsed())
    return console.Run({where.sim, where.simPath, where.simRate, where.wireTiming, where.port, where.device,
                        where.rate, where.timeoutMs});

  if (*demo) {
    if (!where.port.empty() || !where.device.empty()) {
      std::fprintf(stderr, "brenikctl: demo runs against the simulator; it takes no --port or --device\n");
      return 2;
    }
    where.simRate = demoRate;
    return Demo(where, demoSvg);
  }

  if (*trace) {
    traced = trace->remaining();
    if (!traceFile.empty()) {
      if (!traced.empty()) {
        std::fprintf(stderr, "brenikctl: trace --file decodes a log; it runs no command\n");
        return 2;
      }
      std::vector<LoggedFrame> frames;
      std::ifstream in(traceFile);
      size_t number = 0;
      for (std::string l; std::getline(in, l);) {
        ++number;
        if (l.empty()) continue;
        auto f = ParseLogLine(l);
        if (!f) {
          std::fprintf(stderr, "brenikctl: %s:%zu is not a frame log line: %s\n", traceFile.c_str(), number, l.c_str());
          return 1;
        }
        frames.push_back(*f);
      }
      if (!frames.empty()) PrintFrames(frames);
      std::printf("%zu frames\n", frames.size());
      return 0;
    }
    if (!where.sim) {
      std::fprintf(stderr,
                   "brenikctl: trace shows the simulator's frames: use --sim, or --file with a log of brenik-sim "
                   "--log (a real line's frames are not visible to the host)\n");
      return 2;
    }
    if (traced.empty()) {
      std::fprintf(stderr, "brenikctl: trace needs a command to run (scan, axis, info, log, xy)\n");
      return 2;
    }
    CLI::App inner{"the traced command", "brenikctl trace"};
    inner.require_subcommand(1);
    Command tracedCommand;
    tracedCommand.Add(inner);
    std::vector<std::string> args(traced.rbegin(), traced.rend());  // CLI11 takes them last first
    try {
      inner.parse(args);
    } catch (const CLI::CallForHelp& e) {
      return inner.exit(e);
    } catch (const CLI::ParseError& e) {
      return ParseFailed(inner, e);
    }
    Line line;
    int rc = 0;
    try {
      tracedCommand.Run(line, where);
    } catch (const Failure& e) {
      std::fprintf(stderr, "brenikctl: %s\n", e.what());
      rc = 1;
    }
    const auto frames = line.Frames();
    std::printf("frames:\n");
    if (!frames.empty()) PrintFrames(frames);
    std::printf("%zu frames\n", frames.size());
    return rc;
  }

  if (!hasLine) {
    std::fprintf(stderr, "brenikctl: say where the controller is: --sim, --port COMn or --device PATH\n");
    return 2;
  }
  Line line;
  command.Run(line, where);
  return 0;
}

}  // namespace
}  // namespace brenikctl

int main(int argc, char** argv) {
  try {
    return brenikctl::Main(argc, argv);
  } catch (const brenikctl::BadArgument& e) {
    std::fprintf(stderr, "brenikctl: %s\n", e.what());
    return 2;
  } catch (const brenikctl::Unavailable& e) {
    std::fprintf(stderr, "brenikctl: %s\n", e.what());
    return 3;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "brenikctl: %s\n", e.what());
    return 1;
  }
}
