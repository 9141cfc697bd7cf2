// brenikctl: the command-line host of the library, a program on its public
// API like any user's. It drives a controller on a serial port (--port COMn,
// --device PATH) or on a simulator it starts itself (--sim).
//
//   brenikctl --sim scan
//   brenikctl --sim axis 1 enable move 1000 read
//   brenikctl --sim trace axis 1 move 500
//   brenikctl --device /dev/ttyUSB0 info
//   brenikctl demo
#include <BrenikMotionCtrl.h>
#include <stdlib.h>
#include <time.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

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

  bmc::Ref<TolvaControlSystem> sys;
  bmc::Ref<TolNetInterface> net;

 private:
  void StartSimulator(const Where& w) {
    std::string exe = w.simPath;
    if (exe.empty()) {
      const char* env = std::getenv("BRENIK_SIM");
      exe = env && *env ? env : SimProcess::NextToSelf();
    }
    if (exe.empty())
      throw Unavailable("--sim: no brenik-sim next to brenikctl; name it with --sim-path or BRENIK_SIM");
    char dir[] = "/tmp/brenikctl.XXXXXX";
    if (!mkdtemp(dir)) throw Failure("--sim: cannot make a folder for the frame log");
    dir_ = dir;
    logPath_ = dir_ + "/frames.log";
    SimProcess::CleanUpOnSignal(logPath_, dir_);
    std::vector<std::string> args = {"--rate", std::to_string(w.simRate), "--log", logPath_};
    if (w.wireTiming) args.push_back("--wire-timing");
    std::string error;
    if (!sim_.Start(exe, args, &error)) throw Unavailable("--sim: " + error);
  }

  SimProcess sim_;
  std::string dir_, logPath_;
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
    Check(bmc::CreateInstanceByProgID("BrenikMotionCtrl.TolAxis.1", TolAxis::Iid(),
                                      reinterpret_cast<void**>(axis.put())),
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
    std::printf("data log of controller %u: sample time %ld, auto trigger %s\n", address,
                static_cast<long>(sampleTime), autoOn ? "on" : "off");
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
    out << "<svg xmlns=\"http://www.w3.org/2000/svg\" width=\"" << kW << "\" height=\"" << kH
        << "\" viewBox=\"0 0 " << kW << " " << kH << "\">\n"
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

  void Add(CLI::App& app) {
    scan = app.add_subcommand("scan", "search the rate the controller answers at, then move it to 115200");
    axis = app.add_subcommand("axis", "one axis: enable, move, jog, stop, limits, read (several may follow)");
    axis->add_option("N", axisCmd.number, "the axis (its bus address and number)")->required()->check(CLI::Range(0, 254));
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
  }

  void Run(Line& line, const Where& where) {
    if (info->parsed() || log->parsed()) RequireControllerClass();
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
    }
  }
};

// The demo against the simulator: the rate search, an echo, and the frames.
int Demo(Where where) {
  where.sim = true;
  Line line;
  line.Open(where, true);
  Check(line.net->put_Echo(1), "Echo to address 1");
  std::printf("echo from address 1: ok\nframes on the line:\n");
  PrintFrames(line.Frames());
  std::printf("demo finished: controller found and answering\n");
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

  CLI::App* trace = app.add_subcommand("trace", "every frame of a command, timestamped and decoded");
  std::string traceFile;
  std::vector<std::string> traced;
  trace->add_option("--file", traceFile, "decode this frame log (brenik-sim --log) instead")->check(CLI::ExistingFile);
  // Everything from the first word on is the traced command, parsed later.
  trace->prefix_command();
  trace->footer("brenikctl --sim trace COMMAND...: runs the command and shows its frames");

  CLI::App* demo = app.add_subcommand("demo", "the simulator, a rate search, an echo, and every frame");
  int32_t demoRate = 19200;
  demo->add_option("--rate", demoRate, "the simulated controller's rate at start")->check(RateCheck(false));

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

  if (*demo) {
    if (!where.port.empty() || !where.device.empty()) {
      std::fprintf(stderr, "brenikctl: demo runs against the simulator; it takes no --port or --device\n");
      return 2;
    }
    where.simRate = demoRate;
    return Demo(where);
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
      std::fprintf(stderr, "brenikctl: trace needs a command to run (scan, axis, info, log)\n");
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
  } catch (const brenikctl::Unavailable& e) {
    std::fprintf(stderr, "brenikctl: %s\n", e.what());
    return 3;
  } catch (const std::exception& e) {
    std::fprintf(stderr, "brenikctl: %s\n", e.what());
    return 1;
  }
}
