// The line rates termios can set, both ways: the serial port sets them, the
// simulator reads them back off its side of a pseudo-terminal.
#pragma once

#include <termios.h>

#include <cstdint>

namespace bmc::posix {

// false for a rate the platform has no speed constant for.
bool SpeedOfRate(int32_t rate, speed_t* speed);
// 0 for a speed that is none of those rates.
int32_t RateOfSpeed(speed_t speed);

}  // namespace bmc::posix
