// The table's paths as points, without a device: the line staircase in every
// octant with its error term, the midpoint ellipse with its mirrored
// quadrants, and the choice of an arc on it.
#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <limits>
#include <cstdlib>
#include <string>
#include <vector>

#include "xytable/line_examples.h"
#include "xytable/paths.h"

namespace bmc::xy {

// Lets failed expectations print points as coordinates. It has to stand in the namespace of Point,
// outside the unnamed one, or argument-dependent lookup from inside the test library would not
// find it.
std::ostream& operator<<(std::ostream& os, const Point& p) { return os << "(" << p.x << ", " << p.y << ")"; }

namespace {

using Points = std::vector<Point>;

// Runs the routine that fits dx and dy and collects the visited points, with the error terms too
// when the caller passes a vector. The visitor never refuses, so the path must report success,
// also for a straight line that has no routine.
Points Line(Point start, int64_t dx, int64_t dy, int32_t xStep = 100, int32_t yStep = 100,
            std::vector<double>* errors = nullptr) {
  Points out;
  const LineRoutine routine = ChooseLineRoutine(dx, dy);
  EXPECT_TRUE(BresenhamLine(
      routine, start, dx, dy, xStep, yStep,
      [&](const Point& p) {
        out.push_back(p);
        return true;
      },
      [&](double e) {
        if (errors) errors->push_back(e);
      }));
  return out;
}

// X or Y names the longer distance and the digit the signs: 1 for (+, +), 2 for (-, +), 3 for (-,
// -), 4 for (+, -). Equal distances go to Y. With either distance 0 there is no staircase and so
// no routine.
TEST(LineRoutine, OctantsWithTiesToTheYRoutine) {
  struct Case {
    int64_t dx, dy;
    const char* routine;
  };
  const Case cases[] = {
      {1000, 300, "BresenhamLineX1"},   {300, 1000, "BresenhamLineY1"},   {500, 500, "BresenhamLineY1"},
      {-1000, 300, "BresenhamLineX2"},  {-300, 1000, "BresenhamLineY2"},  {-500, 500, "BresenhamLineY2"},
      {-1000, -300, "BresenhamLineX3"}, {-300, -1000, "BresenhamLineY3"}, {-500, -500, "BresenhamLineY3"},
      {1000, -300, "BresenhamLineX4"},  {300, -1000, "BresenhamLineY4"},  {500, -500, "BresenhamLineY4"},
  };
  for (const Case& c : cases) {
    const char* name = LineRoutineName(ChooseLineRoutine(c.dx, c.dy));
    ASSERT_NE(nullptr, name);
    EXPECT_STREQ(c.routine, name) << c.dx << ", " << c.dy;
  }
  EXPECT_EQ(LineRoutine::None, ChooseLineRoutine(700, 0));
  EXPECT_EQ(LineRoutine::None, ChooseLineRoutine(0, -5));
  EXPECT_EQ(LineRoutine::None, ChooseLineRoutine(0, 0));
}

TEST(BresenhamLine, WorkedExamplesFromTheOrigin) {
  struct Case {
    int64_t dx, dy;
    Points points;
  };
  std::vector<Case> cases;
  // The shared examples hold plain pairs, turned into points here.
  for (const test::LineExample& e : test::LineExamples()) {
    Points points;
    for (const auto& [x, y] : e.points) points.push_back({x, y});
    cases.push_back({e.dx, e.dy, points});
  }
  // At most two major steps: no intermediate point; up to three: one.
  cases.push_back({200, 50, {{200, 50}}});
  // Intermediate points stop once at most two major steps remain. From 0 there are 300 to go, so
  // 100 is visited; from there 200 are left and the path goes straight to the end.
  cases.push_back({300, 50, {{100, 0}, {300, 50}}});
  for (const Case& c : cases) EXPECT_EQ(c.points, Line({0, 0}, c.dx, c.dy)) << c.dx << ", " << c.dy;
}

// The term starts at minus half the minor step, -50, and gains 100 * 300 / 1000 = 30 per point. At
// 0 or above y takes a step and 100 comes off before the next gain: -20, 10 (step), then 10 - 100
// + 30 = -60. The fifth value, exactly 0, steps as well. Eight values belong to the eight
// intermediate points; the end point has none.
TEST(BresenhamLine, ErrorTermOfTheX1Example) {
  std::vector<double> errors;
  Line({0, 0}, 1000, 300, 100, 100, &errors);
  EXPECT_EQ((std::vector<double>{-20, 10, -60, -30, 0, -70, -40, -10}), errors);
}

// 101 / 2 gives 50, and the first gain of 30 leaves -20. Halving in floating point would leave
// -20.5.
TEST(BresenhamLine, HalfTheMinorStepIsAnIntegerQuotient) {
  std::vector<double> errors;
  Line({0, 0}, 1000, 300, 100, 101, &errors);
  ASSERT_FALSE(errors.empty());
  EXPECT_EQ(-20.0, errors.front()) << "starts at -50, not -50.5";
}

TEST(BresenhamLine, StartsAnywhereAndEndsExactly) {
  // Points count from the start and are not rounded to multiples of the step. The first gain of
  // about 29.8 leaves the term below 0, so y stays at -7.
  const Points p = Line({1003, -7}, 997, 297);
  ASSERT_FALSE(p.empty());
  EXPECT_EQ((Point{1103, -7}), p.front()) << "first major step from the start";
  EXPECT_EQ((Point{2000, 290}), p.back());
}

// In every octant the minor coordinate moves monotonically toward the end,
// by at most one step per point, and the major one by exactly one step.
TEST(BresenhamLine, EveryOctantStaysOnItsStaircase) {
  struct Case {
    int64_t dx, dy;
    int32_t xStep, yStep;
  };
  const Case cases[] = {
      {1234, 567, 100, 100},  {567, 1234, 100, 100}, {-1234, 567, 100, 50},  {-567, 1234, 50, 100},
      {-1234, -567, 30, 70},  {-567, -1234, 70, 30}, {1234, -567, 100, 100}, {567, -1234, 100, 100},
      {9000, 8100, 1000, 10},  // minor step below the ideal advance: falls behind, the end makes it up
  };
  for (const Case& c : cases) {
    const Points p = Line({0, 0}, c.dx, c.dy, c.xStep, c.yStep);
    // Strictly greater, matching the routine choice, which gives ties to Y.
    const bool xMajor = std::llabs(c.dx) > std::llabs(c.dy);
    // M is the major axis and N the minor one, each with its sign and step, so one set of checks
    // serves the eight octants.
    const int64_t sM = (xMajor ? c.dx : c.dy) < 0 ? -1 : 1, sN = (xMajor ? c.dy : c.dx) < 0 ? -1 : 1;
    const int32_t stepM = xMajor ? c.xStep : c.yStep, stepN = xMajor ? c.yStep : c.xStep;
    int64_t lastM = 0, lastN = 0;
    // The end point is left out: its leg may span up to two major steps and whatever minor
    // distance is still missing.
    for (size_t i = 0; i + 1 < p.size(); ++i) {
      const int64_t m = xMajor ? p[i].x : p[i].y, n = xMajor ? p[i].y : p[i].x;
      EXPECT_EQ(lastM + sM * stepM, m) << c.dx << ", " << c.dy << " point " << i;
      EXPECT_TRUE(n == lastN || n == lastN + sN * stepN) << c.dx << ", " << c.dy << " point " << i;
      lastM = m;
      lastN = n;
    }
    EXPECT_EQ((Point{static_cast<int32_t>(c.dx), static_cast<int32_t>(c.dy)}), p.back());
  }
}

TEST(BresenhamLine, AVisitorThatRefusesStopsThePath) {
  int seen = 0;
  // The visitor accepts two points and refuses the third. The path must then report failure and
  // not call it again.
  EXPECT_FALSE(BresenhamLine(LineRoutine::X1, {0, 0}, 1000, 300, 100, 100, [&](const Point&) { return ++seen < 3; }));
  EXPECT_EQ(3, seen);
}

// The distance is 4294967295, which needs 64 bits. With steps of 1073741824 two intermediate
// points fit before at most two steps remain, and the end is the third point.
TEST(BresenhamLine, FullRangeDistancesDoNotWrap) {
  const int32_t lo = std::numeric_limits<int32_t>::min(), hi = std::numeric_limits<int32_t>::max();
  const Points p = Line({lo, lo}, int64_t{hi} - lo, int64_t{hi} - lo, 1 << 30, 1 << 30);
  ASSERT_EQ(3u, p.size());
  EXPECT_EQ((Point{lo + (1 << 30), lo + (1 << 30)}), p[0]);
  EXPECT_EQ((Point{hi, hi}), p.back());
}

// ----------------------------------------------------------------- ellipses

TEST(GenEllipsePoints, WorkedExample300By200) {
  // The list runs clockwise from the top. A quadrant of m points, both ends included, gives 4m - 4
  // in total because the four points on the axes are shared: here m = 4 and 12 points.
  const Points expected = {{0, 200},  {100, 200},   {200, 100},   {300, 0},  {200, -100}, {100, -200},
                           {0, -200}, {-100, -200}, {-200, -100}, {-300, 0}, {-200, 100}, {-100, 200}};
  EXPECT_EQ(expected, GenEllipsePoints(300, 200, 100, 100));
}

TEST(GenEllipsePoints, FirstQuadrantOf1000By500) {
  const Points list = GenEllipsePoints(1000, 500, 100, 100);
  // With m = 12 the quadrants meet at multiples of 11: the right end at index 11, the bottom at
  // 22, the left end at 33. Index 43 is the last point before the top, which is not repeated.
  ASSERT_EQ(44u, list.size()) << "m = 12";
  const Points quadrant = {{0, 500},   {100, 500}, {200, 500}, {300, 500}, {400, 500},  {500, 400},
                           {600, 400}, {700, 400}, {800, 300}, {900, 200}, {1000, 100}, {1000, 0}};
  EXPECT_EQ(quadrant, Points(list.begin(), list.begin() + 12));
  // The mirrored quadrants, in path order.
  EXPECT_EQ((Point{1000, -100}), list[12]);
  EXPECT_EQ((Point{100, -500}), list[21]);
  EXPECT_EQ((Point{0, -500}), list[22]);
  EXPECT_EQ((Point{-100, -500}), list[23]);
  EXPECT_EQ((Point{-1000, 0}), list[33]);
  EXPECT_EQ((Point{-100, 500}), list[43]);
}

TEST(GenEllipsePoints, SemiAxesBelowOneStepGiveTheDegenerateList) {
  // One step of 100 down from y = 50 lands on -50, so the first quadrant has two points and the
  // list 4 * 2 - 4 = 4. With x at 0, mirroring yields (0, -50) again.
  EXPECT_EQ((Points{{0, 50}, {0, -50}, {0, -50}, {0, -50}}), GenEllipsePoints(50, 50, 100, 100));
}

// 250 is no multiple of the step, so y falls 250, 150, 50, -50 and misses the axis. Mirroring the
// point at 50 then gives the one at -50 a second time.
TEST(GenEllipsePoints, AQuadrantEndingBelowTheAxisRepeatsItsNeighbours) {
  const Points list = GenEllipsePoints(1000, 250, 100, 100);
  // Becomes the index of the first quadrant's last point, so that quadrant has m + 1 points.
  size_t m = 0;
  while (m < list.size() && list[m].y > 0) ++m;
  ASSERT_LT(m, list.size());
  EXPECT_EQ((Point{1000, -50}), list[m]) << "the first quadrant ends below the X axis";
  EXPECT_EQ((Point{1000, -50}), list[m + 1]) << "and the fourth begins with the same point";
  const size_t count = 4 * (m + 1) - 4;
  ASSERT_EQ(count, list.size());
  // This comes to 3m. The point there is the quadrant's last with x mirrored and y kept, and the
  // one before it is the mirror of the point at y = 50, so the two coincide.
  const size_t left = 2 * (m + 1) - 1 + m - 1;  // the left end: -(first quadrant's last point)
  EXPECT_EQ((Point{-1000, -50}), list[left - 1]);
  EXPECT_EQ((Point{-1000, -50}), list[left]);
}

// A zero or negative semi-axis gives an empty list rather than a single point or a flat line.
TEST(GenEllipsePoints, NoListWithoutBothSemiAxes) {
  EXPECT_TRUE(GenEllipsePoints(0, 200, 100, 100).empty());
  EXPECT_TRUE(GenEllipsePoints(300, 0, 100, 100).empty());
  EXPECT_TRUE(GenEllipsePoints(-300, 200, 100, 100).empty());
}

// Semi-axes of a few thousand counts square into the tens of millions and
// their products beyond 32 bits: the path must stay on the ellipse.
TEST(GenEllipsePoints, LargeSemiAxesStayRegular) {
  // The squares are 36000000 and 20250000, and their product is about 7.3e14.
  const int32_t a = 6000, b = 4500;
  const Points list = GenEllipsePoints(a, b, 100, 100);
  ASSERT_EQ(0u, list.size() % 4);
  EXPECT_EQ((Point{0, b}), list.front());
  for (size_t i = 0; i < list.size(); ++i) {
    const Point& p = list[i];
    // The ellipse equation, 1 for a point exactly on the curve; rounding to steps of 100 explains
    // the tolerance. Doubles keep the test itself from overflowing.
    const double f = (double(p.x) * p.x) / (double(a) * a) + (double(p.y) * p.y) / (double(b) * b);
    EXPECT_NEAR(1.0, f, 0.05) << "point " << i << " " << p;
    // The index wraps, so the closing move from the last point back to the first is held to one
    // step too.
    const Point& next = list[(i + 1) % list.size()];
    EXPECT_LE(std::abs(next.x - p.x), 100) << i;
    EXPECT_LE(std::abs(next.y - p.y), 100) << i;
  }
  EXPECT_NE(list.front(), list.back()) << "the path is not closed";
}

// ------------------------------------------------------- the 32-bit range

constexpr int64_t kMax = std::numeric_limits<int32_t>::max(), kMin = std::numeric_limits<int32_t>::min();
// Takes 64 bits because the callers pass sums that may lie just past the 32-bit range.
bool InRange(int64_t v) { return v >= kMin && v <= kMax; }

// The extent of a path in 64 bits, so that it can be moved past the range without wrapping.
struct Box {
  int64_t loX, hiX, loY, hiY;
};
Box BoxOf(const Points& points) {
  // Starts from the origin, which adds nothing wrong: it is the start of the lines measured here
  // and the centre of the ellipses.
  Box b{0, 0, 0, 0};
  for (const Point& p : points)
    b = Box{std::min<int64_t>(b.loX, p.x), std::max<int64_t>(b.hiX, p.x), std::min<int64_t>(b.loY, p.y),
            std::max<int64_t>(b.hiY, p.y)};
  return b;
}
// Offsets that put a box's edge one before, on and one past each end.
std::vector<std::pair<int64_t, int64_t>> EdgeOffsets(const Box& b) {
  std::vector<std::pair<int64_t, int64_t>> out;
  // With hiX = 310 the three offsets put the right edge at kMax - 1, kMax and kMax + 1. At the low
  // ends d is subtracted, so 1 means outside there as well. One axis moves at a time.
  for (int64_t d : {-1, 0, 1}) {
    out.emplace_back(kMax - b.hiX + d, 0);
    out.emplace_back(kMin - b.loX - d, 0);
    out.emplace_back(0, kMax - b.hiY + d);
    out.emplace_back(0, kMin - b.loY - d);
  }
  return out;
}

// The staircase is the same wherever it starts: its points from the origin,
// moved, say where it fits. A minor coordinate that overshoots the end point
// by a few counts must count.
TEST(LineFits, ExactlyWhenEveryPointOfTheStaircaseFits) {
  // From the origin, 310 by 80 visits (100, 0), (200, 100) and (310, 80): the second point lies 20
  // beyond the final y.
  const std::pair<int64_t, int64_t> shapes[] = {{310, 80},  {-310, -80}, {80, -310},
                                                {-80, 310}, {1000, 300}, {1000, 999}};
  int fitting = 0, refused = 0;
  for (auto [dx, dy] : shapes) {
    const Points fromOrigin = Line({0, 0}, dx, dy);
    const Box box = BoxOf(fromOrigin);
    for (auto [ox, oy] : EdgeOffsets(box)) {
      // Leaves out starts or ends that are themselves outside, so the intermediate points decide.
      // For 310 by 80 with the top edge at kMax + 1, the end is still in range at kMax - 19 and
      // the line must be refused nonetheless.
      if (!InRange(ox) || !InRange(oy) || !InRange(ox + dx) || !InRange(oy + dy)) continue;
      const bool fits =
          InRange(box.loX + ox) && InRange(box.hiX + ox) && InRange(box.loY + oy) && InRange(box.hiY + oy);
      const Point start{static_cast<int32_t>(ox), static_cast<int32_t>(oy)};
      EXPECT_EQ(fits, LineFits(ChooseLineRoutine(dx, dy), start, dx, dy, 100, 100))
          << dx << ", " << dy << " from " << start;
      (fits ? fitting : refused)++;
      if (!fits) {
        size_t visited = 0;
        // Running the path from the same start must agree with the check: it reports failure and
        // stops short of the full number of points.
        EXPECT_FALSE(BresenhamLine(ChooseLineRoutine(dx, dy), start, dx, dy, 100, 100, [&](const Point&) {
          ++visited;
          return true;
        }));
        EXPECT_LT(visited, fromOrigin.size()) << "the point outside is never visited";
      }
    }
  }
  // Both outcomes must have occurred, or the comparison above would have tested one answer alone.
  EXPECT_GT(fitting, 0);
  EXPECT_GT(refused, 0);
}

// The same for the ellipse, against its whole list: every mirrored point,
// and the repeats where the first quadrant ends below the X axis.
TEST(EllipseFits, ExactlyWhenEveryPointOfTheListFits) {
  struct Shape {
    int32_t a, b, xStep, yStep;
  };
  // The worked ellipse, one whose quadrant ends below the axis, the degenerate list, and one whose
  // unequal steps do not divide its semi-axes evenly.
  const Shape shapes[] = {{300, 200, 100, 100}, {1000, 250, 100, 100}, {50, 50, 100, 100}, {1000, 500, 30, 70}};
  int fitting = 0, refused = 0;
  for (const Shape& s : shapes) {
    const Box box = BoxOf(GenEllipsePoints(s.a, s.b, s.xStep, s.yStep));
    for (auto [cx, cy] : EdgeOffsets(box)) {
      // The expected answer comes from the whole list's extent. For 300 by 200 the centre may go
      // up to kMax - 300 in x, and one more is refused.
      const bool fits =
          InRange(box.loX + cx) && InRange(box.hiX + cx) && InRange(box.loY + cy) && InRange(box.hiY + cy);
      EXPECT_EQ(fits, EllipseFits(s.a, s.b, s.xStep, s.yStep, cx, cy))
          << s.a << " by " << s.b << " at " << cx << ", " << cy;
      (fits ? fitting : refused)++;
    }
  }
  EXPECT_GT(fitting, 0);
  EXPECT_GT(refused, 0);
  // Far too large to build, refused at once.
  EXPECT_FALSE(EllipseFits(1500000000, 1500000000, 1, 1, 1500000000, 1500000000));
}

// ----------------------------------------------------------------- arcs

TEST(SelectArc, NearestPointInTheChosenHalfThenClockwise) {
  const Points path = GenEllipsePoints(300, 200, 100, 100);  // the twelve points above
  // An end of the arc is given by its x and a half of the ellipse. first is an index into path;
  // count runs on in list order, which is clockwise, and includes both ends.
  struct Case {
    const char* what;
    int64_t startX;
    bool startUpper;
    int64_t endX;
    bool endUpper;
    size_t first, count;
  };
  // Right end to left end is index 3 to 9, seven points. From -200 to 100 above it is 10, 11, 0,
  // 1, four points. An x of 250 is 50 away from both index 2 and index 3, and the lower wins.
  // Equal start and end mean the full twelve points, not one.
  const Case cases[] = {
      {"right end to left end below", 300, true, -300, false, 3, 7},
      {"a point on the X axis is in both halves", 300, false, -300, true, 3, 7},
      {"top to top: the whole path once", 0, true, 0, true, 0, 12},
      {"bottom to bottom: the whole path from there", 0, false, 0, false, 6, 12},
      {"a tie goes to the first in list order", 250, true, 300, true, 2, 2},
      {"wraps past the end of the list", -200, true, 100, true, 10, 4},
      {"left end to right end below goes round over the top", -300, false, 300, false, 9, 7},
      {"far off the ellipse: the nearest end", 100000, true, -100000, true, 3, 7},
  };
  for (const Case& c : cases) {
    const ArcSpan span = SelectArc(path, c.startX, c.startUpper, c.endX, c.endUpper);
    EXPECT_EQ(c.first, span.first) << c.what;
    EXPECT_EQ(c.count, span.count) << c.what;
  }
}

}  // namespace
}  // namespace bmc::xy
