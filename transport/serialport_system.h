// The operating system's serial ports; MakeSystemSerialPort picks one.
#pragma once

#include <memory>

#include "transport/serialport.h"

namespace bmc {

std::unique_ptr<SerialPort> MakePosixSerialPort();  // termios
std::unique_ptr<SerialPort> MakeWin32SerialPort();  // Win32 communications API

}  // namespace bmc
