/*
 * Formats the rate into fixed text; 64 bytes hold even the longest int32_t.
 */
#include "transport/portsettings.h"

#include <cstdio>

namespace bmc {

std::string PortSettingsText(int32_t rate) {
  char text[64];
  std::snprintf(text, sizeof text, "baud=%d parity=N data=8 stop=1", static_cast<int>(rate));
  return text;
}

}  // namespace bmc
