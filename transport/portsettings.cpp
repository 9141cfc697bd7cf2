#include "transport/portsettings.h"

#include <cstdio>

namespace bmc {

std::string PortSettingsText(int32_t rate) {
  char text[64];
  std::snprintf(text, sizeof text, "baud=%d parity=N data=8 stop=1", static_cast<int>(rate));
  return text;
}

std::optional<int32_t> ParsePortSettings(const std::string& text) {
  static const char kPrefix[] = "baud=";
  static const char kSuffix[] = " parity=N data=8 stop=1";
  if (text.compare(0, sizeof kPrefix - 1, kPrefix) != 0) return std::nullopt;
  size_t pos = sizeof kPrefix - 1;
  int64_t rate = 0;
  const size_t digitsStart = pos;
  while (pos < text.size() && text[pos] >= '0' && text[pos] <= '9' && pos - digitsStart < 10) {
    rate = rate * 10 + (text[pos] - '0');
    ++pos;
  }
  if (pos == digitsStart || rate <= 0 || rate > INT32_MAX) return std::nullopt;
  if (text.compare(pos, std::string::npos, kSuffix) != 0) return std::nullopt;
  return static_cast<int32_t>(rate);
}

}  // namespace bmc
