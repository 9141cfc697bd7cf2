// The port settings text of the device family's hosts ("baud=9600 parity=N
// data=8 stop=1"), which the Windows port hands to BuildCommDCBA. Everywhere
// else the rate travels as a number.
#pragma once

#include <cstdint>
#include <string>

namespace bmc {

std::string PortSettingsText(int32_t rate);

}  // namespace bmc
