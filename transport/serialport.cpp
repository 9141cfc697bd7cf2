/*
 * Selects the platform's serial port implementation at compile time.
 */
#include "transport/serialport.h"

#include "transport/serialport_system.h"

#ifndef _WIN32
#include "transport/serialport_net_posix.h"
#endif

namespace bmc {

std::unique_ptr<SerialPort> MakeSystemSerialPort() {
#ifdef _WIN32
  return MakeWin32SerialPort();
#else
  // Tty or network is chosen at each Open; until then IsOpen is false.
  return MakePosixPortChosenOnOpen();
#endif
}

}  // namespace bmc
