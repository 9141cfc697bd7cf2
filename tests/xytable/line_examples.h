// The worked line examples: from the origin to (dx, dy) with steps of 100,
// the points the table visits. The path generator and the table on the wire
// are both held to them.
#pragma once

#include <cstdint>
#include <utility>
#include <vector>

namespace bmc::test {

struct LineExample {
  int32_t dx, dy;
  std::vector<std::pair<int32_t, int32_t>> points;
};

inline const std::vector<LineExample>& LineExamples() {
  static const std::vector<LineExample> examples = {
      {1000,
       300,
       {{100, 0}, {200, 100}, {300, 100}, {400, 100}, {500, 200}, {600, 200}, {700, 200}, {800, 200}, {1000, 300}}},
      {300,
       -1000,
       {{0, -100},
        {100, -200},
        {100, -300},
        {100, -400},
        {200, -500},
        {200, -600},
        {200, -700},
        {200, -800},
        {300, -1000}}},
      {-1000,
       -1000,
       {{-100, -100},
        {-200, -200},
        {-300, -300},
        {-400, -400},
        {-500, -500},
        {-600, -600},
        {-700, -700},
        {-800, -800},
        {-1000, -1000}}},
      {150, 40, {{150, 40}}},
      {250, 90, {{100, 0}, {250, 90}}},
      {700, 0, {{700, 0}}},
  };
  return examples;
}

}  // namespace bmc::test
