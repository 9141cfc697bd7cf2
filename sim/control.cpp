/*
 * Turns one line of control text into calls on the controller model and text lines for the answer.
 * RunControlCommand splits the line at white space, looks its first word up in kCommands and hands
 * all the words to that entry's handler. A handler checks the word count first, then parses its
 * arguments through the shared number parsers, and touches the model only once they have passed.
 * It answers with lines ending in "ok" or "err", or with nullopt when the word count or sub-form
 * is not one it knows. Nothing is kept here between commands; lasting state lives in the model.
 */
#include "sim/control.h"

#include <charconv>
#include <cstdint>
#include <cstdlib>
#include <optional>
#include <sstream>

namespace bmc::sim {
namespace {

// Base 0 lets the prefix choose the radix, so "0x10" gives 16. The whole string must be used up:
// "12a" stops at the a and fails. On failure *out keeps its old value, which lets callers preset a
// default. A number too big for long long comes back from strtoll as the nearest limit, so callers
// depend on their own range checks to refuse it.
bool ParseNumber(const std::string& s, long long* out) {
  if (s.empty()) return false;
  char* end = nullptr;
  const long long v = std::strtoll(s.c_str(), &end, 0);
  if (*end != '\0') return false;
  *out = v;
  return true;
}

// Takes a 16-bit word written either signed or unsigned: -1 and 65535 both store 0xFFFF, while
// -32769 and 65536 are refused.
bool ParseWord(const std::string& s, uint16_t* out) {
  long long v = 0;
  if (!ParseNumber(s, &v) || v < -32768 || v > 65535) return false;
  *out = static_cast<uint16_t>(v);
  return true;
}

// 32 bits, as signed or unsigned.
bool ParseLongWord(const std::string& s, uint32_t* out) {
  long long v = 0;
  // UINT32_MAX is widened so that the comparison is made in signed 64 bits. -1 therefore passes
  // and is stored as 0xFFFFFFFF.
  if (!ParseNumber(s, &v) || v < INT32_MIN || v > static_cast<long long>(UINT32_MAX)) return false;
  *out = static_cast<uint32_t>(v);
  return true;
}

// 0 to 255, the bus's address range.
bool ParseAddress(const std::string& s, uint8_t* out) {
  long long v = 0;
  if (!ParseNumber(s, &v) || v < 0 || v > 255) return false;
  *out = static_cast<uint8_t>(v);
  return true;
}

using Args = std::vector<std::string>;
using Lines = std::vector<std::string>;
// nullopt: the line's shape is not this command's, so it is answered as the
// table entry's usage (or as unknown) rather than by the handler.
using Answer = std::optional<Lines>;

Answer Ping(ControllerModel&, const Args& args, const InjectFn&) {
  if (args.size() != 1) return std::nullopt;
  return Lines{"ok"};
}

// The bare word reads the present rate and a second word sets it. The upper bound is INT32_MAX
// because the model takes the rate as an int32_t; a larger value would not survive the cast.
Answer Rate(ControllerModel& model, const Args& args, const InjectFn&) {
  const size_t n = args.size();
  if (n == 1) return Lines{"ok " + std::to_string(model.PresentRate())};
  if (n != 2) return std::nullopt;
  long long rate = 0;
  if (!ParseNumber(args[1], &rate) || rate <= 0 || rate > INT32_MAX) return Lines{"err bad rate"};
  model.SetPresentRate(static_cast<int32_t>(rate));
  return Lines{"ok"};
}

Lines FaultStatsLines(ControllerModel& model) {
  const FaultStats stats = model.Stats();
  Lines out{"frames " + std::to_string(stats.frames)};
  // Counting starts at 1, so entry 0 gets no line of its own.
  for (size_t k = 1; k < kFaultKinds; ++k) {
    const std::string name = FaultName(Fault{static_cast<FaultKind>(k), 0});
    // Cuts the name at a colon, so a kind written like late:MS is listed as just "late". Without a
    // colon, find gives npos and substr keeps the whole name.
    out.push_back(name.substr(0, name.find(':')) + " " + std::to_string(stats.byKind[k]));
  }
  out.push_back("ok " + std::to_string(stats.Total()));
  return out;
}

// Rate, seed and kinds are optional from the right: to name kinds, a line must give rate and seed
// too. The model is changed only after everything has parsed, so an error leaves the earlier
// random faults as they were.
Lines FaultRandom(ControllerModel& model, const Args& args) {
  const size_t n = args.size();
  double rate = 0.01;
  long long seed = 1;
  if (n >= 3) {
    // from_chars, not strtod: a host's setlocale must not change what a
    // control line means.
    const char* first = args[2].data();
    const char* last = first + args[2].size();
    const auto [end, ec] = std::from_chars(first, last, rate);
    // The range test is written as a negated "inside" test so that NaN, which from_chars can
    // parse, is refused too: every comparison with NaN is false. Comparing end with last refuses
    // trailing text such as "0.5x".
    if (args[2].empty() || ec != std::errc() || end != last || !(rate >= 0 && rate <= 1)) return {"err bad rate"};
  }
  if (n >= 4 && (!ParseNumber(args[3], &seed) || seed < 0 || seed > UINT32_MAX)) return {"err bad seed"};
  std::vector<Fault> kinds;
  std::istringstream list(n == 5 ? args[4] : "noreply,short,long,badcheck,late,garbage,hangup");
  for (std::string name; std::getline(list, name, ',');) {
    const std::optional<Fault> fault = ParseFault(name);
    // None is refused here, though FaultSet accepts it: a random pick has to be a real fault.
    if (!fault || fault->kind == FaultKind::None) return {"err bad fault kind"};
    kinds.push_back(*fault);
  }
  if (kinds.empty()) return {"err bad fault kind"};
  model.SetRandomFaults(rate, static_cast<uint32_t>(seed), kinds);
  return {"ok"};
}

// fault once|always|ADDR KIND
Lines FaultSet(ControllerModel& model, const Args& args) {
  // The kind is checked before the target, so a line with both wrong is answered "err bad fault
  // kind". Any second word other than "once" or "always" has to be a bus address.
  const std::optional<Fault> fault = ParseFault(args[2]);
  if (!fault) return {"err bad fault kind"};
  if (args[1] == "once") {
    model.SetFaultOnce(*fault);
  } else if (args[1] == "always") {
    model.SetFaultAlways(*fault);
  } else {
    uint8_t addr = 0;
    if (!ParseAddress(args[1], &addr)) return {"err bad address"};
    model.SetAddressFault(addr, *fault);
  }
  return {"ok"};
}

Lines FaultAfter(ControllerModel& model, const Args& args) {
  long long skip = 0;
  const std::optional<Fault> fault = ParseFault(args[3]);
  // The count's error comes before the kind's, although the kind is parsed first. The limit of
  // 1000000 also keeps the cast to unsigned below from losing anything.
  if (!ParseNumber(args[2], &skip) || skip < 0 || skip > 1000000) return {"err bad count"};
  if (!fault) return {"err bad fault kind"};
  model.SetFaultOnce(*fault, static_cast<unsigned>(skip));
  return {"ok"};
}

// The sub-forms are tried in this order: "random" takes every length from 2
// to 5 before the generic three-word form can read it as an address.
Answer FaultCommand(ControllerModel& model, const Args& args, const InjectFn&) {
  const size_t n = args.size();
  if (n == 2 && args[1] == "clear") {
    model.ClearFaults();
    return Lines{"ok"};
  }
  if (n == 2 && args[1] == "stats") return FaultStatsLines(model);
  if (n >= 2 && n <= 5 && args[1] == "random") return FaultRandom(model, args);
  if (n == 3) return FaultSet(model, args);
  if (n == 4 && args[1] == "after") return FaultAfter(model, args);
  return std::nullopt;
}

Answer ReplyCommand(ControllerModel& model, const Args& args, const InjectFn&) {
  const size_t n = args.size();
  if (n != 5 && n != 6) return std::nullopt;
  // -1 lies outside the 0 to 255 accepted from the line, so it tells SetReply that no address was
  // given.
  long long code = 0, addr = -1;
  Reply r;
  if (!ParseNumber(args[1], &code) || code < 0 || code > 255) return Lines{"err bad command code"};
  if (!ParseWord(args[2], &r.msg) || !ParseWord(args[3], &r.p1) || !ParseWord(args[4], &r.p2))
    return Lines{"err bad reply word"};
  if (n == 6 && (!ParseNumber(args[5], &addr) || addr < 0 || addr > 255)) return Lines{"err bad address"};
  model.SetReply(static_cast<int>(addr), static_cast<uint8_t>(code), r);
  return Lines{"ok"};
}

// All the bytes are gathered before inject is called, so one bad word means that nothing is sent.
// Words are read as hexadecimal with or without 0x: "10" is the byte 16.
Answer Inject(ControllerModel&, const Args& args, const InjectFn& inject) {
  if (args.size() < 2) return std::nullopt;
  std::vector<uint8_t> bytes;
  for (size_t i = 1; i < args.size(); ++i) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(args[i].c_str(), &end, 16);
    if (*end != '\0' || v > 0xFF) return Lines{"err bad byte"};
    bytes.push_back(static_cast<uint8_t>(v));
  }
  // The empty test must come first, since calling an empty std::function throws. A false result
  // from inject gets the same answer as having no inject at all.
  if (!inject || !inject(bytes)) return Lines{"err cannot inject"};
  return Lines{"ok"};
}

Answer Split(ControllerModel& model, const Args& args, const InjectFn&) {
  const size_t n = args.size();
  if (n != 2 && n != 3) return std::nullopt;
  // Starts from the present delivery settings and changes only the pieces and the gap, so a
  // latency set earlier survives. Without GAP_US the old gap is written back unchanged.
  Delivery d = model.GetDelivery();
  long long pieces = 0, gap = d.gapUs;
  if (!ParseNumber(args[1], &pieces) || pieces < 1 || pieces > Delivery::kMaxPieces) return Lines{"err bad piece count"};
  if (n == 3 && (!ParseNumber(args[2], &gap) || gap < 0 || gap > UINT32_MAX)) return Lines{"err bad gap"};
  d.pieces = static_cast<uint32_t>(pieces);
  d.gapUs = static_cast<uint32_t>(gap);
  model.SetDelivery(d);
  return Lines{"ok"};
}

Answer Latency(ControllerModel& model, const Args& args, const InjectFn&) {
  if (args.size() != 2) return std::nullopt;
  // The counterpart of Split: the piece count and gap are carried over and only the latency
  // changes.
  Delivery d = model.GetDelivery();
  long long us = 0;
  if (!ParseNumber(args[1], &us) || us < 0 || us > UINT32_MAX) return Lines{"err bad latency"};
  d.latencyUs = static_cast<uint32_t>(us);
  model.SetDelivery(d);
  return Lines{"ok"};
}

Answer LogCommand(ControllerModel& model, const Args& args, const InjectFn&) {
  if (args.size() != 1) return std::nullopt;
  Lines out;
  for (const LogEntry& e : model.Log()) out.push_back(FormatLogEntry(e));
  out.push_back("ok");
  return out;
}

Answer Count(ControllerModel& model, const Args& args, const InjectFn&) {
  if (args.size() != 1) return std::nullopt;
  return Lines{"ok " + std::to_string(model.LogSize())};
}

Answer Clear(ControllerModel& model, const Args& args, const InjectFn&) {
  if (args.size() != 1) return std::nullopt;
  model.ClearLog();
  return Lines{"ok"};
}

Answer ResetCommand(ControllerModel& model, const Args& args, const InjectFn&) {
  if (args.size() != 1) return std::nullopt;
  model.Reset();
  return Lines{"ok"};
}

// Both bounds are inclusive. *out is written as soon as the text parses, even if the range test
// then fails, so its value counts only when the result is true.
bool ParseNumberIn(const std::string& s, long long low, long long high, long long* out) {
  return ParseNumber(s, out) && *out >= low && *out <= high;
}

Answer Param(ControllerModel& model, const Args& args, const InjectFn&) {
  const size_t n = args.size();
  if (n != 3 && n != 4) return std::nullopt;
  uint8_t addr = 0;
  long long num = 0;
  if (!ParseAddress(args[1], &addr)) return Lines{"err bad address"};
  if (!ParseNumberIn(args[2], 0, 65535, &num)) return Lines{"err bad number"};
  if (n == 3) {
    // Reads through find, so asking for a parameter that was never set answers 0 and adds no
    // entry. The model's own parameter read treats a missing entry the same way.
    const AxisState a = model.Axis(addr);
    auto it = a.parameters.find(static_cast<uint16_t>(num));
    return Lines{"ok " + std::to_string(it == a.parameters.end() ? 0 : it->second)};
  }
  uint16_t v = 0;
  if (!ParseWord(args[3], &v)) return Lines{"err bad value"};
  model.SetParameter(addr, static_cast<uint16_t>(num), v);
  return Lines{"ok"};
}

Answer Register(ControllerModel& model, const Args& args, const InjectFn&) {
  if (args.size() != 4) return std::nullopt;
  uint8_t addr = 0;
  long long num = 0;
  uint16_t v = 0;
  if (!ParseAddress(args[1], &addr)) return Lines{"err bad address"};
  if (!ParseNumberIn(args[2], 0, 65535, &num)) return Lines{"err bad number"};
  if (!ParseWord(args[3], &v)) return Lines{"err bad value"};
  model.SetRegister(addr, static_cast<uint16_t>(num), v);
  return Lines{"ok"};
}

Answer Inputs(ControllerModel& model, const Args& args, const InjectFn&) {
  if (args.size() != 3) return std::nullopt;
  uint8_t addr = 0;
  uint16_t v = 0;
  if (!ParseAddress(args[1], &addr)) return Lines{"err bad address"};
  if (!ParseWord(args[2], &v)) return Lines{"err bad value"};
  model.SetInputs(addr, v);
  return Lines{"ok"};
}

Answer Motion(ControllerModel& model, const Args& args, const InjectFn&) {
  const size_t n = args.size();
  if (n != 2 && n != 3) return std::nullopt;
  // A missing MS is passed on as 0 instead of keeping the earlier time, unlike the gap in Split.
  // AdvanceMotion ignores a limit of 0 while the other is set; with both 0 a move ends as soon as
  // it starts.
  long long polls = 0, ms = 0;
  if (!ParseNumberIn(args[1], 0, UINT32_MAX, &polls)) return Lines{"err bad poll count"};
  if (n == 3 && !ParseNumberIn(args[2], 0, UINT32_MAX, &ms)) return Lines{"err bad time"};
  model.SetMoveDuration(static_cast<uint32_t>(polls), static_cast<uint32_t>(ms));
  return Lines{"ok"};
}

Answer Position(ControllerModel& model, const Args& args, const InjectFn&) {
  if (args.size() != 2) return std::nullopt;
  uint8_t addr = 0;
  if (!ParseAddress(args[1], &addr)) return Lines{"err bad address"};
  return Lines{"ok " + std::to_string(model.Axis(addr).position)};
}

Answer Path(ControllerModel& model, const Args& args, const InjectFn&) {
  const size_t n = args.size();
  // Tested before the three-word form; any other two-word line is answered as unknown.
  if (n == 2 && args[1] == "clear") {
    model.ClearStops();
    return Lines{"ok"};
  }
  if (n != 3) return std::nullopt;
  uint8_t x = 0, y = 0;
  if (!ParseAddress(args[1], &x)) return Lines{"err bad address"};
  if (!ParseAddress(args[2], &y)) return Lines{"err bad address"};
  Lines out;
  const auto points = model.VisitedPoints(x, y);
  for (const auto& p : points) out.push_back(std::to_string(p.first) + " " + std::to_string(p.second));
  out.push_back("ok " + std::to_string(points.size()));
  return out;
}

// ADDR LONGWORD, stored by set into the axis's state.
Answer SetLongWord(ControllerModel& model, const Args& args, void (*set)(AxisState&, uint32_t)) {
  // set is a plain function pointer, so callers can pass only lambdas without captures. It runs
  // inside Modify, after both arguments have been accepted.
  if (args.size() != 3) return std::nullopt;
  uint8_t addr = 0;
  uint32_t v = 0;
  if (!ParseAddress(args[1], &addr)) return Lines{"err bad address"};
  if (!ParseLongWord(args[2], &v)) return Lines{"err bad value"};
  model.Modify(addr, [&](AxisState& a) { set(a, v); });
  return Lines{"ok"};
}

Answer Version(ControllerModel& model, const Args& args, const InjectFn&) {
  return SetLongWord(model, args, [](AxisState& a, uint32_t v) { a.softwareVersion = v; });
}

Answer DateTime(ControllerModel& model, const Args& args, const InjectFn&) {
  // The field is signed, so the 32 bits are cast on the way in; the parameter read casts them back
  // to unsigned before splitting them into halves.
  return SetLongWord(model, args, [](AxisState& a, uint32_t v) { a.softwareDateTime = static_cast<int32_t>(v); });
}

Answer Opto(ControllerModel& model, const Args& args, const InjectFn&) {
  const size_t n = args.size();
  if (n != 2 && n != 4) return std::nullopt;
  uint8_t addr = 0;
  if (!ParseAddress(args[1], &addr)) return Lines{"err bad address"};
  if (n == 2) {
    const AxisState a = model.Axis(addr);
    return Lines{"ok " + std::to_string(a.optoOutputs) + " " + std::to_string(a.optoInputs)};
  }
  uint16_t out = 0, inputs = 0;
  // Both words are parsed before Modify runs, so a bad second word does not leave the first one
  // stored. Three words, an output without an input, match no form.
  if (!ParseWord(args[2], &out) || !ParseWord(args[3], &inputs)) return Lines{"err bad value"};
  model.Modify(addr, [&](AxisState& a) {
    a.optoOutputs = out;
    a.optoInputs = inputs;
  });
  return Lines{"ok"};
}

Answer Analog(ControllerModel& model, const Args& args, const InjectFn&) {
  if (args.size() != 4) return std::nullopt;
  uint8_t addr = 0;
  long long channel = 0;
  uint16_t v = 0;
  if (!ParseAddress(args[1], &addr)) return Lines{"err bad address"};
  if (!ParseNumberIn(args[2], 1, 6, &channel)) return Lines{"err bad channel"};
  if (!ParseWord(args[3], &v)) return Lines{"err bad value"};
  // The channel number is the index itself, with no 1 subtracted, so element 0 cannot be set from
  // here. The analog read handler indexes the same way, and the array needs at least 7 elements.
  model.Modify(addr, [&](AxisState& a) { a.analog[static_cast<size_t>(channel)] = v; });
  return Lines{"ok"};
}

Answer Faults(ControllerModel& model, const Args& args, const InjectFn&) {
  const size_t n = args.size();
  if (n != 2 && n != 3) return std::nullopt;
  uint8_t addr = 0;
  if (!ParseAddress(args[1], &addr)) return Lines{"err bad address"};
  if (n == 2) return Lines{"ok " + std::to_string(model.Axis(addr).faults)};
  uint32_t v = 0;
  // Set as one 32-bit value, but the error word command answers with the low half first:
  // 0x00010002 is sent as 2, then 1.
  if (!ParseLongWord(args[2], &v)) return Lines{"err bad value"};
  model.Modify(addr, [&](AxisState& a) { a.faults = v; });
  return Lines{"ok"};
}

Answer Sample(ControllerModel& model, const Args& args, const InjectFn&) {
  const size_t n = args.size();
  if (n != 4 && n != 5) return std::nullopt;
  uint8_t addr = 0;
  long long channel = 0, index = 0;
  if (!ParseAddress(args[1], &addr)) return Lines{"err bad address"};
  if (!ParseNumberIn(args[2], 0, 2, &channel)) return Lines{"err bad channel"};
  if (!ParseNumberIn(args[3], 0, static_cast<long long>(kDataLogSamples) - 1, &index)) return Lines{"err bad index"};
  const size_t c = static_cast<size_t>(channel), i = static_cast<size_t>(index);
  if (n == 4) {
    const AxisState a = model.Axis(addr);
    // A channel's vector may be shorter than the full log, so an index past its end reads as 0, as
    // it does in the data log handlers.
    return Lines{"ok " + std::to_string(i < a.samples[c].size() ? a.samples[c][i] : 0)};
  }
  uint16_t v = 0;
  if (!ParseWord(args[4], &v)) return Lines{"err bad value"};
  model.Modify(addr, [&](AxisState& a) {
    // Growing to the full length first makes every index accepted above valid; samples not yet
    // written become 0. A later data log trigger overwrites the whole channel, including values
    // set here.
    if (a.samples[c].size() < kDataLogSamples) a.samples[c].resize(kDataLogSamples);
    a.samples[c][i] = v;
  });
  return Lines{"ok"};
}

struct Command {
  const char* name;
  Answer (*handler)(ControllerModel&, const Args&, const InjectFn&);
  // Answered when the line's length or sub-form fits no form of the command;
  // null means such a line is answered as an unknown command.
  const char* usage;
};

// Searched from the top by exact, case-sensitive name, and the first match ends the search, so
// each name must appear once. A new command needs its handler above and an entry here.
constexpr Command kCommands[] = {
    {"ping", Ping, nullptr},
    {"rate", Rate, nullptr},
    {"fault", FaultCommand, nullptr},
    {"reply", ReplyCommand, "err usage: reply CMD MSG P1 P2 [ADDR]"},
    {"inject", Inject, nullptr},
    {"split", Split, nullptr},
    {"latency", Latency, nullptr},
    {"log", LogCommand, nullptr},
    {"count", Count, nullptr},
    {"clear", Clear, nullptr},
    {"reset", ResetCommand, nullptr},
    {"param", Param, nullptr},
    {"register", Register, nullptr},
    {"inputs", Inputs, nullptr},
    {"motion", Motion, nullptr},
    {"position", Position, nullptr},
    {"path", Path, nullptr},
    {"version", Version, nullptr},
    {"datetime", DateTime, nullptr},
    {"opto", Opto, nullptr},
    {"analog", Analog, nullptr},
    {"faults", Faults, nullptr},
    {"sample", Sample, nullptr},
};

}  // namespace

std::vector<std::string> RunControlCommand(ControllerModel& model, const std::string& line, const InjectFn& inject) {
  std::istringstream in(line);
  Args args;
  // Extraction skips runs of white space, so no word is ever empty, and a blank line yields no
  // words at all.
  for (std::string a; in >> a;) args.push_back(a);
  if (args.empty()) return {"err empty command"};
  for (const Command& c : kCommands) {
    if (args[0] != c.name) continue;
    // An engaged answer is final even when it is an "err" line; only nullopt falls through to the
    // usage text. The move hands the lines over without copying them, which matters for a long
    // log.
    if (Answer answer = c.handler(model, args, inject)) return *std::move(answer);
    return {c.usage ? c.usage : "err unknown command"};
  }
  return {"err unknown command"};
}

}  // namespace bmc::sim
