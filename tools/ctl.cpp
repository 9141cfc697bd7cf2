/*
 * Turns what is typed on the command line into checked values, and failed library calls into
 * messages. The validators parse a whole word, test it against the device's limits and answer with
 * an empty string for a good value, else with a sentence for the user. Nothing is converted for
 * the caller: a validator leaves the word as typed. Check throws where a call failed, and
 * RunParsed lets such exceptions pass to its caller after putting a command through its checks,
 * the opening of the line and its run, in that order.
 */
#include "ctl.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdio>
#include <cstring>
#include <limits>

#include <sstream>

#include "ctl_line.h"
#include "protocol/protocol.h"

namespace brenikctl {

// The numeric code stands in only when the library left no description. With no description and a
// port reason of "no reply", a call named "axis 3 Done" that returned 0x80004005 gives "axis 3
// Done failed: 0x80004005: no reply". The reason also travels alone in the exception, so a caller
// need not search the message for it.
void Check(HRESULT hr, const std::string& what) {
  if (SUCCEEDED(hr)) return;
  const std::string text = bmc::TakeErrorDescription().value_or("");
  const std::string why = bmc::TakePortFailure();
  char code[16];
  std::snprintf(code, sizeof code, "0x%08X", static_cast<unsigned>(hr));
  throw LineFailure(what + " failed: " + (text.empty() ? code : text) + (why.empty() ? "" : ": " + why), why);
}

// Throws through Check when the lookup itself fails, so an empty result means no texts rather than
// no answer. The library's single string is split at newlines and blank lines are dropped.
std::vector<std::string> FaultTexts(TolvaController* c, LONG word) {
  bmc::Bstr text;
  Check(c->get_ErrorDescription(static_cast<ULONG>(word), text.put()), "ErrorDescription");
  std::vector<std::string> lines;
  std::istringstream texts(text.text().value_or(""));
  for (std::string l; std::getline(texts, l);)
    if (!l.empty()) lines.push_back(l);
  return lines;
}

void PrintError(const std::string& text) {
  std::fflush(stdout);
  std::fprintf(stderr, "brenikctl: %s\n", text.c_str());
  std::fflush(stderr);
}

int ParseFailed(CLI::App& app, const CLI::ParseError& e) {
  std::fflush(stdout);
  if (e.get_exit_code() == 0) return app.exit(e);
  // The words left over are collected from the subcommands too, since a misplaced option is
  // usually swallowed at that level.
  const std::vector<std::string> extra = app.remaining(true);
  const std::string hint = MisplacedOptionHint(extra);
  if (!hint.empty()) {
    PrintError(hint);
  } else if (!extra.empty() && dynamic_cast<const CLI::RequiredError*>(&e)) {
    PrintError("unknown command or argument '" + extra.front() + "'\nRun with --help for more information.");
  } else {
    // CLI11 prints its own message here; its exit code is dropped, so that a parse error gives 2
    // whatever its kind.
    app.exit(e);
  }
  return 2;
}

// Looks at the words in order and answers for the first that names a program option.
// "--timeout=50" is split at the sign for the lookup but quoted back whole; "--timeout" followed
// by "50" is quoted as "--timeout 50", and as "--timeout VALUE" when it is the last word. The two
// flags tested by name take no value, so the next word is not joined to them.
std::string MisplacedOptionHint(const std::vector<std::string>& words) {
  for (size_t i = 0; i < words.size(); ++i) {
    const size_t eq = words[i].find('=');
    const std::string name = words[i].substr(0, eq);
    if (!LineOptions::Names().count(name)) continue;
    // CLI11 reports it as a stray word of the command; the user meant the
    // program's own option, which only counts before the command.
    std::string given = name;
    if (eq != std::string::npos)
      given = words[i];
    else if (name != "--sim" && name != "--wire-timing")
      given += " " + (i + 1 < words.size() ? words[i + 1] : std::string("VALUE"));
    return name + " is an option of brenikctl itself and goes before the command, as in: brenikctl " + given +
           " COMMAND ...";
  }
  return "";
}

namespace {

std::string Range(int64_t lo, int64_t hi) { return "from " + std::to_string(lo) + " to " + std::to_string(hi); }

// The whole word as a number, or nothing; out of range sets *tooLarge.
template <typename T>
std::optional<T> Parse(const std::string& s, bool* tooLarge) {
  T v{};
  const char* end = s.data() + s.size();
  // from_chars skips no blanks and takes no leading plus, and p short of end means trailing
  // characters: "12abc" gives nothing. A number too big for T still moves p past its digits, which
  // tells "99999999999999999999" from a word that is no number.
  const auto [p, ec] = std::from_chars(s.data(), end, v);
  *tooLarge = ec == std::errc::result_out_of_range && p == end;
  if (ec != std::errc() || p != end) return std::nullopt;
  return v;
}

std::string RateList(bool searchAllowed) {
  std::string list = searchAllowed ? "0 (search)" : "";
  for (int32_t r : bmc::protocol::kLineRates) list += (list.empty() ? "" : ", ") + std::to_string(r);
  return list;
}

// The axis's scale factors: the device takes a limit as its value times the
// factor, truncated to a 32-bit integer.
float LimitFactor(LimitKind kind) {
  switch (kind) {
    case LimitKind::Velocity: return bmc::protocol::VelocityFactor();
    case LimitKind::Acceleration: return bmc::protocol::AccelerationFactor();
    case LimitKind::Jerk: return bmc::protocol::JerkFactor();
  }
  return 1;
}

// Widened to double first: the product of two single-precision numbers fits a double exactly, so
// rounding cannot lift a value just under a whole step onto it before the truncation.
double RawOf(float value, float factor) { return std::trunc(static_cast<double>(value) * factor); }

// With a factor of 0.5, 1 truncates to 0 and is not carried, while 2 gives 1 and is. Zero is let
// through as a value in its own right.
bool Carried(float value, float factor) {
  const double raw = RawOf(value, factor);
  return value == 0 || (raw >= 1 && raw <= std::numeric_limits<int32_t>::max());
}

std::string Shown(double v) {
  char buf[48];
  // Large whole numbers are written out in full, because %.10g would turn 12345678901 into
  // 1.23456789e+10.
  std::snprintf(buf, sizeof buf, v >= 1e6 && v == std::floor(v) ? "%.0f" : "%.10g", v);
  return buf;
}

// The range a limit can have, in words a user can type back: the smallest
// step rounded up to four digits, the largest value rounded down.
struct LimitRange {
  std::string lo, hi;
};
// Needs a positive factor. Both ends are tested with Carried, the same rule MotionLimit applies,
// so that the range quoted in a message is accepted when typed back.
LimitRange RangeOf(float factor) {
  // The division is rounded to a float and may land just under one step, hence the walk upwards
  // one float at a time.
  float lo = static_cast<float>(1.0 / factor);
  while (!Carried(lo, factor)) lo = std::nextafter(lo, HUGE_VALF);
  // The scale is the unit of the fourth significant digit: for lo = 0.0123456 it is 0.00001, and
  // rounding up gives 0.01235.
  const double scale = std::pow(10.0, std::floor(std::log10(lo)) - 3);
  double loShown = std::ceil(lo / scale) * scale;
  while (!Carried(static_cast<float>(loShown), factor)) loShown += scale;
  // Rounding to float can also land above the 32-bit limit; the walk towards zero brings it back
  // before the fraction is cut off.
  float hi = static_cast<float>(std::numeric_limits<int32_t>::max() / static_cast<double>(factor));
  while (!Carried(hi, factor)) hi = std::nextafter(hi, 0.0f);
  return {Shown(loShown), Shown(std::floor(hi))};
}

}  // namespace

CLI::Validator Whole(int64_t lo, int64_t hi, const std::string& what) {
  return CLI::Validator(
      [=](std::string& s) -> std::string {
        bool tooLarge = false;
        const std::optional<int64_t> v = Parse<int64_t>(s, &tooLarge);
        // A number too long even for 64 bits skips this message and is reported below as out of
        // range.
        if (!v && !tooLarge) return "'" + s + "' is not a whole number; give " + what + " " + Range(lo, hi);
        if (!v || *v < lo || *v > hi) return s + " is out of range; give " + what + " " + Range(lo, hi);
        return "";
      },
      // The full 32-bit range goes without saying in the help.
      lo == INT32_MIN && hi == INT32_MAX ? std::string() : std::to_string(lo) + ".." + std::to_string(hi));
}

CLI::Validator Rate(bool searchAllowed) {
  return CLI::Validator(
      [searchAllowed](std::string& s) -> std::string {
        bool tooLarge = false;
        // Read as 64 bits and compared unnarrowed, so a huge number cannot wrap round to a listed
        // rate.
        const std::optional<int64_t> r = Parse<int64_t>(s, &tooLarge);
        if (!r && !tooLarge) return "'" + s + "' is not a number; the rates are " + RateList(searchAllowed);
        if (r && ((searchAllowed && *r == 0) ||
                  std::find(std::begin(bmc::protocol::kLineRates), std::end(bmc::protocol::kLineRates), *r) !=
                      std::end(bmc::protocol::kLineRates)))
          return "";
        return s + " is not a rate the controller can have; the rates are " + RateList(searchAllowed);
      },
      "RATE");
}

CLI::Validator Direction() {
  return CLI::Validator(
      [](std::string& s) -> std::string {
        if (s == "1" || s == "-1") return "";
        return "'" + s + "' is not a direction; give 1 (positive) or -1 (negative)";
      },
      "1|-1");
}

CLI::Validator OnOff() {
  return CLI::Validator(
      [](std::string& s) -> std::string {
        for (const char* word : {"on", "off", "true", "false", "yes", "no", "1", "0"})
          if (s == word) return "";
        return "'" + s + "' is neither on nor off; give on or off (true or false, 1 or 0)";
      },
      "on|off");
}

CLI::Validator MotionLimit(LimitKind kind) {
  const float factor = LimitFactor(kind);
  const LimitRange range = RangeOf(factor);
  const std::string give = "give 0, or a number from " + range.lo + " to " + range.hi;
  return CLI::Validator(
      [=](std::string& s) -> std::string {
        bool tooLarge = false;
        const std::optional<double> d = Parse<double>(s, &tooLarge);
        if (!d || !std::isfinite(*d)) return "'" + s + "' is not a finite number; " + give;
        const float v = static_cast<float>(*d);
        // The sign is tested on the double, since a tiny negative such as -1e-60 becomes zero as a
        // float. A value too large for a float shows up as infinity.
        if (*d < 0 || !std::isfinite(v)) return s + " is out of range; " + give;
        if (RawOf(v, factor) < 1 && v != 0)
          return s + " is below the device's smallest step (it would send 0); " + give;
        // Values under one step have been turned away above, so Carried can fail here only at the
        // upper end.
        if (!Carried(v, factor)) return s + " is beyond what the device holds (it would wrap); " + give;
        return "";
      },
      "0.." + range.hi);
}

CLI::Validator JogVelocity() {
  // 32767999 divided by 1000 truncates to 32767, the largest signed 16-bit value; 32768000 would
  // give 32768 and wrap.
  constexpr int64_t kFastest = 32767999;
  return CLI::Validator(
      [](std::string& s) -> std::string {
        std::string word = s;
        const std::string whole = Whole(-kFastest, kFastest, "a velocity")(word);
        if (!whole.empty()) return whole;
        // Cannot throw: Whole has already accepted the same text as a number in range.
        const int64_t v = std::stoll(s);
        if (v != 0 && v > -1000 && v < 1000)
          return s +
                 " is below the device's smallest step of 1000 (it would send 0); give 0, or a velocity from 1000 to " +
                 std::to_string(kFastest) + " either way";
        return "";
      },
      "");
}

CLI::Validator LimitSwitch() {
  return CLI::Validator(
      [](std::string& s) -> std::string {
        if (s == "off") return "";
        const size_t colon = s.find(':');
        // The order matters: the length is checked before the character after the colon is read,
        // and the digits before stoul. At most five digits stand before the colon, so stoul cannot
        // overflow. "12:1" passes with the colon at 2 and a length of 4; "12:" fails on length,
        // "0:1" and "70000:1" on range.
        if (colon == std::string::npos || colon == 0 || colon > 5 || s.size() != colon + 2 ||
            s.find_first_not_of("0123456789") != colon || (s[colon + 1] != '0' && s[colon + 1] != '1') ||
            std::stoul(s.substr(0, colon)) < 1 || std::stoul(s.substr(0, colon)) > 65535)
          return "expected off or INPUT:SENSE (INPUT from 1 to 65535, SENSE 0 or 1), got " + s;
        return "";
      },
      "");
}

CLI::Validator DataLogSamples() { return Whole(1, 1001, "a number of samples"); }
CLI::Validator DataLogTime() { return Whole(0, 65535, "a sample time"); }
// The controller records any other value as signal 0: refused rather than
// recorded as something not asked for.
CLI::Validator DataLogSignal() { return Whole(0, 8, "a signal"); }

// ---- help -------------------------------------------------------------------

namespace {

// Changes two pieces of CLI11's help, the usage line and the option column, and inherits the rest.
class Formatter : public CLI::Formatter {
 public:
  Formatter() { column_width(34); }

  // The chain of commands with the positionals each one takes, so that a
  // usage line can be typed as shown.
  std::string make_usage(const CLI::App* app, std::string) const override {
    std::vector<const CLI::App*> chain;
    for (const CLI::App* a = app; a; a = a->get_parent()) chain.insert(chain.begin(), a);
    std::string name;
    for (const CLI::App* a : chain) {
      name += (name.empty() ? "" : " ") + a->get_name();
      // The app's own positionals are added by the base class below, so adding them here would
      // print them twice.
      if (a == app || a == chain.front()) continue;
      for (const CLI::Option* o : a->get_options([](const CLI::Option* opt) { return opt->get_positional(); }))
        name += " " + make_option_usage(o);
    }
    std::string usage = CLI::Formatter::make_usage(app, name);
    // Steps a command reads itself are listed as disabled subcommands,
    // which CLI11 leaves out of the usage line.
    if (!app->get_subcommands([](const CLI::App* sub) { return sub->get_disabled(); }).empty() && !usage.empty() &&
        usage.back() == '\n')
      usage.insert(usage.size() - 1, " SUBCOMMAND...");
    return usage;
  }
  // The exclusions are said in the descriptions; the option column stays
  // the names and the value's form.
  std::string make_option_opts(const CLI::Option* opt) const override {
    std::string out;
    if (!opt->get_option_text().empty()) return " " + opt->get_option_text();
    // A type size of 0 marks a flag, which takes no value and leaves the column empty.
    if (opt->get_type_size() != 0) {
      if (!opt->get_type_name().empty()) out += " " + get_label(opt->get_type_name());
      if (opt->get_expected_max() == CLI::detail::expected_max_vector_size)
        out += " ...";
      else if (opt->get_expected_min() > 1)
        out += " x " + std::to_string(opt->get_expected());
      if (opt->get_required()) out += " " + get_label("REQUIRED");
    }
    return out;
  }
};

}  // namespace

std::shared_ptr<CLI::Formatter> HelpFormatter() { return std::make_shared<Formatter>(); }

// Require and Validate come before Open, so a command that cannot run or has bad arguments leaves
// the line untouched. The first parsed command ends the search.
bool RunParsed(std::vector<std::unique_ptr<Command>>& commands, const Where& where, Line& line) {
  for (auto& command : commands) {
    if (!command->Parsed()) continue;
    command->Require();
    command->Validate();
    line.Open(where, command->Searches());
    // Holds references only, so a command must not keep the context beyond Run.
    Context context{where, line};
    command->Run(context);
    return true;
  }
  return false;
}

}  // namespace brenikctl
