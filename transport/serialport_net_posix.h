// POSIX: a serial line behind a device server, reached over TCP. The port
// map names it with a URL (runtime/posix/porturl.h): RFC 2217 carries the
// line's rate and purges; raw TCP carries the data alone, so its rate is
// whatever the server's line is set to.
#pragma once

#include <memory>

#include "transport/serialport.h"

namespace bmc {

std::unique_ptr<SerialPort> MakeNetworkSerialPort();

}  // namespace bmc
