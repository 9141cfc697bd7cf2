#include "runtime/posix/porturl.h"

#include <arpa/inet.h>
#include <netinet/in.h>

#include <cctype>
#include <charconv>
#include <cmath>
#include <string_view>
#include <utility>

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

bool IsSpace(char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; }

// The schemes we serve, which a typo after them does not make a path.
bool IsOurScheme(const std::string& lowered) { return lowered == "rfc2217" || lowered == "socket"; }

// Where the scheme's name starts and ends (after any leading spaces); an
// empty range when the text starts with no name.
std::pair<size_t, size_t> SchemeName(std::string_view text) {
  size_t begin = 0;
  while (begin < text.size() && IsSpace(text[begin])) ++begin;
  if (begin == text.size() || !std::isalpha(static_cast<unsigned char>(text[begin]))) return {begin, begin};
  size_t end = begin;
  while (end < text.size() && IsSchemeChar(text[end])) ++end;
  return {begin, end};
}

// A reason quotes what was given, but not a whole megabyte of it.
std::string Quoted(std::string_view text) {
  constexpr size_t kShown = 60;
  if (text.size() <= kShown + 20) return std::string(text);
  return std::string(text.substr(0, kShown)) + "... (" + std::to_string(text.size()) + " characters)";
}

// RFC 1123's limits: 253 characters in all (a final dot aside), labels of 1
// to 63; "" when the name keeps them.
std::string HostNameFault(std::string_view host) {
  if (!host.empty() && host.back() == '.') host.remove_suffix(1);
  if (host.size() > 253) return "a host name of " + std::to_string(host.size()) + " characters (at most 253)";
  while (true) {
    const size_t dot = host.find('.');
    const std::string_view label = host.substr(0, dot);
    if (label.empty()) return "an empty label in the host name";
    if (label.size() > 63)
      return "a label of " + std::to_string(label.size()) + " characters in the host name (at most 63)";
    if (dot == std::string_view::npos) return {};
    host.remove_prefix(dot + 1);
  }
}

// An IPv6 literal, with a zone (an interface name) if one is given.
bool IsIpv6Literal(std::string_view text) {
  const size_t percent = text.find('%');
  const std::string address(text.substr(0, percent));
  in6_addr parsed{};
  if (::inet_pton(AF_INET6, address.c_str(), &parsed) != 1) return false;
  if (percent == std::string_view::npos) return true;
  const std::string_view zone = text.substr(percent + 1);
  if (zone.empty() || zone.size() > 15) return false;
  for (char c : zone)
    if (!IsHostChar(c)) return false;
  return true;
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
  const auto [begin, end] = SchemeName(text);
  if (begin == end) return false;
  const std::string_view after = std::string_view(text).substr(end);
  if (after.rfind("://", 0) == 0) return true;
  return IsOurScheme(Lower(std::string_view(text).substr(begin, end - begin))) && !after.empty() &&
         (after[0] == ':' || after[0] == '%' || after[0] == '/');
}

std::optional<PortUrl> ParsePortUrl(const std::string& text, std::string* why) {
  if (!LooksLikeUrl(text)) {
    Fail(why, "not a URL");
    return std::nullopt;
  }
  const auto [begin, end] = SchemeName(text);
  const std::string scheme = Lower(std::string_view(text).substr(begin, end - begin));
  const std::string_view after = std::string_view(text).substr(end);
  PortUrl url;
  const char* form;
  if (scheme == "rfc2217") {
    url.kind = PortUrl::Kind::Rfc2217;
    form = kRfc2217Form;
  } else if (scheme == "socket") {
    url.kind = PortUrl::Kind::Raw;
    form = kSocketForm;
  } else {
    Fail(why, "unknown scheme '" + Quoted(scheme) + "://' (device servers are rfc2217:// or socket://)");
    return std::nullopt;
  }
  auto refuse = [&](const std::string& what) {
    Fail(why, what + " in " + Quoted(text) + "; the form is " + form);
    return std::nullopt;
  };
  if (begin > 0) return refuse("a space before the URL");
  if (after.rfind("%3A", 0) == 0 || after.rfind("%3a", 0) == 0)
    return refuse("an encoded ':' ('" + std::string(after.substr(0, 3)) + "') after '" + scheme + "'");
  if (after.rfind("://", 0) != 0) return refuse("'" + scheme + "' must be followed by '://'");

  std::string_view rest = after.substr(3);
  const size_t q = rest.find('?');
  const std::string_view authority = rest.substr(0, q);
  const std::string_view query = q == std::string_view::npos ? std::string_view() : rest.substr(q + 1);

  std::string_view host, portText;
  if (!authority.empty() && authority.front() == '[') {
    const size_t close = authority.find(']');
    if (close == std::string_view::npos) return refuse("an IPv6 address without its closing ']'");
    host = authority.substr(1, close - 1);
    if (!IsIpv6Literal(host)) return refuse("'" + Quoted(host) + "' is not an IPv6 address");
    const std::string_view after = authority.substr(close + 1);
    if (after.empty() || after.front() != ':') return refuse("no port after the address");
    portText = after.substr(1);
  } else {
    const size_t colon = authority.rfind(':');
    if (colon == std::string_view::npos) return refuse("no port");
    host = authority.substr(0, colon);
    portText = authority.substr(colon + 1);
    for (char c : host)
      if (!IsHostChar(c)) return refuse("'" + Quoted(host) + "' is not a host name or address");
    if (host.empty()) return refuse("no host");
    if (const std::string fault = HostNameFault(host); !fault.empty()) return refuse(fault);
  }
  if (const size_t slash = portText.find('/'); slash != std::string_view::npos)
    return refuse("a path ('" + Quoted(portText.substr(slash)) + "') after the port");
  unsigned port = 0;
  const auto [portEnd, ec] = std::from_chars(portText.data(), portText.data() + portText.size(), port);
  // Five digits at most: leading zeros would let any length through.
  if (portText.empty() || portText.size() > 5 || ec != std::errc() || portEnd != portText.data() + portText.size() ||
      port < 1 || port > 65535)
    return refuse("port '" + Quoted(portText) + "' is not a number from 1 to 65535");
  url.host = std::string(host);
  url.port = static_cast<uint16_t>(port);

  std::string optionWhy;
  if (!ParseOptions(query, &url, &optionWhy)) return refuse(optionWhy);
  return url;
}

}  // namespace bmc::posix
