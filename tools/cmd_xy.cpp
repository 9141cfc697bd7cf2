// xy: the XY table on two axes: line, ellipse, arc, home.
#include "cmd_xy.h"

#include <unistd.h>

#include <algorithm>
#include <cstdio>

#include "ctl.h"
#include "ctl_line.h"
#include "ctl_motion.h"
#include "ctl_svg.h"
#include "path_axis.h"
#include "protocol/frame_layout.h"
#include "protocol/protocol.h"
#include "protocol/words.h"

namespace brenikctl {
namespace {

// The progress of a path, told by the table's trace: one line per point
// reached.
class PointProgress {
 public:
  // The callback captures this and the tap is the last member, so the other fields are ready
  // before a trace line can arrive, and the tap goes first on destruction. The object must stay at
  // one address while it listens.
  PointProgress(std::string what, size_t total)
      : what_(std::move(what)),
        total_(total),
        tty_(isatty(STDOUT_FILENO) == 1),
        tap_(TraceTap::Listen([this](const std::string& line) { OnTrace(line); })) {}

  void Finish() {
    Show(true);
    std::fflush(stdout);
  }

 private:
  void OnTrace(const std::string& line) {
    // A point counts at the exit of DoMove, when the move is over, not at its entry. Without a
    // terminal the count still runs, and the bar is printed once, by Finish.
    if (line.find("CTolXYTable::DoMove(") == std::string::npos || line.find(" - exit") == std::string::npos) return;
    ++done_;
    if (tty_) Show(false);
  }
  void Show(bool last) {
    constexpr size_t kWidth = 30;
    // A total of 0 gives a full bar instead of a division by zero. The minimum keeps kWidth -
    // filled from wrapping below zero when more moves finish than were planned. With 7 of 20
    // points, 7 * 30 / 20 gives 10 marks and 20 dots.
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
  // Must stay the last member: its callback uses all the others.
  TraceTap::Listening tap_;
};

int32_t Target(const LoggedFrame& f) {
  using namespace bmc::protocol;
  // The target travels as two parameter words, which are joined again into one signed 32-bit
  // position.
  return Join(FrameWord(f.bytes.data(), kFrameParameter1), FrameWord(f.bytes.data(), kFrameParameter2));
}

// The points commanded on the line: the n-th MoveAbsolute to X with the n-th
// to Y, from the frame log's entry `from` on.
TablePoints CommandedFromFrames(const std::vector<LoggedFrame>& frames, size_t from, uint32_t x, uint32_t y) {
  std::vector<int32_t> xs, ys;
  for (size_t i = from; i < frames.size(); ++i) {
    const LoggedFrame& f = frames[i];
    // The size is tested before bytes[1] and bytes[0] are read, so shorter frames are passed over
    // without being indexed. Byte 0 is compared with the axis numbers, byte 1 with the command.
    if (!f.toDevice || f.bytes.size() != 8 || f.bytes[1] != bmc::protocol::cmd::kMoveAbsolute) continue;
    if (f.bytes[0] == x)
      xs.push_back(Target(f));
    else if (f.bytes[0] == y)
      ys.push_back(Target(f));
  }
  TablePoints points;
  // Pairing stops at the shorter list: five X targets and four Y targets give four points, and the
  // fifth X is dropped.
  for (size_t i = 0; i < xs.size() && i < ys.size(); ++i) points.emplace_back(xs[i], ys[i]);
  return points;
}

// The shape's points on two axes that move nothing, from (x0, y0).
TablePoints Plan(Line& l, XyTable& t, const std::string& shape, const std::vector<int32_t>& a, LONG x0, LONG y0) {
  // The same DrawShape that moves the real table runs here on dry axes, so the plan comes from the
  // drawing code itself and not from a second calculation of the shape.
  PathAxis* dx = PathAxis::Dry(x0);
  PathAxis* dy = PathAxis::Dry(y0);
  bmc::Ref<TolXYTable> dry;
  const HRESULT made = l.sys->CreateXYTable(dx, dy, dry.put());
  TablePoints planned;
  HRESULT hr = made;
  if (SUCCEEDED(made)) {
    LONG sx = 0, sy = 0;
    // The steps are copied from the real table because they set the spacing of the points; other
    // steps would give the bar a wrong total.
    t.table->get_XStep(&sx);
    t.table->get_YStep(&sy);
    dry->put_XStep(sx);
    dry->put_YStep(sy);
    hr = DrawShape(dry.get(), shape, a);
    planned = PairedTargets(*dx, *dy);
  }
  // Both axes are raw pointers that this function must release. It does so after the targets are
  // read and before Check, which may throw and would otherwise leak them.
  dx->Release();
  dy->Release();
  Check(hr, SUCCEEDED(made) ? "xy " + shape : "CreateXYTable");
  return planned;
}

}  // namespace

XyTable MakeXyTable(Line& l, uint32_t xAxis, uint32_t yAxis, int32_t xStep, int32_t yStep) {
  XyTable t;
  t.xAxis = xAxis;
  t.yAxis = yAxis;
  t.x = l.MakeAxis(xAxis);
  t.y = l.MakeAxis(yAxis);
  Check(l.sys->CreateXYTable(t.x.get(), t.y.get(), t.table.put()), "CreateXYTable");
  Check(t.table->put_XStep(xStep), "XStep");
  Check(t.table->put_YStep(yStep), "YStep");
  // Enable comes last, so a step that the table refuses throws before this call switches the
  // drives on.
  Check(t.table->put_Enable(1), "xy Enable");
  return t;
}

Drawn DrawOnTable(Line& l, XyTable& t, const std::string& shape, const std::vector<int32_t>& a,
                  const std::vector<int32_t>& start) {
  // A line needs at least two values in a, which are read here without a size test; on the command
  // line, expected(2) sees to that.
  const std::string what =
      shape == "line" ? "line to (" + std::to_string(a[0]) + ", " + std::to_string(a[1]) + ")" : shape;
  Motions::Started(t.x, "axis " + std::to_string(t.xAxis));
  Motions::Started(t.y, "axis " + std::to_string(t.yAxis));
  // The move to the start comes before the encoders are read, so x0 and y0 are the place where the
  // line really begins. For an ellipse or arc they stay 0, and the dry axes start at the origin.
  if (!start.empty()) Check(t.table->MoveTo(start[0], start[1]), "xy MoveTo");
  LONG x0 = 0, y0 = 0;
  if (shape == "line") {
    Check(t.x->get_EncoderPosition(&x0), "X EncoderPosition");
    Check(t.y->get_EncoderPosition(&y0), "Y EncoderPosition");
  }
  // Planning comes before the shape's first move: the bar needs the total, and a shape that cannot
  // be planned throws while the table has not begun to draw it.
  const TablePoints planned = Plan(l, t, shape, a, x0, y0);
  // The mark in the frame log and the cleared track both come after the move to the start, so that
  // this move does not show up as part of the shape.
  const size_t logFrom = l.Simulated() ? l.Frames().size() : 0;
  if (l.Simulated()) l.ClearTrack();
  {
    PointProgress progress(what, planned.size());
    const HRESULT hr = DrawShape(t.table.get(), shape, a);
    // The bar's line is ended before Check can throw, so that an error message does not land on
    // the same line. The block then ends the listening before anything else is done.
    progress.Finish();
    Check(hr, "xy " + shape);
  }
  Drawn d{shape, planned.size(), {}, {}};
  // The simulator can tell what was sent and where the axes went. On a real line the planned
  // points stand in for the commanded path, and the actual track stays empty.
  if (l.Simulated()) {
    d.commanded = CommandedFromFrames(l.Frames(), logFrom, t.xAxis, t.yAxis);
    d.actual = l.Track(t.xAxis, t.yAxis);
  } else {
    d.commanded = planned;
  }
  // A line starts where the table stood.
  if (shape == "line") {
    // The frames and the plan hold targets alone, so the start is put in front; without it the
    // first stretch of the line would be absent from the drawing. The point count is left as
    // planned.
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

void HomeTable(XyTable& t, int32_t xDirection, int32_t xDistance, int32_t yDirection, int32_t yDistance, bool reset) {
  std::printf("homing: limits, then index pulses ...\n");
  // Flushed so that the message is out before the homing call, also when stdout is a pipe.
  std::fflush(stdout);
  Motions::Started(t.x, "axis " + std::to_string(t.xAxis));
  Motions::Started(t.y, "axis " + std::to_string(t.yAxis));
  Check(t.table->Home(xDirection, xDistance, yDirection, yDistance), "xy Home");
  // The positions are read before the reset, so the line printed tells where home lies in the old
  // counts; after the reset it would say nothing of that.
  LONG hx = 0, hy = 0;
  Check(t.x->get_EncoderPosition(&hx), "X EncoderPosition");
  Check(t.y->get_EncoderPosition(&hy), "Y EncoderPosition");
  std::printf("table homed at (%ld, %ld)\n", static_cast<long>(hx), static_cast<long>(hy));
  if (reset) {
    Check(t.table->ResetEncoderPosition(), "xy ResetEncoderPosition");
    std::printf("encoder positions set to 0 there\n");
  }
}

// Works in two passes: the first finds the bounds over all the paths, the second draws every path
// with the same bounds and scale, so that shapes drawn one after another keep their places
// relative to each other.
void WriteXySvg(const std::string& file, const std::vector<Drawn>& drawn, bool simulated) {
  constexpr double kW = 800, kH = 600, kM = 50, kLegend = 50;
  double lx = 0, hx = 1, ly = 0, hy = 1;
  bool first = true;
  for (const Drawn& d : drawn)
    for (const TablePoints* ps : {&d.commanded, &d.actual})
      for (const auto& p : *ps) {
        // The first point replaces the 0 to 1 defaults, which would otherwise stretch the bounds
        // of a path far from the origin. With no points at all the defaults remain.
        if (first) lx = hx = p.first, ly = hy = p.second, first = false;
        lx = std::min<double>(lx, p.first), hx = std::max<double>(hx, p.first);
        ly = std::min<double>(ly, p.second), hy = std::max<double>(hy, p.second);
      }
  // A path with no width or height, such as a level line, gets an extent of 1, so that the scale
  // does not divide by zero.
  if (hx <= lx) hx = lx + 1;
  if (hy <= ly) hy = ly + 1;
  // One scale serves both axes, the smaller of the two that fit, so proportions are kept. An
  // extent of 1000 by 500 gives min(700 / 1000, 450 / 500) = 0.7.
  const double scale = std::min((kW - 2 * kM) / (hx - lx), (kH - 2 * kM - kLegend) / (hy - ly));
  auto page = [&](const TablePoints& ps) {
    Svg::Points out;
    // SVG's Y grows downward, so Y is subtracted from the bottom margin. At scale 0.7 the lowest
    // point lies at 550 and one 500 units higher at 200, below the legend.
    for (const auto& p : ps) out.emplace_back(kM + (p.first - lx) * scale, kH - kM - (p.second - ly) * scale);
    return out;
  };
  auto number = [](double v) {
    char buf[32];
    std::snprintf(buf, sizeof buf, "%g", v);
    return std::string(buf);
  };
  const char* colours[] = {"#1f77b4", "#2ca02c", "#9467bd", "#ff7f0e"};
  Svg svg(kW, kH);
  svg.Text(
      kM, 20,
      "X " + number(lx) + " .. " + number(hx) + ", Y " + number(ly) + " .. " + number(hy) + " (position units, Y up)");
  svg.Text(kM, 38,
           std::string("wide pale lines: commanded path, ") +
               (simulated ? "the MoveAbsolute targets sent to the X and Y axes (from the frames)"
                          : "the table's points (computed beforehand; a real line's frames are not visible)"));
  svg.Text(kM, 56,
           std::string("thin dashed lines with dots: actual track, ") +
               (simulated ? "where the simulator's axes came to rest" : "only under --sim (none drawn)"));
  for (size_t k = 0; k < drawn.size(); ++k) {
    const Drawn& d = drawn[k];
    // The colours start again with the fifth shape.
    const std::string c = colours[k % 4];
    const std::string shape = Svg::Escape(d.shape);
    // The position in the list, counted from 1, keeps the element ids distinct when the same shape
    // is drawn twice.
    const std::string name = shape + "-" + std::to_string(k + 1);
    svg.Text(kM + 170 * k, 76, d.shape + ": " + std::to_string(d.points) + " points", c);
    if (!d.commanded.empty())
      svg.Polyline(page(d.commanded), "id=\"commanded-" + name + "\" class=\"commanded " + shape +
                                          "\" fill=\"none\" stroke=\"" + c +
                                          "\" stroke-opacity=\"0.35\" stroke-width=\"7\" stroke-linejoin=\"round\"");
    if (!d.actual.empty()) {
      // Drawn after the commanded path, so that the thin track lies on top of the wide line.
      svg.Polyline(page(d.actual), "id=\"actual-" + name + "\" class=\"actual " + shape + "\" fill=\"none\" stroke=\"" +
                                       c + "\" stroke-width=\"1.5\" stroke-dasharray=\"5 3\"");
      svg.Dots(page(d.actual), c, 2);
    }
  }
  svg.Save(file);
}

namespace {

// Add binds the options to the fields, so the object must stay in place until parsing is done;
// Validate and Run then read what parsing left there.
class Xy : public Command {
 public:
  void Add(CLI::App& app) override {
    xy_ = app.add_subcommand("xy", "the XY table of two axes: line, ellipse, arc, home");
    xy_->add_option("--x-axis", xAxis_, "the X axis (bus address and number, 0 to 254; default 1)")
        ->check(Whole(0, 254, "an axis number"));
    xy_->add_option("--y-axis", yAxis_, "the Y axis (0 to 254; default 2)")->check(Whole(0, 254, "an axis number"));
    xy_->add_option("--x-step", xStep_, "step along X between points (default 100)")
        ->check(Whole(1, INT32_MAX, "a step"));
    xy_->add_option("--y-step", yStep_, "step along Y between points (default 100)")
        ->check(Whole(1, INT32_MAX, "a step"));
    xy_->add_option("--svg", svg_, "draw the commanded path (and under --sim the actual track) into this SVG file");
    // Exactly one of the subcommands must be given; Run relies on this when it picks its branch.
    xy_->require_subcommand(1, 1);
    xy_->footer("Both drives are switched on (Enable) before the table moves.");
    const CLI::Validator position = Whole(INT32_MIN, INT32_MAX, "a position");
    line_ = xy_->add_subcommand("line", "a straight line from where the table stands to X Y");
    line_->add_option("X Y", lineTo_, "the end point")->required()->expected(2)->check(position);
    line_->add_option("--from", from_, "first move to this point (X Y)")->expected(2)->check(position);
    ellipse_ = xy_->add_subcommand("ellipse",
                                   "the ellipse in the rectangle LEFT TOP RIGHT BOTTOM (Y up; drawn "
                                   "from (0, 0) to (RIGHT-LEFT, TOP-BOTTOM))");
    ellipse_->add_option("LEFT TOP RIGHT BOTTOM", rect_, "the rectangle")->required()->expected(4)->check(position);
    arc_ = xy_->add_subcommand("arc",
                               "part of that ellipse, from the point at STARTX (upper half when SGNSTARTY >= "
                               "0) clockwise to the point at ENDX");
    arc_->add_option("LEFT TOP RIGHT BOTTOM STARTX SGNSTARTY ENDX SGNENDY", arcArgs_, "the rectangle, then the arc")
        ->required()
        ->expected(8)
        ->check(position);
    home_ = xy_->add_subcommand("home", "seek the limits, then the index pulses; the encoders are then zeroed");
    home_->add_option("--x-direction", xDirection_, "1 (positive) or -1 (negative, default)")->check(Direction());
    home_->add_option("--y-direction", yDirection_, "1 or -1 (default)")->check(Direction());
    home_->add_option("--x-distance", xDistance_, "how far to seek on X (0 to 2147483647, default 10000)")
        ->check(Whole(0, INT32_MAX, "a distance"));
    home_->add_option("--y-distance", yDistance_, "how far to seek on Y (0 to 2147483647, default 10000)")
        ->check(Whole(0, INT32_MAX, "a distance"));
    home_->add_flag("--no-reset", noReset_, "leave the encoder positions as they are after homing");
  }
  bool Parsed() const override { return xy_->parsed(); }

  void Validate() const override {
    if (xAxis_ == yAxis_)
      throw BadArgument("xy: X and Y must be different axes (both are " + std::to_string(xAxis_) + ")");
    const std::vector<int32_t>& r = ellipse_->parsed() ? rect_ : arcArgs_;
    // Whether a rectangle was given is tested first, since r is empty for line and home. The
    // differences are taken in 64 bits, as RIGHT 2147483647 minus LEFT -1 would overflow 32. LEFT
    // 0 with RIGHT 1 gives 1 and is refused.
    if ((ellipse_->parsed() || arc_->parsed()) && (int64_t{r[2]} - r[0] < 2 || int64_t{r[1]} - r[3] < 2))
      throw BadArgument(std::string("xy ") + (arc_->parsed() ? "arc" : "ellipse") + ": the rectangle " +
                        std::to_string(r[0]) + " " + std::to_string(r[1]) + " " + std::to_string(r[2]) + " " +
                        std::to_string(r[3]) +
                        " holds no ellipse: RIGHT must be at least LEFT + 2 and TOP at least BOTTOM + 2 (Y grows "
                        "upward)");
  }

  void Run(Context& context) override {
    Line& l = context.line;
    // The file is checked before the table is made and moved, not after a long drawing. Homing
    // draws no path, so its file is not checked.
    if (!svg_.empty() && !home_->parsed()) CheckWritable(svg_);
    XyTable t = MakeXyTable(l, xAxis_, yAxis_, xStep_, yStep_);
    std::vector<Drawn> drawn;
    if (home_->parsed()) {
      HomeTable(t, xDirection_, xDistance_, yDirection_, yDistance_, !noReset_);
    } else if (line_->parsed()) {
      drawn.push_back(DrawOnTable(l, t, "line", lineTo_, from_));
    } else if (ellipse_->parsed()) {
      drawn.push_back(DrawOnTable(l, t, "ellipse", rect_));
    } else if (arc_->parsed()) {
      drawn.push_back(DrawOnTable(l, t, "arc", arcArgs_));
    }
    if (svg_.empty()) return;
    // Reached after homing, which adds nothing to drawn.
    if (drawn.empty()) {
      std::printf("no path to draw: %s not written\n", svg_.c_str());
    } else {
      WriteXySvg(svg_, drawn, l.Simulated());
      std::printf("path written to %s\n", svg_.c_str());
    }
  }

 private:
  // The app owns these; they are null until Add has run, so Add must come before Parsed, Validate
  // and Run.
  CLI::App *xy_ = nullptr, *line_ = nullptr, *ellipse_ = nullptr, *arc_ = nullptr, *home_ = nullptr;
  // The help texts in Add repeat these defaults by hand; change both together.
  uint32_t xAxis_ = 1, yAxis_ = 2;
  int32_t xStep_ = 100, yStep_ = 100;
  std::string svg_;
  std::vector<int32_t> lineTo_, from_, rect_, arcArgs_;
  int32_t xDirection_ = -1, yDirection_ = -1;
  int32_t xDistance_ = 10000, yDistance_ = 10000;
  bool noReset_ = false;
};

}  // namespace

std::unique_ptr<Command> MakeXyCommand() { return std::make_unique<Xy>(); }

}  // namespace brenikctl
