#include "xytable/paths.h"

#include <algorithm>
#include <limits>

namespace bmc::xy {
namespace {

bool Fits(int64_t v) { return v >= std::numeric_limits<int32_t>::min() && v <= std::numeric_limits<int32_t>::max(); }

int64_t Sign(int64_t v) { return v < 0 ? -1 : 1; }
int64_t Abs(int64_t v) { return v < 0 ? -v : v; }

// The staircase in 64 bits, so that a point past the 32-bit range is seen
// as it is: visit(x, y) returns false to stop.
template <typename Visit>
bool WalkLine(LineRoutine routine, Point start, int64_t dx, int64_t dy, int32_t xStep, int32_t yStep, Visit&& visit,
              const std::function<void(double)>& errorTerm) {
  const int64_t xe = start.x + dx, ye = start.y + dy;
  if (routine != LineRoutine::None) {
    const bool xMajor = IsXMajor(routine);
    const int64_t dM = xMajor ? dx : dy, dN = xMajor ? dy : dx;
    const int64_t sM = Sign(dM), sN = Sign(dN);
    const int64_t stepM = xMajor ? xStep : yStep, stepN = xMajor ? yStep : xStep;
    const int64_t endM = xMajor ? xe : ye;

    // The ideal minor advance per major step: quotient first, then the step.
    const double inc = static_cast<double>(stepM) * (static_cast<double>(Abs(dN)) / static_cast<double>(Abs(dM)));
    double err = -static_cast<double>(stepN / 2);  // integer half, as the drive's staircase has it
    int64_t m = (xMajor ? start.x : start.y) + sM * stepM;
    int64_t n = xMajor ? start.y : start.x;
    while (sM * (endM - m) > stepM) {
      err += inc;
      if (errorTerm) errorTerm(err);
      if (err >= 0) {
        n += sN * stepN;
        err -= static_cast<double>(stepN);
      }
      if (!(xMajor ? visit(m, n) : visit(n, m))) return false;
      m += sM * stepM;
    }
  }
  return visit(xe, ye);
}

// The first quadrant of the midpoint ellipse, from the top (0, b) clockwise
// to the last point at or below the X axis: visit(x, y) for each in order,
// until it returns false.
template <typename Visit>
void WalkFirstQuadrant(int32_t a, int32_t b, int32_t xStep, int32_t yStep, Visit&& visit) {
  // Every product in double precision: exact for the sizes a table has, and
  // no overflow for any 32-bit semi-axis.
  const double a2 = static_cast<double>(a) * a, b2 = static_cast<double>(b) * b;
  const double S = xStep, T = yStep;
  int64_t x = 0, y = b;
  if (!visit(x, y)) return;

  // Region 1: the flat part near the top, stepping along X.
  double d1 = b2 * S * S + a2 * (T * T / 4 - static_cast<double>(b) * T);
  while (a2 * (static_cast<double>(y) - T / 2) > b2 * (static_cast<double>(x) + S)) {
    const double fx = static_cast<double>(x), fy = static_cast<double>(y);
    if (d1 < 0) {
      d1 += b2 * (3 * S * S + 2 * S * fx);
    } else {
      d1 += b2 * (3 * S * S + 2 * S * fx) + a2 * (2 * T * T - 2 * T * fy);
      y -= yStep;
    }
    x += xStep;
    if (!visit(x, y)) return;
  }

  // Region 2: the steep part near the X axis, stepping along Y.
  double d2 = b2 * (static_cast<double>(x) + S / 2) * (static_cast<double>(x) + S / 2) +
              a2 * (static_cast<double>(y) - T) * (static_cast<double>(y) - T) - a2 * b2;
  while (y > 0) {
    const double fx = static_cast<double>(x), fy = static_cast<double>(y);
    if (d2 < 0) {
      d2 += b2 * (2 * S * S + 2 * S * fx) + a2 * (3 * T * T - 2 * T * fy);
      x += xStep;
    } else {
      d2 += a2 * (3 * T * T - 2 * T * fy);
    }
    y -= yStep;
    if (!visit(x, y)) return;
  }
}

}  // namespace

LineRoutine ChooseLineRoutine(int64_t dx, int64_t dy) {
  if (dx == 0 || dy == 0) return LineRoutine::None;
  const bool xMajor = Abs(dx) > Abs(dy);
  if (dx > 0 && dy > 0) return xMajor ? LineRoutine::X1 : LineRoutine::Y1;
  if (dx < 0 && dy > 0) return xMajor ? LineRoutine::X2 : LineRoutine::Y2;
  if (dx < 0 && dy < 0) return xMajor ? LineRoutine::X3 : LineRoutine::Y3;
  return xMajor ? LineRoutine::X4 : LineRoutine::Y4;
}

const char* LineRoutineName(LineRoutine routine) {
  switch (routine) {
    case LineRoutine::X1: return "BresenhamLineX1";
    case LineRoutine::X2: return "BresenhamLineX2";
    case LineRoutine::X3: return "BresenhamLineX3";
    case LineRoutine::X4: return "BresenhamLineX4";
    case LineRoutine::Y1: return "BresenhamLineY1";
    case LineRoutine::Y2: return "BresenhamLineY2";
    case LineRoutine::Y3: return "BresenhamLineY3";
    case LineRoutine::Y4: return "BresenhamLineY4";
    case LineRoutine::None: break;
  }
  return nullptr;
}

bool IsXMajor(LineRoutine routine) {
  return routine == LineRoutine::X1 || routine == LineRoutine::X2 || routine == LineRoutine::X3 ||
         routine == LineRoutine::X4;
}

// One algorithm for the eight octants: the routine only says which axis is
// major; each axis runs toward the end point.
bool BresenhamLine(LineRoutine routine, Point start, int64_t dx, int64_t dy, int32_t xStep, int32_t yStep,
                   const PointVisitor& visit, const std::function<void(double)>& errorTerm) {
  return WalkLine(
      routine, start, dx, dy, xStep, yStep,
      [&](int64_t x, int64_t y) {
        return Fits(x) && Fits(y) && visit(Point{static_cast<int32_t>(x), static_cast<int32_t>(y)});
      },
      errorTerm);
}

bool LineFits(LineRoutine routine, Point start, int64_t dx, int64_t dy, int32_t xStep, int32_t yStep) {
  const int64_t xe = start.x + dx, ye = start.y + dy;
  if (!Fits(xe) || !Fits(ye)) return false;
  if (routine == LineRoutine::None) return true;
  // The minor coordinate passes the end point's by less than one step; with
  // room for two the whole staircase fits, and the walk is not needed.
  const bool xMajor = IsXMajor(routine);
  const int64_t endN = xMajor ? ye : xe, stepN = xMajor ? yStep : xStep;
  if (Fits(endN + 2 * stepN) && Fits(endN - 2 * stepN)) return true;
  return WalkLine(routine, start, dx, dy, xStep, yStep, [](int64_t x, int64_t y) { return Fits(x) && Fits(y); }, {});
}

std::vector<Point> GenEllipsePoints(int32_t a, int32_t b, int32_t xStep, int32_t yStep) {
  std::vector<Point> list;
  if (a <= 0 || b <= 0) return list;
  // A coordinate past 32 bits is kept at the range's end: such a list can
  // never be placed on the table, which EllipseFits tells beforehand.
  auto coordinate = [](int64_t v) {
    return static_cast<int32_t>(std::max<int64_t>(std::min<int64_t>(v, std::numeric_limits<int32_t>::max()),
                                                  std::numeric_limits<int32_t>::min()));
  };
  WalkFirstQuadrant(a, b, xStep, yStep, [&](int64_t x, int64_t y) {
    list.push_back(Point{coordinate(x), coordinate(y)});
    return true;
  });

  // The other quadrants by mirroring. The last first-quadrant point and the
  // top are not mirrored down; the bottom and the last point of the list so
  // far are not mirrored left. So the points on the axes occur once, and
  // where the first quadrant ends below the X axis its neighbours repeat.
  const size_t m = list.size();
  list.reserve(4 * m - 4);
  for (size_t i = m - 1; i-- > 1;) list.push_back(Point{list[i].x, coordinate(-int64_t{list[i].y})});
  list.push_back(Point{0, coordinate(-int64_t{b})});
  const size_t half = list.size();  // 2m - 1
  for (size_t i = half - 1; i-- > 1;) list.push_back(Point{coordinate(-int64_t{list[i].x}), list[i].y});
  return list;
}

bool EllipseFits(int32_t a, int32_t b, int32_t xStep, int32_t yStep, int64_t cx, int64_t cy) {
  if (a <= 0 || b <= 0) return true;
  // The list holds every first-quadrant point P1..Pm as it is; mirrored left
  // P2..Pm; mirrored down P2..Pm-1; and the bottom (0, -b). Pm is known to
  // be the last only when the walk ends, so its downward mirror waits.
  bool fits = Fits(cy - int64_t{b});
  size_t i = 0;
  int64_t pendingY = 0;
  WalkFirstQuadrant(a, b, xStep, yStep, [&](int64_t x, int64_t y) {
    ++i;
    if (i > 2) fits = fits && Fits(cy - pendingY);
    fits = fits && Fits(cx + x) && Fits(cy + y) && (i == 1 || Fits(cx - x));
    pendingY = y;
    return fits;
  });
  return fits;
}

size_t NearestInHalf(const std::vector<Point>& path, int64_t x, bool upper) {
  size_t best = 0;
  int64_t bestDistance = -1;
  for (size_t i = 0; i < path.size(); ++i) {
    const Point& p = path[i];
    if (upper ? p.y < 0 : p.y > 0) continue;
    const int64_t distance = Abs(int64_t{p.x} - x);
    if (bestDistance < 0 || distance < bestDistance) {
      best = i;
      bestDistance = distance;
    }
  }
  return best;
}

ArcSpan SelectArc(const std::vector<Point>& path, int64_t startX, bool startUpper, int64_t endX, bool endUpper) {
  const size_t first = NearestInHalf(path, startX, startUpper);
  const size_t last = NearestInHalf(path, endX, endUpper);
  const size_t n = path.size();
  if (first == last) return ArcSpan{first, n};
  return ArcSpan{first, (last + n - first) % n + 1};
}

}  // namespace bmc::xy
