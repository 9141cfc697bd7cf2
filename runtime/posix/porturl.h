// A device server in the port map: "rfc2217://host:port[?option[&option...]]"
// or "socket://host:port[?option...]", spelt as pyserial spells them so that a
// plant's URLs serve both. Anything else in the map is a local device path.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace bmc::posix {

struct PortUrl {
  enum class Kind { Rfc2217, Raw };
  Kind kind = Kind::Raw;
  std::string host;  // brackets of an IPv6 literal removed
  uint16_t port = 0;
  // Connect, telnet negotiation and the server's answer to new line
  // settings each wait at most this long (pyserial's network time-out).
  uint32_t networkTimeoutMs = 3000;
};

// True when the text names a URL scheme ("name://..."), whether or not it
// is one we serve, or starts with one of ours however mistyped after it
// ("rfc2217:/", "socket:", "rfc2217%3A//", spaces in front): such a text is
// checked as a URL, never taken as a device path.
bool LooksLikeUrl(const std::string& text);

// The device server a URL names; nullopt with *why saying what is wrong.
std::optional<PortUrl> ParsePortUrl(const std::string& text, std::string* why);

}  // namespace bmc::posix
