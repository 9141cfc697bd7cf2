// demo: on the simulator, a rate search, the controller, homing, a line, an
// ellipse and an arc into an SVG, and a summary.
#include <algorithm>
#include <cstdio>

#include "cmd_info.h"
#include "cmd_xy.h"
#include "ctl.h"
#include "ctl_line.h"
#include "ctl_svg.h"

namespace brenikctl {
namespace {

// Runs one fixed sequence against the simulator on a single open line: rate search, identity
// printout, homing, three drawings, then a tally of the frames logged. Run first turns away
// options that would conflict with this setup, then opens the line, and each later step works
// through it. The table is homed before anything is drawn on it. The drawn shapes collect in one
// vector, which feeds both the SVG and the point count.
class Demo : public StandaloneCommand {
 public:
  void Add(CLI::App& app) override {
    app_ = app.add_subcommand(
        "demo", "on the simulator: a rate search, the controller, homing, a line, an ellipse and an arc into an SVG");
    app_->add_option("--rate", rate_, "the simulated controller's rate at start (default 19200)")->check(Rate(false));
    app_->add_option("--svg", svg_, "where the drawing goes (default xy-path.svg, in the current folder)");
  }
  bool Parsed() const override { return app_->parsed(); }

  int Run(Where& where, const std::vector<std::string>& given) override {
    for (const std::string& option : given) {
      if (option == "--port" || option == "--device")
        throw BadArgument("demo runs against the simulator; it takes no --port or --device");
      // The demo's first step is the rate search, from the rate the
      // simulated controller starts at.
      if (option == "--rate" || option == "--sim-rate")
        throw BadArgument("demo searches the line's rate itself and takes no " + option +
                          "; give the simulated controller's rate at start as demo --rate RATE");
    }
    where.sim = true;
    where.simRate = rate_;
    // Comes before the line is opened, so a path refused here ends the demo before the table is
    // homed and drawn on.
    CheckWritable(svg_);
    const int64_t start = NowMs();
    Line line;
    std::printf("1. rate search\n");
    line.Open(where, true);
    std::printf("2. the controller\n");
    PrintControllerInfo(line, 1);
    XyTable table = MakeXyTable(line, 1, 2, 100, 100);
    std::printf("3. homing the table (axes %u and %u)\n", table.xAxis, table.yAxis);
    HomeTable(table, -1, 10000, -1, 10000, true);
    std::printf("4. a line, an ellipse and an arc\n");
    std::vector<Drawn> drawn;
    drawn.push_back(DrawOnTable(line, table, "line", {4000, 2000}));
    drawn.push_back(DrawOnTable(line, table, "ellipse", {0, 2000, 4000, 0}));
    drawn.push_back(DrawOnTable(line, table, "arc", {0, 1200, 2400, 0, 0, 1, 2400, 1}));
    WriteXySvg(svg_, drawn, true);
    std::printf("path written to %s\n", svg_.c_str());

    bmc::Ref<TolvaController> c = Controller(line, 1);
    LONG faults = 0;
    // Read after the drawing, so the summary shows what the controller reports once the motions
    // are done.
    Check(c->get_Error(&faults), "Error");
    const double seconds = static_cast<double>(NowMs() - start) / 1000.0;
    const auto frames = line.Frames();
    // A frame not marked toDevice counts as a reply: of 40 frames with 22 requests, 18 are printed
    // as replies.
    const size_t requests = static_cast<size_t>(
        std::count_if(frames.begin(), frames.end(), [](const LoggedFrame& f) { return f.toDevice; }));
    size_t points = 0;
    // One entry of a line is left out of the count: 11 entries add 10 for a line but 11 for an
    // ellipse or arc. The empty test keeps size() - 1 from wrapping around on a line without
    // entries.
    for (const Drawn& d : drawn) points += d.actual.empty() ? 0 : d.actual.size() - (d.shape == "line" ? 1 : 0);
    std::printf("5. summary: %zu frames (%zu requests, %zu replies), %zu points, %.2f s, controller faults 0x%08lX%s\n",
                frames.size(), requests, frames.size() - requests, points, seconds, static_cast<unsigned long>(faults),
                faults ? "" : " (none)");
    std::printf("demo finished\n");
    return 0;
  }

 private:
  CLI::App* app_ = nullptr;
  int32_t rate_ = 19200;
  std::string svg_ = "xy-path.svg";
};

}  // namespace

std::unique_ptr<StandaloneCommand> MakeDemoCommand() { return std::make_unique<Demo>(); }

}  // namespace brenikctl
