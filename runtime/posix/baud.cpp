/*
 * Translates between bits per second and termios speed constants by searching one table, so both
 * directions agree on the supported rates.
 */
#include "runtime/posix/baud.h"

#include <iterator>

namespace bmc::posix {
namespace {

struct RateSpeed {
  int32_t rate;
  speed_t speed;
};

// The two fastest rates depend on the platform's termios.h; without their constants SpeedOfRate
// refuses them.
constexpr RateSpeed kRates[] = {
    {1200, B1200},     {2400, B2400},   {4800, B4800},     {9600, B9600},     {19200, B19200},
    {38400, B38400},   {57600, B57600}, {115200, B115200}, {230400, B230400},
#ifdef B460800
    {460800, B460800},
#endif
#ifdef B921600
    {921600, B921600},
#endif
};

}  // namespace

bool SpeedOfRate(int32_t rate, speed_t* speed) {
  for (const RateSpeed& r : kRates) {
    if (r.rate == rate) {
      *speed = r.speed;
      return true;
    }
  }
  return false;
}

int32_t RateOfSpeed(speed_t speed) {
  for (const RateSpeed& r : kRates)
    if (r.speed == speed) return r.rate;
  return 0;
}

}  // namespace bmc::posix
