// The operating system's serial ports; MakeSystemSerialPort picks one.
#pragma once

#include <memory>
#include <string>

#include "transport/serialport.h"

namespace bmc {

std::unique_ptr<SerialPort> MakePosixSerialPort();  // termios
std::unique_ptr<SerialPort> MakeWin32SerialPort();  // Win32 communications API

// The catalogue texts say only that a port failed; the trace line says why
// ("<portClass>::<what> failed: <reason>"), and the host reads the reason as
// a sentence naming the port (TakePortFailure).
void ReportPortFailure(const char* file, int line, const char* portClass, const std::string& what,
                       const std::string& reason, const std::string& sentence) noexcept;

}  // namespace bmc
