// What every brenikctl command shares: how failures are told apart, how a
// library call is checked, how messages reach the user, how the numbers on
// the command line are read, and the command table the commands plug into.
#pragma once

#include <BrenikMotionCtrl.h>

#include <CLI/CLI.hpp>
#include <cstdint>
#include <memory>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

namespace brenikctl {

// A library call that failed: what was asked, and the library's description.
// Exit code 1.
struct Failure : std::runtime_error {
  explicit Failure(const std::string& what) : std::runtime_error(what) {}
};
// Arguments that parse but cannot be carried out; exit code 2.
struct BadArgument : std::runtime_error {
  explicit BadArgument(const std::string& what) : std::runtime_error(what) {}
};
// The command cannot run in this build or setting; exit code 3.
struct Unavailable : std::runtime_error {
  explicit Unavailable(const std::string& what) : std::runtime_error(what) {}
};

// A failed exchange: the whole message, and the port's reason on its own,
// which tells a dead line from an axis that did not answer.
struct LineFailure : Failure {
  LineFailure(const std::string& what, std::string why) : Failure(what), reason(std::move(why)) {}
  std::string reason;
};

// Throws LineFailure, "<what> failed: <the library's description>: <the
// port's reason>", when hr is a failure; read on the thread that made the
// call.
void Check(HRESULT hr, const std::string& what);

// The texts of a controller's fault word, one a line (none for no fault).
std::vector<std::string> FaultTexts(TolvaController* c, LONG word);

// "brenikctl: " and the text on stderr, after everything written to stdout
// so far, so that piped output keeps its order.
void PrintError(const std::string& text);

// A parse error as the user should read it (an unknown word named as such
// rather than reported as a missing command), after stdout; help goes to
// stdout. The exit code: 0 for help, else 2.
int ParseFailed(CLI::App& app, const CLI::ParseError& e);
// For words a command did not take: when one of them is an option of the
// program itself (--device, --timeout...), what to say instead of "not
// expected"; else "".
std::string MisplacedOptionHint(const std::vector<std::string>& words);

// ---- numbers on the command line --------------------------------------------
// Each check reads the whole word, so that "12abc", "nan" or a value past the
// range is refused with the range in plain words, never converted halfway.

// A whole number from lo to hi; what names it ("an axis number").
CLI::Validator Whole(int64_t lo, int64_t hi, const std::string& what);
// One of the controller's rates, or 0 for a search when searchAllowed.
CLI::Validator Rate(bool searchAllowed);
// 1 or -1.
CLI::Validator Direction();
// on or off, in any of the words a flag can have.
CLI::Validator OnOff();

// A motion limit as the device holds it: a raw 32-bit value, the limit times
// a single-precision factor, truncated. Refused: what is not a finite
// number, below 0, so small that nothing but 0 would reach the device, or so
// large that the raw value would wrap.
enum class LimitKind { Velocity, Acceleration, Jerk };
CLI::Validator MotionLimit(LimitKind kind);
// A velocity for Jog: the drive takes it in thousands in one 16-bit word, so
// what would wrap, or reach the drive as 0, is refused.
CLI::Validator JogVelocity();
// "off", or "INPUT:SENSE" (INPUT from 1 to 65535, SENSE 0 or 1).
CLI::Validator LimitSwitch();
// The data log's settings: samples to read back (the buffer's length),
// the sample time as the controller counts it, and a channel's signal.
CLI::Validator DataLogSamples();
CLI::Validator DataLogTime();
CLI::Validator DataLogSignal();

// These checks are the one set of rules for every value that reaches the
// line, whoever typed it: the console and the other front ends call them
// as `Whole(lo, hi, what)(text)`, an empty result meaning the value is good.

// ---- the command table --------------------------------------------------------

struct Where;
class Line;

// What a command gets to run with.
struct Context {
  const Where& where;
  Line& line;
};

// One command of brenikctl, in a file of its own; brenikctl.cpp lists them.
class Command {
 public:
  virtual ~Command() = default;
  // Adds the command's subcommand, with its options, to app.
  virtual void Add(CLI::App& app) = 0;
  // Whether this command was given on the command line.
  virtual bool Parsed() const = 0;
  // Throws BadArgument for arguments that parse but cannot be carried out,
  // before anything is opened.
  virtual void Validate() const {}
  // Throws Unavailable when this build cannot run the command.
  virtual void Require() const {}
  // Whether the line is opened with a rate search whatever --rate says.
  virtual bool Searches() const { return false; }
  // Runs on the opened line.
  virtual void Run(Context& context) = 0;
};

// A command that opens its own line, or none (demo, trace): it gets the
// options before it as given, and returns the exit code.
class StandaloneCommand {
 public:
  virtual ~StandaloneCommand() = default;
  virtual void Add(CLI::App& app) = 0;
  virtual bool Parsed() const = 0;
  // given: the options before the command, by name, that were on the
  // command line.
  virtual int Run(Where& where, const std::vector<std::string>& given) = 0;
};

// The command table (brenikctl.cpp): the commands that run on a line, as
// `trace` can run them too, and those that open their own.
std::vector<std::unique_ptr<Command>> LineCommands();
std::vector<std::unique_ptr<StandaloneCommand>> StandaloneCommands();
// Runs the one command of commands that was parsed, on a line opened as
// where says; false when none was.
bool RunParsed(std::vector<std::unique_ptr<Command>>& commands, const Where& where, Line& line);

std::unique_ptr<StandaloneCommand> MakeDemoCommand();
std::unique_ptr<StandaloneCommand> MakeTraceCommand();
std::unique_ptr<StandaloneCommand> MakeConsoleCommand();
std::unique_ptr<StandaloneCommand> MakeMembersCommand();
std::unique_ptr<StandaloneCommand> MakePortsCommand();
std::unique_ptr<StandaloneCommand> MakeMqttCommand();

std::unique_ptr<Command> MakeScanCommand();
std::unique_ptr<Command> MakeAxisCommand();
std::unique_ptr<Command> MakeInfoCommand();
std::unique_ptr<Command> MakeLogCommand();
std::unique_ptr<Command> MakeXyCommand();

// The help's layout: usage lines with the positionals of the commands
// above (brenikctl axis N move ...), option names in one column.
std::shared_ptr<CLI::Formatter> HelpFormatter();

}  // namespace brenikctl
