// The XY table as xy and the demo drive it: two axes made a table, a shape
// drawn with a bar over its points, homing, and the drawing of what was
// commanded and where the axes went.
#pragma once

#include <BrenikMotionCtrl.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

namespace brenikctl {

class Line;

using TablePoints = std::vector<std::pair<int32_t, int32_t>>;

struct XyTable {
  uint32_t xAxis = 1, yAxis = 2;
  bmc::Ref<TolAxis> x, y;
  bmc::Ref<TolXYTable> table;
};

// One drawn shape: what was asked, the points the table moved to (as the
// console counts them), the path commanded with its start, and (under
// --sim) the track the simulator's axes went.
struct Drawn {
  std::string shape;  // line, ellipse, arc
  size_t points = 0;
  TablePoints commanded;
  TablePoints actual;
};

// The table on the two axes, both drives switched on.
XyTable MakeXyTable(Line& line, uint32_t xAxis, uint32_t yAxis, int32_t xStep, int32_t yStep);
// args: X Y for a line, the rectangle for an ellipse, the rectangle and the
// arc's four for an arc; start: a point to move to first (line only).
Drawn DrawOnTable(Line& line, XyTable& t, const std::string& shape, const std::vector<int32_t>& args,
                  const std::vector<int32_t>& start = {});
void HomeTable(XyTable& t, int32_t xDirection, int32_t xDistance, int32_t yDirection, int32_t yDistance, bool reset);
// The commanded paths as wide pale lines with the actual tracks drawn over
// them, thin and dashed, with a dot at every rest point. Y grows upward.
void WriteXySvg(const std::string& file, const std::vector<Drawn>& drawn, bool simulated);

}  // namespace brenikctl
