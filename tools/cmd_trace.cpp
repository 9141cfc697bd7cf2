// trace: every frame of a command on its line, as the library's frame tap
// sees it (real or simulated), or of a frame log or recording, timestamped
// in microseconds and decoded; --record keeps them as a recording that
// brenik-sim --replay answers from.
#include <cstdio>
#include <fstream>

#include "ctl.h"
#include "ctl_line.h"
#include "ctl_motion.h"
#include "ctl_svg.h"
#include "frames.h"

namespace brenikctl {
namespace {

class Trace : public StandaloneCommand {
 public:
  void Add(CLI::App& app) override {
    app_ = app.add_subcommand("trace", "every frame of a command on its line, timestamped (us) and decoded");
    app_->add_option("--file", file_, "decode this frame log (brenik-sim --log) or recording instead")
        ->check(CLI::ExistingFile);
    app_->add_option("--record", record_, "also write the frames to this file, for brenik-sim --replay FILE");
    // Everything from the first word on is the traced command, parsed later.
    app_->prefix_command();
    app_->footer("brenikctl --sim trace COMMAND...: runs the command and shows its frames");
  }
  bool Parsed() const override { return app_->parsed(); }

  int Run(Where& where, const std::vector<std::string>&) override {
    const std::vector<std::string> traced = app_->remaining();
    if (!file_.empty()) {
      if (!traced.empty()) throw BadArgument("trace --file decodes a log; it runs no command");
      if (!record_.empty()) throw BadArgument("trace --record records a command it runs; --file runs none");
      return Decode();
    }
    if (traced.empty()) throw BadArgument("trace needs a command to run (scan, axis, info, log, xy)");

    CLI::App inner{"the traced command", "brenikctl trace"};
    inner.formatter(HelpFormatter());
    inner.require_subcommand(1);
    std::vector<std::unique_ptr<Command>> commands = LineCommands();
    for (auto& command : commands) command->Add(inner);
    std::vector<std::string> args(traced.rbegin(), traced.rend());  // CLI11 takes them last first
    try {
      inner.parse(args);
    } catch (const CLI::ParseError& e) {
      return ParseFailed(inner, e);
    }
    if (!where.sim && where.port.empty() && where.device.empty())
      throw BadArgument("say where the controller is: --sim, --port COMn or --device PATH");
    if (!record_.empty()) CheckWritable(record_);

    // The tap runs inside the exchange: it only keeps the frame.
    std::vector<LoggedFrame> frames;
    bmc::SetFrameTap([&frames](const bmc::TappedFrame& f) { frames.push_back(FromTap(f)); });
    Motions::SetLastWords([&] { Show(frames); });
    int rc = 0;
    {
      Line line;
      try {
        RunParsed(commands, where, line);
      } catch (const Failure& e) {
        PrintError(e.what());
        rc = 1;
      }
    }
    bmc::SetFrameTap({});
    Motions::SetLastWords({});
    Show(frames);
    return rc;
  }

 private:
  // The frames on stdout and, with --record, in the recording; the
  // recording is written with what is there when a signal ends the run.
  void Show(const std::vector<LoggedFrame>& frames) const {
    std::printf("frames:\n");
    PrintFrames(frames);
    std::printf("%zu frames\n", frames.size());
    if (record_.empty()) return;
    std::ofstream out(record_);
    out << RecordingText(frames);
    if (out.flush())
      std::printf("recording written to %s\n", record_.c_str());
    else
      PrintError("cannot write " + record_);
  }

  int Decode() const {
    std::vector<LoggedFrame> frames;
    std::ifstream in(file_);
    size_t number = 0;
    uint64_t usPerUnit = 1000;  // a frame log counts milliseconds
    for (std::string l; std::getline(in, l);) {
      ++number;
      if (number == 1 && IsRecordingHeader(l)) usPerUnit = 1;
      if (l.empty() || l[0] == '#') continue;
      auto f = ParseLogLine(l, usPerUnit);
      if (!f) {
        PrintError(file_ + ":" + std::to_string(number) + " is not a frame log line: " + l);
        return 1;
      }
      frames.push_back(*f);
    }
    PrintFrames(frames);
    std::printf("%zu frames\n", frames.size());
    return 0;
  }

  CLI::App* app_ = nullptr;
  std::string file_, record_;
};

}  // namespace

std::unique_ptr<StandaloneCommand> MakeTraceCommand() { return std::make_unique<Trace>(); }

}  // namespace brenikctl
