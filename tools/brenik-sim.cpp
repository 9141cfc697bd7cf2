// brenik-sim: the device simulator on a pseudo-terminal.
//
// Prints the line pty's path (and, with --control, the control pty's path) on
// stdout, one per line, then serves until SIGTERM, SIGINT or SIGHUP. Its
// standard input is never read, so it runs alike in the background of a
// script (stdin /dev/null), under a harness or in a terminal.
#include <signal.h>
#include <unistd.h>

#include <CLI/CLI.hpp>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "sim/control.h"
#include "sim/controller_model.h"
#include "sim/pty_server.h"
#include "protocol/protocol.h"
#include "sim/replay.h"

namespace {

// Shared by the handler and main's wait loop. A volatile sig_atomic_t is the type a signal handler
// may write; OnSignal does nothing more, and the shutdown work runs in main after the loop.
volatile sig_atomic_t g_stop = 0;
void OnSignal(int) { g_stop = 1; }

// "A=B,C" -> "A B C": the command-line forms of the control commands.
std::string Words(const std::string& text) {
  std::string s = text;
  for (char& c : s)
    if (c == '=' || c == ',') c = ' ';
  return s;
}

// What the command line asks for.
struct Settings {
  int32_t rate = bmc::sim::ControllerModel::kStartRate;
  std::string logPath, replayPath;
  std::vector<std::string> faults, replies, commands;
  bool control = false, wireTiming = false;
  bmc::sim::Delivery delivery;
};

void AddOptions(CLI::App& app, Settings& s) {
  app.add_option("--rate", s.rate, "the controller's rate at start")
      ->check(CLI::IsMember(
          std::vector<int32_t>(std::begin(bmc::protocol::kLineRates), std::end(bmc::protocol::kLineRates))))
      ->default_val(s.rate);
  app.add_option("--log", s.logPath, "frame log, one line per frame (\"T rx|tx RATE HH ...\"), flushed per frame");
  app.add_option("--fault", s.faults,
                 "ADDR=KIND: every frame to bus address ADDR gets fault KIND (none, noreply, short, long, "
                 "badcheck, late[:MS], garbage, hangup)");
  app.add_option("--reply", s.replies, "CMD=MSG,P1,P2[,ADDR]: fixed reply words for command code CMD");
  app.add_option("--do", s.commands,
                 "LINE: runs one control command before serving; commas stand for blanks, for harnesses "
                 "that split on them (\"faults,1,0x181\")");
  app.add_flag("--control", s.control, "also open the control pty (one command a line; see sim/control.h)");
  app.add_flag("--wire-timing", s.wireTiming, "each frame takes its real time on the line (10 bits a byte)");
  app.add_option("--split", s.delivery.pieces, "each reply in N pieces, as USB adapters hand them over")
      ->check(CLI::Range(1u, bmc::sim::Delivery::kMaxPieces))
      ->default_val(1);
  app.add_option("--gap-us", s.delivery.gapUs, "microseconds between the pieces of a reply")->default_val(0);
  app.add_option("--latency-us", s.delivery.latencyUs,
                 "microseconds before a reply starts (a USB adapter's latency timer: 1000 to 16000)")
      ->default_val(0);
  app.add_option("--replay", s.replayPath,
                 "FILE: answer every request as a recorded session did (brenikctl trace --record, or a --log "
                 "file); rates and faults no longer apply");
  app.add_flag("--ignore-stdin", "accepted for older scripts: stdin is never read");
}

// The recording answers in place of the model's own handlers; 0, or the exit status.
int LoadReplay(bmc::sim::ControllerModel& model, const std::string& path, std::unique_ptr<bmc::sim::Replay>* replay) {
  std::ifstream in(path);
  if (!in) {
    std::fprintf(stderr, "brenik-sim: cannot read the recording %s: %s\n", path.c_str(), std::strerror(errno));
    return 1;
  }
  std::string error;
  auto exchanges = bmc::sim::ParseRecording(in, &error);
  if (!exchanges) {
    std::fprintf(stderr, "brenik-sim: %s: %s\n", path.c_str(), error.c_str());
    return 2;
  }
  *replay = std::make_unique<bmc::sim::Replay>(std::move(*exchanges));
  model.SetResponder((*replay)->Responder());
  return 0;
}

// The options that are control commands in the command line's own form:
// --fault ADDR=KIND is "fault ADDR KIND", --reply CMD=MSG,P1,P2 is "reply CMD MSG P1 P2".
struct ControlOption {
  const char* flag;
  const char* command;
  const char* needs;
  std::vector<std::string> Settings::*values;
};
constexpr ControlOption kControlOptions[] = {
    {"--fault", "fault ", "err needs ADDR=KIND", &Settings::faults},
    {"--reply", "reply ", "err needs CMD=MSG,P1,P2[,ADDR]", &Settings::replies},
};

// Runs the control commands of the command line before serving; false when
// one is refused (said on stderr).
bool RunControlOptions(bmc::sim::ControllerModel& model, const Settings& s) {
  for (const ControlOption& option : kControlOptions) {
    for (const std::string& v : s.*option.values) {
      const std::string answer = v.find('=') == std::string::npos
                                     ? option.needs
                                     : bmc::sim::RunControlCommand(model, option.command + Words(v)).back();
      if (answer != "ok") {
        std::fprintf(stderr, "brenik-sim: %s %s: %s\n", option.flag, v.c_str(), answer.substr(4).c_str());
        return false;
      }
    }
  }
  for (const std::string& c : s.commands) {
    std::string line = c;
    for (char& ch : line)
      if (ch == ',') ch = ' ';
    const std::string answer = bmc::sim::RunControlCommand(model, line).back();
    if (answer.compare(0, 2, "ok") != 0) {
      std::fprintf(stderr, "brenik-sim: --do %s: %s\n", c.c_str(), answer.c_str());
      return false;
    }
  }
  return true;
}

// The frame log, flushed per frame; nullptr (said on stderr) when it cannot be written.
std::FILE* OpenLog(bmc::sim::ControllerModel& model, const std::string& path) {
  std::FILE* logFile = std::fopen(path.c_str(), "w");
  if (!logFile) {
    std::fprintf(stderr, "brenik-sim: cannot write the frame log %s: %s\n", path.c_str(), std::strerror(errno));
    return nullptr;
  }
  model.SetLogSink([logFile](const bmc::sim::LogEntry& e) {
    std::fprintf(logFile, "%s\n", bmc::sim::FormatLogEntry(e).c_str());
    std::fflush(logFile);
  });
  return logFile;
}

// Blocked until sigsuspend, so a signal that comes early is not lost; returns
// the mask to wait with.
sigset_t BlockStopSignals() {
  sigset_t stopSignals, old;
  sigemptyset(&stopSignals);
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaddset(&stopSignals, s);
  sigprocmask(SIG_BLOCK, &stopSignals, &old);
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigaction(s, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);
  sigset_t waitMask = old;
  for (int s : {SIGTERM, SIGINT, SIGHUP}) sigdelset(&waitMask, s);
  return waitMask;
}

}  // namespace

int main(int argc, char** argv) {
  CLI::App app{
      "brenik-sim: a simulated controller with its axes on a pseudo-terminal.\n"
      "Prints the line's pty path (then the control pty's, with --control) and\n"
      "serves until SIGTERM, SIGINT or SIGHUP.",
      "brenik-sim"};
  Settings settings;
  AddOptions(app, settings);
  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    const int rc = app.exit(e);
    return rc == 0 ? 0 : 2;
  }

  bmc::sim::ControllerModel model;
  model.SetPresentRate(settings.rate);
  model.SetDelivery(settings.delivery);
  std::unique_ptr<bmc::sim::Replay> replay;
  if (!settings.replayPath.empty()) {
    if (const int rc = LoadReplay(model, settings.replayPath, &replay)) return rc;
  }
  if (!RunControlOptions(model, settings)) return 2;
  std::FILE* logFile = nullptr;
  if (!settings.logPath.empty() && !(logFile = OpenLog(model, settings.logPath))) return 1;

  const sigset_t waitMask = BlockStopSignals();
  bmc::sim::PtyServer::Options options;
  options.control = settings.control;
  options.wireTiming = settings.wireTiming;
  options.rawAfterHangUp = true;  // hosts under Wine do not set raw mode themselves
  bmc::sim::PtyServer server(model, options);
  if (!server.Start()) {
    std::fprintf(stderr, "brenik-sim: cannot open a pseudo-terminal\n");
    return 1;
  }
  std::printf("%s\n", server.LinePath().c_str());
  if (settings.control) std::printf("%s\n", server.ControlPath().c_str());
  std::fflush(stdout);

  while (!g_stop) sigsuspend(&waitMask);

  server.Stop();
  model.SetLogSink({});
  model.SetResponder({});
  if (logFile) std::fclose(logFile);
  return 0;
}
