// The controller's identity and faults, as info prints them (the demo
// prints them too).
#pragma once

#include <cstdint>

namespace brenikctl {

class Line;
void PrintControllerInfo(Line& line, uint32_t address);

}  // namespace brenikctl
