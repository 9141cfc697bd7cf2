#include "runtime/portmap.h"

#include <array>
#include <mutex>

#include "runtime/com.h"
#include "runtime/errortext.h"
#include "runtime/posix/porturl.h"

namespace bmc {
namespace {

std::mutex& MapLock() {
  static std::mutex m;
  return m;
}
std::array<std::string, 9>& Overrides() {
  static std::array<std::string, 9> paths;
  return paths;
}

}  // namespace

bool SetComPortPath(int n, const std::string& path) {
  if (n < 1 || n > 9) return false;
  // open() would stop at a NUL and take another device than the one named.
  if (path.find('\0') != std::string::npos) return false;
  // A device server's URL is checked now, so a typo shows where it was made
  // rather than as a port that will not open.
  if (posix::LooksLikeUrl(path)) {
    std::string why;
    if (!posix::ParsePortUrl(path, &why)) {
      SetErrorDescription("COM" + std::to_string(n) + ": " + why);
      return false;
    }
  }
  std::lock_guard<std::mutex> hold(MapLock());
  Overrides()[n - 1] = path;
  return true;
}

std::string ComPortPath(const std::string& portName) {
  if (portName.size() != 4 || portName.compare(0, 3, "COM") != 0) return {};
  const char d = portName[3];
  if (d < '1' || d > '9') return {};
  const int n = d - '0';
  std::lock_guard<std::mutex> hold(MapLock());
  const std::string& mapped = Overrides()[n - 1];
  return mapped.empty() ? "/dev/ttyS" + std::to_string(n - 1) : mapped;
}

}  // namespace bmc
