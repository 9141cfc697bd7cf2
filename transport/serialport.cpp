#include "transport/serialport.h"

#include "transport/serialport_system.h"

namespace bmc {

std::unique_ptr<SerialPort> MakeSystemSerialPort() {
#ifdef _WIN32
  return MakeWin32SerialPort();
#else
  return MakePosixSerialPort();
#endif
}

}  // namespace bmc
