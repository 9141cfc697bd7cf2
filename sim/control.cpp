/*
 * Turns one line of text into calls on the controller model and gives the answer back as lines of
 * text. RunControlCommand splits the line into words, then tries a chain of tests on the first
 * word and the word count; the first test that fits handles the command and returns, so the order
 * of the tests matters. The small parsers at the top check the syntax and range of each number.
 * Arguments are checked before a setter is called, so a line refused for a bad argument leaves the
 * model's settings as they were.
 */
#include "sim/control.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <sstream>

namespace bmc::sim {
namespace {

// Base 0 lets the prefix choose the base: 10 is ten, 0x10 is sixteen and 010 is eight. An
// overflowing number comes back from strtoll as the largest or smallest long long, which the range
// check at each call then refuses, so a new caller needs such a check too.
bool ParseNumber(const std::string& s, long long* out) {
  // Without this test an empty string would pass as 0, because end would point straight at the
  // terminator.
  if (s.empty()) return false;
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 0);
  // Refuses trailing text such as "12x", and also "abc", where strtoll leaves end at the start.
  if (*end != '\0') return false;
  *out = v;
  return true;
}

// Takes a word in signed or unsigned spelling, since both name the same 16 bits: -1 and 65535 are
// both stored as 0xFFFF.
bool ParseWord(const std::string& s, uint16_t* out) {
  long long v = 0;
  if (!ParseNumber(s, &v) || v < -32768 || v > 65535) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

// 32 bits, as signed or unsigned.
bool ParseLongWord(const std::string& s, uint32_t* out) {
  long long v = 0;
  if (!ParseNumber(s, &v) || v < INT32_MIN || v > static_cast<long long>(UINT32_MAX)) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

}  // namespace

std::vector<std::string> RunControlCommand(ControllerModel& model, const std::string& line, const InjectFn& inject) {
  std::istringstream in(line);
  std::vector<std::string> args;
  // Runs of blanks count as one separator, and a carriage return at the end of the line is dropped
  // as white space.
  for (std::string a; in >> a;) args.push_back(a);
  if (args.empty()) return {"err empty command"};
  const std::string& cmd = args[0];
  const size_t n = args.size();

  if (cmd == "ping" && n == 1) return {"ok"};
  if (cmd == "rate" && n == 1) return {"ok " + std::to_string(model.PresentRate())};
  if (cmd == "rate" && n == 2) {
    long long rate = 0;
    if (!ParseNumber(args[1], &rate) || rate <= 0 || rate > INT32_MAX) return {"err bad rate"};
    model.SetPresentRate(static_cast<int32_t>(rate));
    return {"ok"};
  }
  if (cmd == "fault" && n == 2 && args[1] == "clear") {
    model.ClearFaults();
    return {"ok"};
  }
  if (cmd == "fault" && n == 2 && args[1] == "stats") {
    const FaultStats stats = model.Stats();
    std::vector<std::string> out{"frames " + std::to_string(stats.frames)};
    // Starts at 1, as FaultStats::Total() does, so the counts listed here add up to the total in
    // the closing ok line.
    for (size_t k = 1; k < kFaultKinds; ++k) {
      // FaultName gives "late:0" for a late fault, so the text is cut at the colon. For the other
      // kinds find() returns npos and substr keeps the whole name.
      const std::string name = FaultName(Fault{static_cast<FaultKind>(k), 0});
      out.push_back(name.substr(0, name.find(':')) + " " + std::to_string(stats.byKind[k]));
    }
    out.push_back("ok " + std::to_string(stats.Total()));
    return out;
  }
  // Has to come before the three-word and four-word fault forms below: "fault random 0.5" would
  // otherwise be taken for an address and a kind.
  if (cmd == "fault" && n >= 2 && n <= 5 && args[1] == "random") {
    double rate = 0.01;
    long long seed = 1;
    if (n >= 3) {
      // from_chars, not strtod: a host's setlocale must not change what a
      // control line means.
      const char* first = args[2].data();
      const char* last = first + args[2].size();
      const auto [end, ec] = std::from_chars(first, last, rate);
      // The range test is written as a negation so that "nan", which from_chars accepts, is
      // refused too: comparisons with NaN are false.
      if (args[2].empty() || ec != std::errc() || end != last || !(rate >= 0 && rate <= 1)) return {"err bad rate"};
    }
    if (n >= 4 && (!ParseNumber(args[3], &seed) || seed < 0 || seed > UINT32_MAX)) return {"err bad seed"};
    std::vector<Fault> kinds;
    std::istringstream list(n == 5 ? args[4] : "noreply,short,long,badcheck,late,garbage,hangup");
    for (std::string name; std::getline(list, name, ',');) {
      const std::optional<Fault> fault = ParseFault(name);
      if (!fault || fault->kind == FaultKind::None) return {"err bad fault kind"};
      // Duplicates are kept and act as weights: with "short,short,late" a random fault is short
      // two times out of three.
      kinds.push_back(*fault);
    }
    if (kinds.empty()) return {"err bad fault kind"};
    model.SetRandomFaults(rate, static_cast<uint32_t>(seed), kinds);
    return {"ok"};
  }
  if (cmd == "fault" && n == 3) {
    const std::optional<Fault> fault = ParseFault(args[2]);
    if (!fault) return {"err bad fault kind"};
    if (args[1] == "once") {
      model.SetFaultOnce(*fault);
    } else if (args[1] == "always") {
      model.SetFaultAlways(*fault);
    } else {
      long long addr = 0;
      if (!ParseNumber(args[1], &addr) || addr < 0 || addr > 255) return {"err bad address"};
      model.SetAddressFault(static_cast<uint8_t>(addr), *fault);
    }
    return {"ok"};
  }
  if (cmd == "fault" && n == 4 && args[1] == "after") {
    long long skip = 0;
    const std::optional<Fault> fault = ParseFault(args[3]);
    if (!ParseNumber(args[2], &skip) || skip < 0 || skip > 1000000) return {"err bad count"};
    if (!fault) return {"err bad fault kind"};
    model.SetFaultOnce(*fault, static_cast<unsigned>(skip));
    return {"ok"};
  }
  if (cmd == "reply" && (n == 5 || n == 6)) {
    // The address stays -1 when none is given, and SetReply files a negative address as the reply
    // for all addresses.
    long long code = 0, addr = -1;
    Reply r;
    if (!ParseNumber(args[1], &code) || code < 0 || code > 255) return {"err bad command code"};
    if (!ParseWord(args[2], &r.msg) || !ParseWord(args[3], &r.p1) || !ParseWord(args[4], &r.p2))
      return {"err bad reply word"};
    if (n == 6 && (!ParseNumber(args[5], &addr) || addr < 0 || addr > 255)) return {"err bad address"};
    model.SetReply(static_cast<int>(addr), static_cast<uint8_t>(code), r);
    return {"ok"};
  }
  if (cmd == "inject" && n >= 2) {
    std::vector<uint8_t> bytes;
    // The whole list is parsed before anything is sent, so one bad byte means that no byte goes
    // out. The digits are hexadecimal without a prefix: "10" is sixteen.
    for (size_t i = 1; i < n; ++i) {
      char* end = nullptr;
      const unsigned long v = std::strtoul(args[i].c_str(), &end, 16);
      if (*end != '\0' || v > 0xFF) return {"err bad byte"};
      bytes.push_back(static_cast<uint8_t>(v));
    }
    // Calling an empty std::function would throw, so it is tested first.
    if (!inject || !inject(bytes)) return {"err cannot inject"};
    return {"ok"};
  }
  if ((cmd == "split" && (n == 2 || n == 3)) || (cmd == "latency" && n == 2)) {
    // Starts from the present settings so that what the command doesn't name is kept: "split 4"
    // leaves the latency and the gap alone, and "latency 500" leaves the pieces alone.
    Delivery d = model.GetDelivery();
    long long v = 0, gap = d.gapUs;
    // SetDelivery would quietly clamp a piece count out of range; checking here lets the sender
    // see an error instead.
    if (!ParseNumber(args[1], &v) || v < (cmd == "split" ? 1 : 0) ||
        v > (cmd == "split" ? Delivery::kMaxPieces : UINT32_MAX))
      return {cmd == "split" ? "err bad piece count" : "err bad latency"};
    if (n == 3 && (!ParseNumber(args[2], &gap) || gap < 0 || gap > UINT32_MAX)) return {"err bad gap"};
    if (cmd == "split") {
      d.pieces = static_cast<uint32_t>(v);
      d.gapUs = static_cast<uint32_t>(gap);
    } else {
      d.latencyUs = static_cast<uint32_t>(v);
    }
    model.SetDelivery(d);
    return {"ok"};
  }
  if (cmd == "log" && n == 1) {
    std::vector<std::string> out;
    // The loop walks the copy that Log() returns, so the model is not locked while the entries are
    // formatted.
    for (const LogEntry& e : model.Log()) out.push_back(FormatLogEntry(e));
    out.push_back("ok");
    return out;
  }
  if (cmd == "count" && n == 1) return {"ok " + std::to_string(model.LogSize())};
  if (cmd == "clear" && n == 1) {
    model.ClearLog();
    return {"ok"};
  }
  if (cmd == "reset" && n == 1) {
    model.Reset();
    return {"ok"};
  }
  long long addr = 0, num = 0, value = 0;
  // Writes its result to the shared addr, so a second call overwrites the first address.
  auto address = [&](const std::string& a) { return ParseNumber(a, &addr) && addr >= 0 && addr <= 255; };
  if (cmd == "param" && (n == 3 || n == 4)) {
    if (!address(args[1])) return {"err bad address"};
    if (!ParseNumber(args[2], &num) || num < 0 || num > 65535) return {"err bad number"};
    if (n == 3) {
      const AxisState a = model.Axis(static_cast<uint8_t>(addr));
      auto it = a.parameters.find(static_cast<uint16_t>(num));
      // A parameter that was never set reads as 0, the same as Param() answers on the bus.
      return {"ok " + std::to_string(it == a.parameters.end() ? 0 : it->second)};
    }
    uint16_t v = 0;
    if (!ParseWord(args[3], &v)) return {"err bad value"};
    model.SetParameter(static_cast<uint8_t>(addr), static_cast<uint16_t>(num), v);
    return {"ok"};
  }
  if (cmd == "register" && n == 4) {
    uint16_t v = 0;
    if (!address(args[1])) return {"err bad address"};
    if (!ParseNumber(args[2], &num) || num < 0 || num > 65535) return {"err bad number"};
    if (!ParseWord(args[3], &v)) return {"err bad value"};
    model.SetRegister(static_cast<uint8_t>(addr), static_cast<uint16_t>(num), v);
    return {"ok"};
  }
  if (cmd == "inputs" && n == 3) {
    uint16_t v = 0;
    if (!address(args[1])) return {"err bad address"};
    if (!ParseWord(args[2], &v)) return {"err bad value"};
    model.SetInputs(static_cast<uint8_t>(addr), v);
    return {"ok"};
  }
  if (cmd == "motion" && (n == 2 || n == 3)) {
    long long ms = 0;
    if (!ParseNumber(args[1], &value) || value < 0 || value > UINT32_MAX) return {"err bad poll count"};
    if (n == 3 && (!ParseNumber(args[2], &ms) || ms < 0 || ms > UINT32_MAX)) return {"err bad time"};
    model.SetMoveDuration(static_cast<uint32_t>(value), static_cast<uint32_t>(ms));
    return {"ok"};
  }
  if (cmd == "position" && n == 2) {
    if (!address(args[1])) return {"err bad address"};
    return {"ok " + std::to_string(model.Axis(static_cast<uint8_t>(addr)).position)};
  }
  if (cmd == "path" && n == 2 && args[1] == "clear") {
    model.ClearStops();
    return {"ok"};
  }
  if (cmd == "path" && n == 3) {
    if (!address(args[1])) return {"err bad address"};
    // Saved before the next address() call puts the second address into addr.
    const uint8_t x = static_cast<uint8_t>(addr);
    if (!address(args[2])) return {"err bad address"};
    const uint8_t y = static_cast<uint8_t>(addr);
    std::vector<std::string> out;
    const auto points = model.VisitedPoints(x, y);
    for (const auto& p : points) out.push_back(std::to_string(p.first) + " " + std::to_string(p.second));
    out.push_back("ok " + std::to_string(points.size()));
    return out;
  }
  if ((cmd == "version" || cmd == "datetime") && n == 3) {
    uint32_t v = 0;
    if (!address(args[1])) return {"err bad address"};
    if (!ParseLongWord(args[2], &v)) return {"err bad value"};
    // Modify changes the stored state under the model's lock; changing what Axis() returns would
    // alter only a copy.
    model.Modify(static_cast<uint8_t>(addr), [&](AxisState& a) {
      if (cmd == "version")
        a.softwareVersion = v;
      else
        a.softwareDateTime = static_cast<int32_t>(v);
    });
    return {"ok"};
  }
  if (cmd == "opto" && (n == 2 || n == 4)) {
    if (!address(args[1])) return {"err bad address"};
    if (n == 2) {
      // One copy serves both words, so they belong to the same moment even if frames are being
      // answered meanwhile.
      const AxisState a = model.Axis(static_cast<uint8_t>(addr));
      return {"ok " + std::to_string(a.optoOutputs) + " " + std::to_string(a.optoInputs)};
    }
    uint16_t out = 0, inputs = 0;
    if (!ParseWord(args[2], &out) || !ParseWord(args[3], &inputs)) return {"err bad value"};
    model.Modify(static_cast<uint8_t>(addr), [&](AxisState& a) {
      a.optoOutputs = out;
      a.optoInputs = inputs;
    });
    return {"ok"};
  }
  if (cmd == "analog" && n == 4) {
    uint16_t v = 0;
    if (!address(args[1])) return {"err bad address"};
    if (!ParseNumber(args[2], &num) || num < 1 || num > 6) return {"err bad channel"};
    if (!ParseWord(args[3], &v)) return {"err bad value"};
    // The channel number is the index itself, with nothing subtracted, matching the way the analog
    // input command looks it up by p1.
    model.Modify(static_cast<uint8_t>(addr), [&](AxisState& a) { a.analog[static_cast<size_t>(num)] = v; });
    return {"ok"};
  }
  if (cmd == "faults" && (n == 2 || n == 3)) {
    if (!address(args[1])) return {"err bad address"};
    if (n == 2) return {"ok " + std::to_string(model.Axis(static_cast<uint8_t>(addr)).faults)};
    uint32_t v = 0;
    if (!ParseLongWord(args[2], &v)) return {"err bad value"};
    model.Modify(static_cast<uint8_t>(addr), [&](AxisState& a) { a.faults = v; });
    return {"ok"};
  }
  if (cmd == "sample" && (n == 4 || n == 5)) {
    long long channel = 0;
    if (!address(args[1])) return {"err bad address"};
    if (!ParseNumber(args[2], &channel) || channel < 0 || channel > 2) return {"err bad channel"};
    if (!ParseNumber(args[3], &num) || num < 0 || num >= static_cast<long long>(kDataLogSamples))
      return {"err bad index"};
    const size_t c = static_cast<size_t>(channel), i = static_cast<size_t>(num);
    if (n == 4) {
      const AxisState a = model.Axis(static_cast<uint8_t>(addr));
      // The stored samples may be fewer than kDataLogSamples, so an index past their end reads as
      // 0.
      return {"ok " + std::to_string(i < a.samples[c].size() ? a.samples[c][i] : 0)};
    }
    uint16_t v = 0;
    if (!ParseWord(args[4], &v)) return {"err bad value"};
    model.Modify(static_cast<uint8_t>(addr), [&](AxisState& a) {
      // Grows the channel to its full length first, with zeros in the new places, so that any
      // index accepted above can be written.
      if (a.samples[c].size() < kDataLogSamples) a.samples[c].resize(kDataLogSamples);
      a.samples[c][i] = v;
    });
    return {"ok"};
  }
  // Reached when "reply" has a wrong number of words; other known commands with a count that no
  // branch takes end in the line below.
  if (cmd == "reply") return {"err usage: reply CMD MSG P1 P2 [ADDR]"};
  return {"err unknown command"};
}

}  // namespace bmc::sim
