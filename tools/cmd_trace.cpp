// trace: the frames of a command, run on the simulator, or of a simulator's
// frame log, timestamped and decoded.
#include <cstdio>
#include <fstream>

#include "ctl.h"
#include "ctl_line.h"
#include "frames.h"

namespace brenikctl {
namespace {

class Trace : public StandaloneCommand {
 public:
  void Add(CLI::App& app) override {
    app_ = app.add_subcommand("trace", "every frame of a command, timestamped and decoded");
    app_->add_option("--file", file_, "decode this frame log (brenik-sim --log) instead")->check(CLI::ExistingFile);
    // Everything from the first word on is the traced command, parsed later.
    app_->prefix_command();
    app_->footer("brenikctl --sim trace COMMAND...: runs the command and shows its frames");
  }
  bool Parsed() const override { return app_->parsed(); }

  int Run(Where& where, const std::vector<std::string>&) override {
    const std::vector<std::string> traced = app_->remaining();
    if (!file_.empty()) {
      if (!traced.empty()) throw BadArgument("trace --file decodes a log; it runs no command");
      return Decode();
    }
    if (!where.sim)
      throw BadArgument(
          "trace shows the simulator's frames: use --sim, or --file with a log of brenik-sim --log (a real line's "
          "frames are not visible to the host)");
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
    Line line;
    int rc = 0;
    try {
      RunParsed(commands, where, line);
    } catch (const Failure& e) {
      PrintError(e.what());
      rc = 1;
    }
    const auto frames = line.Frames();
    std::printf("frames:\n");
    PrintFrames(frames);
    std::printf("%zu frames\n", frames.size());
    return rc;
  }

 private:
  int Decode() const {
    std::vector<LoggedFrame> frames;
    std::ifstream in(file_);
    size_t number = 0;
    for (std::string l; std::getline(in, l);) {
      ++number;
      if (l.empty()) continue;
      auto f = ParseLogLine(l);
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
  std::string file_;
};

}  // namespace

std::unique_ptr<StandaloneCommand> MakeTraceCommand() { return std::make_unique<Trace>(); }

}  // namespace brenikctl
