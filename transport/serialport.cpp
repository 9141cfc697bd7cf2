#include "transport/serialport.h"

#include "transport/serialport_system.h"

#include "runtime/trace.h"

namespace bmc {

std::unique_ptr<SerialPort> MakeSystemSerialPort() {
#ifdef _WIN32
  return MakeWin32SerialPort();
#else
  return MakePosixSerialPort();
#endif
}

void ReportPortFailure(const char* file, int line, const char* portClass, const std::string& what,
                       const std::string& reason, const std::string& sentence) noexcept {
  try {
    linetap::SetPortFailure(sentence);
    if (trace::Enabled())
      trace::Write(file, line, (std::string(portClass) + "::" + what + " failed: " + reason + "\n").c_str());
  } catch (...) {
  }
}

}  // namespace bmc
