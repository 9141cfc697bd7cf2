// scan: the rate search, with a bar over the rates tried.
#include "ctl.h"
#include "ctl_line.h"

namespace brenikctl {
namespace {

class Scan : public Command {
 public:
  void Add(CLI::App& app) override {
    app_ = app.add_subcommand("scan", "search the rate the controller answers at, then move it to 115200");
  }
  bool Parsed() const override { return app_->parsed(); }
  bool Searches() const override { return true; }
  void Run(Context&) override {}  // opening the line was the search

 private:
  CLI::App* app_ = nullptr;
};

}  // namespace

std::unique_ptr<Command> MakeScanCommand() { return std::make_unique<Scan>(); }

}  // namespace brenikctl
