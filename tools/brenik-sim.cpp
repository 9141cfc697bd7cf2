// brenik-sim: the device simulator on a pseudo-terminal.
//
// Prints the line pty's path (and, with --control, the control pty's path) on
// stdout, one per line, then serves until SIGTERM, SIGINT or end of stdin.
//
//   --rate N          the device's rate at start (default 9600)
//   --log FILE        frame log, one line per frame, flushed per frame
//   --fault ADDR=KIND every frame to bus address ADDR gets fault KIND
//                     (noreply, short, long, badcheck, late[:MS], garbage, hangup)
//   --reply CMD=MSG,P1,P2  fixed reply words for command code CMD
//   --control         also open the control pty (protocol in sim/control.h)
//   --do LINE         runs one control command before serving; commas stand
//                     for blanks, for harnesses that split on them ("faults,1,0x181")
//   --ignore-stdin    serve until a signal only (for a harness without a pipe)
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

#include "sim/control.h"
#include "sim/controller_model.h"
#include "sim/pty_server.h"

namespace {

int g_signalPipe[2] = {-1, -1};

void OnSignal(int) {
  const char c = 1;
  (void)!write(g_signalPipe[1], &c, 1);
}

int Usage(const char* why) {
  std::fprintf(stderr,
               "brenik-sim: %s\n"
               "usage: brenik-sim [--rate N] [--log FILE] [--fault ADDR=KIND]... "
               "[--reply CMD=MSG,P1,P2]... [--do LINE]... [--control] [--ignore-stdin]\n",
               why);
  return 2;
}

}  // namespace

int main(int argc, char** argv) {
  bmc::sim::ControllerModel model;
  bmc::sim::PtyServer::Options options;
  std::FILE* logFile = nullptr;
  bool watchStdin = true;

  for (int i = 1; i < argc; ++i) {
    const std::string arg = argv[i];
    auto value = [&]() -> const char* { return i + 1 < argc ? argv[++i] : nullptr; };
    if (arg == "--control") {
      options.control = true;
    } else if (arg == "--ignore-stdin") {
      watchStdin = false;
    } else if (arg == "--rate") {
      const char* v = value();
      if (!v) return Usage("--rate needs a value");
      const auto r = bmc::sim::RunControlCommand(model, std::string("rate ") + v);
      if (r.back() != "ok") return Usage("bad --rate");
    } else if (arg == "--log") {
      const char* v = value();
      if (!v) return Usage("--log needs a file");
      logFile = std::fopen(v, "w");
      if (!logFile) return Usage(std::strerror(errno));
    } else if (arg == "--fault") {
      const char* v = value();
      const char* eq = v ? std::strchr(v, '=') : nullptr;
      if (!eq) return Usage("--fault needs ADDR=KIND");
      const std::string cmd = "fault " + std::string(v, eq) + " " + (eq + 1);
      if (bmc::sim::RunControlCommand(model, cmd).back() != "ok") return Usage("bad --fault");
    } else if (arg == "--reply") {
      const char* v = value();
      const char* eq = v ? std::strchr(v, '=') : nullptr;
      if (!eq) return Usage("--reply needs CMD=MSG,P1,P2");
      std::string words = eq + 1;
      for (char& c : words)
        if (c == ',') c = ' ';
      const std::string cmd = "reply " + std::string(v, eq) + " " + words;
      if (bmc::sim::RunControlCommand(model, cmd).back() != "ok") return Usage("bad --reply");
    } else if (arg == "--do") {
      const char* v = value();
      if (!v) return Usage("--do needs a control command");
      std::string line = v;
      for (char& c : line)
        if (c == ',') c = ' ';
      if (bmc::sim::RunControlCommand(model, line).back().compare(0, 2, "ok") != 0)
        return Usage(("bad --do " + std::string(v)).c_str());
    } else {
      return Usage(("unknown option " + arg).c_str());
    }
  }

  if (logFile) {
    model.SetLogSink([logFile](const bmc::sim::LogEntry& e) {
      std::fprintf(logFile, "%s\n", bmc::sim::FormatLogEntry(e).c_str());
      std::fflush(logFile);
    });
  }

  if (pipe(g_signalPipe) != 0) return 1;
  struct sigaction sa {};
  sa.sa_handler = OnSignal;
  sigaction(SIGTERM, &sa, nullptr);
  sigaction(SIGINT, &sa, nullptr);
  signal(SIGPIPE, SIG_IGN);

  bmc::sim::PtyServer server(model, options);
  if (!server.Start()) {
    std::fprintf(stderr, "brenik-sim: cannot open a pseudo-terminal\n");
    return 1;
  }
  std::printf("%s\n", server.LinePath().c_str());
  if (options.control) std::printf("%s\n", server.ControlPath().c_str());
  std::fflush(stdout);

  pollfd fds[2] = {{g_signalPipe[0], POLLIN, 0}, {watchStdin ? STDIN_FILENO : -1, POLLIN, 0}};
  for (;;) {
    if (poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      break;
    }
    if (fds[0].revents) break;
    if (fds[1].revents) {
      char buf[256];
      const ssize_t n = read(STDIN_FILENO, buf, sizeof buf);
      if (n <= 0) break;  // end of stdin: the parent is gone
    }
  }
  server.Stop();
  model.SetLogSink({});
  if (logFile) std::fclose(logFile);
  return 0;
}
