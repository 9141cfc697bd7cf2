// POSIX only: which device path stands behind a port name "COMn" (n = 1..9).
// The default is /dev/ttyS{n-1}, as Wine maps them; hosts map USB adapters
// or pseudo-terminals with SetComPortPath, and device servers on the network
// with a URL: "rfc2217://host:port" (RFC 2217, which carries the line's
// rate) or "socket://host:port" (raw TCP, the server's line rate fixed),
// each with pyserial's "?timeout=<seconds>" for the network waits.
#pragma once

#include <string>

#include "runtime/export.h"

namespace bmc {

// false when n is outside 1..9 or the path holds a NUL (nothing is mapped
// then). false also for a URL that names no device server, with the calling
// thread's error description (TakeErrorDescription) saying what is wrong.
// An empty path restores the default.
BMC_API bool SetComPortPath(int n, const std::string& path);
// The path for "COMn"; empty when the name is not COM1..COM9.
BMC_API std::string ComPortPath(const std::string& portName);

}  // namespace bmc
