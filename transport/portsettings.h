// The port settings text that the transport hands to SerialPort::ApplySettings
// ("baud=9600 parity=N data=8 stop=1"). Windows parses it with BuildCommDCBA;
// the other SerialPort implementations parse it here, and accept only what
// this device family uses.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace bmc {

std::string PortSettingsText(int32_t rate);

// The rate of a text of exactly the form PortSettingsText makes (positive
// rate, no parity, 8 data bits, 1 stop bit); nullopt for anything else.
std::optional<int32_t> ParsePortSettings(const std::string& text);

}  // namespace bmc
