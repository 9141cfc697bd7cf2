/*
 * Turns a device server's URL into a host, a port and a time-out, or into a sentence saying why it
 * can't. ParsePortUrl first asks LooksLikeUrl for the general shape, then picks the kind from the
 * scheme, cuts the rest into authority and query, and checks host, port and options in that order.
 * The first fault ends the parse, and its text gains the whole URL and the expected form on the
 * way out. Nothing here opens a connection or keeps state between calls.
 */
#include "runtime/posix/porturl.h"

#include <cctype>
#include <charconv>
#include <cmath>
#include <string_view>

namespace bmc::posix {
namespace {

constexpr char kRfc2217Form[] = "rfc2217://<host>:<port>[?<option>[&<option>...]]";
constexpr char kSocketForm[] = "socket://<host>:<port>[?<option>[&<option>...]]";

// The cast matters: the cctype functions are undefined for negative values, which a plain char
// above 0x7F may be.
bool IsSchemeChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.'; }

bool IsHostChar(char c) { return std::isalnum(static_cast<unsigned char>(c)) || c == '-' || c == '.' || c == '_'; }

std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return out;
}

// Returns false so that a caller can give the reason and fail in one statement; why may be null
// when nobody wants the text.
bool Fail(std::string* why, std::string text) {
  if (why) *why = std::move(text);
  return false;
}

// pyserial's time-out is seconds, fractions allowed.
bool ParseSeconds(std::string_view text, uint32_t* ms) {
  double seconds = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), seconds);
  // The whole text must be used up, so "5s" fails. The finite check is needed because from_chars
  // also reads "inf" and "nan".
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(seconds)) return false;
  // The range is tested after rounding to milliseconds: 2.5 gives 2500, while 0.0004 rounds to 0
  // and is refused. The upper limit is one day, which fits 32 bits.
  const double total = std::round(seconds * 1000.0);
  if (!(total >= 1.0) || total > 86400000.0) return false;
  *ms = static_cast<uint32_t>(total);
  return true;
}

// Options are written into url as they are read, so a repeated timeout takes the last value, and
// without one the default stays. After a failure url may be half filled; ParsePortUrl then
// discards it.
bool ParseOptions(std::string_view query, PortUrl* url, std::string* why) {
  const bool telnet = url->kind == PortUrl::Kind::Rfc2217;
  while (!query.empty()) {
    const size_t amp = query.find('&');
    const std::string_view item = query.substr(0, amp);
    query = amp == std::string_view::npos ? std::string_view() : query.substr(amp + 1);
    const size_t eq = item.find('=');
    const std::string_view name = item.substr(0, eq);
    const bool hasValue = eq != std::string_view::npos;
    const std::string_view value = hasValue ? item.substr(eq + 1) : std::string_view();
    // Catches "a&&b" and a leading '&'. A single trailing '&' passes, since the query is then
    // empty and the loop ends.
    if (name.empty()) return Fail(why, "an empty option");
    if (name == "timeout") {
      if (!hasValue || !ParseSeconds(value, &url->networkTimeoutMs))
        return Fail(why, "timeout needs a positive number of seconds up to 86400, not '" + std::string(value) + "'");
    } else if (name == "logging") {
      // pyserial's diagnostics; ours are the trace lines, which need no switch.
      if (value != "debug" && value != "info" && value != "warning" && value != "error")
        return Fail(why, "logging needs debug, info, warning or error, not '" + std::string(value) + "'");
    } else if (telnet && (name == "ign_set_control" || name == "poll_modem")) {
      // Control-line answers are never awaited and modem lines never read,
      // so both already hold.
      if (hasValue) return Fail(why, "option " + std::string(name) + " takes no value");
    } else {
      return Fail(why, "unknown option '" + std::string(name) + "' (" +
                           (telnet ? "rfc2217:// knows timeout, ign_set_control, poll_modem and logging"
                                   : "socket:// knows timeout and logging") +
                           ")");
    }
  }
  return true;
}

}  // namespace

bool LooksLikeUrl(const std::string& text) {
  const size_t sep = text.find("://");
  if (sep == std::string::npos || sep == 0) return false;
  // A scheme starts with a letter, which rules out absolute device paths at their leading '/'.
  if (!std::isalpha(static_cast<unsigned char>(text[0]))) return false;
  for (size_t i = 0; i < sep; ++i)
    if (!IsSchemeChar(text[i])) return false;
  return true;
}

std::optional<PortUrl> ParsePortUrl(const std::string& text, std::string* why) {
  if (!LooksLikeUrl(text)) {
    Fail(why, "not a URL");
    return std::nullopt;
  }
  const size_t sep = text.find("://");
  const std::string scheme = Lower(std::string_view(text).substr(0, sep));
  PortUrl url;
  const char* form;
  if (scheme == "rfc2217") {
    url.kind = PortUrl::Kind::Rfc2217;
    form = kRfc2217Form;
  } else if (scheme == "socket") {
    url.kind = PortUrl::Kind::Raw;
    form = kSocketForm;
  } else {
    Fail(why, "unknown scheme '" + scheme + "://' (device servers are rfc2217:// or socket://)");
    return std::nullopt;
  }
  // Reads form by reference, so it may only be called once the scheme has chosen one.
  auto refuse = [&](const std::string& what) {
    Fail(why, what + " in " + text + "; the form is " + form);
    return std::nullopt;
  };

  std::string_view rest = std::string_view(text).substr(sep + 3);
  const size_t q = rest.find('?');
  const std::string_view authority = rest.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);

  std::string_view host, portText;
  // An IPv6 address has colons of its own, so brackets must mark where it ends and the port
  // begins.
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return refuse("an IPv6 address without its closing ']'");
    host = authority.substr(1, close - 1);
    for (char c : host)
      if (!std::isxdigit(static_cast<unsigned char>(c)) && c != ':' && c != '.')
        return refuse("'" + std::string(host) + "' is not an IPv6 address");
    const std::string_view after = authority.substr(close + 1);
    if (after.empty() || after.front() != ':') return refuse("no port after the address");
    portText = after.substr(1);
  } else {
    // Splits at the last colon. An IPv6 address without brackets, such as "::1:4000", leaves
    // colons in the host, and the character check below refuses it.
    const size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) return refuse("no port");
    host = authority.substr(0, colon);
    portText = authority.substr(colon + 1);
    for (char c : host)
      if (!IsHostChar(c)) return refuse("'" + std::string(host) + "' is not a host name or address");
  }
  if (host.empty()) return refuse("no host");
  // Tested before the number is read, so that "4000/" is reported as a path and not as a bad port.
  if (const size_t slash = portText.find('/'); slash != std::string_view::npos)
    return refuse("a path ('" + std::string(portText.substr(slash)) + "') after the port");
  // Wider than the 16-bit field it ends up in, so 70000 is read in full and refused by the range
  // check instead of wrapping.
  unsigned port = 0;
  const auto [end, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  if (portText.empty() || ec != std::errc() || end != portText.data() + portText.size() || port < 1 || port > 65535)
    return refuse("port '" + std::string(portText) + "' is not a number from 1 to 65535");
  url.host = std::string(host);
  url.port = static_cast<uint16_t>(port);

  std::string optionWhy;
  if (!ParseOptions(query, &url, &optionWhy)) return refuse(optionWhy);
  return url;
}

}  // namespace bmc::posix
