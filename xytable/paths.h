// The XY table's paths as plain points: the staircase of a straight line and
// the point list of an ellipse, with the choice of an arc on it. Nothing here
// touches an axis, so the paths can be checked and plotted without a device.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

namespace bmc::xy {

struct Point {
  int32_t x = 0;
  int32_t y = 0;
  friend bool operator==(const Point& a, const Point& b) { return a.x == b.x && a.y == b.y; }
  friend bool operator!=(const Point& a, const Point& b) { return !(a == b); }
};

// ------------------------------------------------------------------ lines

// The eight octant routines; the digit is the quadrant of (dx, dy). None
// is a line parallel to an axis (or of no length), which is not interpolated.
enum class LineRoutine { None, X1, X2, X3, X4, Y1, Y2, Y3, Y4 };

// X is the major axis when |dx| > |dy|; a 45-degree line goes to Y.
LineRoutine ChooseLineRoutine(int64_t dx, int64_t dy);
// "BresenhamLineX1" ... "BresenhamLineY4"; nullptr for None.
const char* LineRoutineName(LineRoutine routine);
bool IsXMajor(LineRoutine routine);

// Called for every point of a path in order; false stops the path there.
using PointVisitor = std::function<bool(const Point&)>;

// The staircase from start over (dx, dy): one point per major step, the
// minor axis advanced by whole steps as the error term says, and last the
// exact end point. A routine of None gives the end point alone. The error
// term after each addition goes to errorTerm when given (tests follow it).
// The major step must be above 0 for an interpolated line. False when the
// visitor stopped the path, or at a point outside the 32-bit range, which is
// never visited (LineFits tells beforehand).
bool BresenhamLine(LineRoutine routine, Point start, int64_t dx, int64_t dy, int32_t xStep, int32_t yStep,
                   const PointVisitor& visit, const std::function<void(double)>& errorTerm = {});

// Whether every point of that staircase lies in the axes' 32-bit position
// range. Only the minor axis can leave it, by overshooting an end point that
// lies within a step of the range's end.
bool LineFits(LineRoutine routine, Point start, int64_t dx, int64_t dy, int32_t xStep, int32_t yStep);

// --------------------------------------------------------------- ellipses

// The midpoint ellipse with semi-axes a (along X) and b (along Y), stepping
// xStep along X and yStep along Y, relative to its centre: clockwise (Y up)
// from the top (0, b), 4m - 4 points where m is the number of first-quadrant
// points. Empty when a or b is not above 0. Both steps must be above 0.
// Throws std::bad_alloc when the list cannot be held.
std::vector<Point> GenEllipsePoints(int32_t a, int32_t b, int32_t xStep, int32_t yStep);

// Whether every point of that list, around the centre (cx, cy), lies in the
// axes' 32-bit position range. Checked without building the list, so a path
// that cannot fit is refused before memory goes to it.
bool EllipseFits(int32_t a, int32_t b, int32_t xStep, int32_t yStep, int64_t cx, int64_t cy);

// Which part of the clockwise list an arc visits: count points from first,
// wrapping past the end of the list.
struct ArcSpan {
  size_t first = 0;
  size_t count = 0;
};

// The nearest point to X coordinate x (relative to the centre) in the upper
// half (y >= 0) when upper, else in the lower half (y <= 0); the first in
// list order on a tie. The list must not be empty.
size_t NearestInHalf(const std::vector<Point>& path, int64_t x, bool upper);

// From the start point to the end point, both included, chosen as
// NearestInHalf says; the same point for both gives the whole path once.
// startX and endX are relative to the centre.
ArcSpan SelectArc(const std::vector<Point>& path, int64_t startX, bool startUpper, int64_t endX, bool endUpper);

}  // namespace bmc::xy
