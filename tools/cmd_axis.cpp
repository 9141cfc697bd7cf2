// axis N STEP...: one axis, through the steps given in order, repeats
// included.
#include <cstdio>
#include <optional>

#include "ctl.h"
#include "ctl_line.h"
#include "ctl_motion.h"

namespace brenikctl {
namespace {

// One step of the axis command, with the values of its own options.
struct Step {
  // The name as it stands in kSteps; Axis::Run picks its branch by comparing this text.
  std::string name;
  struct {
    int32_t position = 0;
    bool relative = false;
    bool noWait = false;
    // Handed to Motions::WaitDone unless noWait is set. The 30000 ms are 30 seconds, and the help
    // text of --wait-ms repeats the figure, so the two change together.
    int32_t waitMs = 30000;
  } move;
  int32_t jog = 0;
  // Unset means the option was not given and the device keeps its limit; a plain 0 could not be
  // told from a limit of 0.
  std::optional<float> velocity, acceleration, jerk;
  // Empty when not given; otherwise off or INPUT:SENSE, the text ApplySwitch takes apart.
  std::string negativeSwitch, positiveSwitch;
};

// One row of kSteps. The options function declares the step's arguments on a parser made for that
// step alone and binds them to fields of the Step passed in, so that Step must stay in place until
// the parse is over. Being a plain function pointer, it takes only lambdas without captures.
struct StepKind {
  const char* name;
  const char* description;
  void (*options)(CLI::App& app, Step& step);
};

void NoOptions(CLI::App&, Step&) {}

// The single list of steps: FindStep looks words up in it, and StepNames and Add take the names
// for messages and help from it. A new step needs a row here and a branch in Axis::Run as well,
// because that chain has no final else and a name without a branch would do nothing.
const StepKind kSteps[] = {
    {"enable", "switch the drive on", NoOptions},
    {"disable", "switch the drive off", NoOptions},
    {"move", "move to POS (or by POS with --relative) and wait until done",
     [](CLI::App& app, Step& step) {
       app.add_option("POS", step.move.position, "target position, in the axis's units")
           ->required()
           ->check(Whole(INT32_MIN, INT32_MAX, "a position"));
       app.add_flag("--relative", step.move.relative, "move by POS from where the axis is");
       app.add_flag("--no-wait", step.move.noWait, "start the move and return");
       app.add_option("--wait-ms", step.move.waitMs, "how long to wait for done, then stop the axis (default 30000)")
           ->check(Whole(0, 3600000, "a time in ms"));
     }},
    {"jog", "run at VEL until stopped",
     [](CLI::App& app, Step& step) {
       app.add_option("VEL", step.jog, "velocity, signed (the device takes it in thousands, up to 32767999)")
           ->required()
           ->check(JogVelocity());
     }},
    {"stop", "stop the axis", NoOptions},
    {"limits", "show (and with options set) the motion limits; set the limit switches",
     [](CLI::App& app, Step& step) {
       app.add_option("--velocity", step.velocity, "maximum velocity")->check(MotionLimit(LimitKind::Velocity));
       app.add_option("--acceleration", step.acceleration, "maximum acceleration")
           ->check(MotionLimit(LimitKind::Acceleration));
       app.add_option("--jerk", step.jerk, "maximum jerk")->check(MotionLimit(LimitKind::Jerk));
       app.add_option("--negative-switch", step.negativeSwitch, "off, or INPUT:SENSE of the negative limit switch")
           ->check(LimitSwitch());
       app.add_option("--positive-switch", step.positiveSwitch, "off, or INPUT:SENSE of the positive limit switch")
           ->check(LimitSwitch());
     }},
    {"read", "position, flags, inputs, velocity and current", NoOptions},
};

// Matches the whole word, case included. A null result is also how ReadSteps tells a step's
// arguments from the start of the next step.
const StepKind* FindStep(const std::string& word) {
  for (const StepKind& kind : kSteps)
    if (word == kind.name) return &kind;
  return nullptr;
}

std::string StepNames() {
  std::string names;
  for (const StepKind& kind : kSteps) names += (names.empty() ? "" : ", ") + std::string(kind.name);
  return names;
}

// A word as the shell takes it back.
std::string Quoted(const std::string& word) {
  // A word made only of these characters goes out bare, so /dev/ttyUSB0 stays as it is. An empty
  // word would vanish on a command line, so it falls through and becomes a pair of quotes.
  if (!word.empty() &&
      word.find_first_not_of("abcdefghijklmnopqrstuvwxyzABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789/._:-+=@,") ==
          std::string::npos)
    return word;
  std::string quoted = "'";
  // The shell has no escape inside single quotes, so a quote in the word closes the quoting,
  // stands escaped, and opens it again: a'b becomes 'a'\''b'.
  for (char c : word) quoted += c == '\'' ? std::string("'\\''") : std::string(1, c);
  return quoted + "'";
}

// Works in two phases. While the command line is parsed, the callback set in Add turns the words
// after N into steps_, with their values checked; Run then carries them out in order. A mistake in
// the last step is thus reported before the first one has touched the axis.
class Axis : public Command {
 public:
  void Add(CLI::App& app) override {
    app_ = app.add_subcommand("axis", "one axis: enable, move, jog, stop, limits, read (several may follow)");
    app_->add_option("N", number_, "the axis (its bus address and number, 0 to 254)")
        ->required()
        ->check(Whole(0, 254, "an axis number"));
    // CLI11 takes a subcommand once and in its own order; the steps are run
    // as given, repeats included, so the command reads them itself. The
    // subcommands stay, disabled, for the help's list.
    app_->prefix_command();
    for (const StepKind& kind : kSteps) app_->add_subcommand(kind.name, kind.description)->disabled();
    // The callback runs inside app.parse in Main, so the CLI errors that ReadSteps throws reach
    // the same handler as those of any other command.
    app_->callback([this] { ReadSteps(); });
  }
  bool Parsed() const override { return app_->parsed(); }

  void Run(Context& context) override {
    bmc::Ref<TolAxis> ax = context.line.MakeAxis(number_);
    const std::string name = "axis " + std::to_string(number_);
    // What the axis was left doing, for the last words.
    const char* left = nullptr;
    try {
      for (const Step& step : steps_) {
        if (step.name == "enable" || step.name == "disable") {
          Check(ax->put_Enable(step.name == "enable" ? 1 : 0), name + " " + step.name);
          std::printf("%s %sd\n", name.c_str(), step.name.c_str());
          if (step.name == "disable") left = nullptr;
        } else if (step.name == "move") {
          // Only a move with --no-wait is still under way when Move returns; a move that was
          // waited for also clears what an earlier jog had left here.
          left = Move(ax, name, step, context.where.pollMs) ? "moving" : nullptr;
        } else if (step.name == "jog") {
          // Recorded before the command is sent, so that the axis is already known to Motions if
          // Jog fails or is interrupted.
          Motions::Started(ax, name);
          Check(ax->Jog(step.jog), name + " Jog");
          std::printf("%s jogging at %d\n", name.c_str(), step.jog);
          // A jog at 0 leaves nothing running, so it must not cause a warning at the end.
          left = step.jog != 0 ? "jogging" : nullptr;
        } else if (step.name == "stop") {
          Check(ax->Stop(), name + " Stop");
          std::printf("%s stopped\n", name.c_str());
          left = nullptr;
        } else if (step.name == "limits") {
          Limits(ax, name, step);
        } else if (step.name == "read") {
          Read(ax, name);
        }
      }
    } catch (const Failure&) {
      // Steps before the failed one may have left the axis running, as with jog 5000 and then a
      // read that fails, and the user hears of it before the error travels on.
      if (!stoppedAll_) StillInMotion(context.where, left);
      throw;
    }
    StillInMotion(context.where, left);
  }

 private:
  void ReadSteps() {
    const std::vector<std::string> words = app_->remaining();
    steps_.clear();
    if (words.empty()) throw CLI::RequiredError("A subcommand");
    for (size_t at = 0; at < words.size();) {
      const StepKind* kind = FindStep(words[at]);
      // Only the first word can fail here: the loop below hands later unknown words to the step
      // before them, and that step's own parser judges them.
      if (!kind) {
        const std::string hint =
            MisplacedOptionHint(std::vector<std::string>(words.begin() + static_cast<long>(at), words.end()));
        throw CLI::ValidationError(hint.empty() ? "unknown command or argument '" + words[at] +
                                                      "'; the steps of axis N are " + StepNames()
                                                : hint);
      }
      // A step's arguments run up to the next word that names a step. In move 1000 move 0 read the
      // steps begin at words 0, 2 and 4, with 1000, 0 and nothing as their arguments. An argument
      // must therefore never be spelled like a step.
      size_t next = at + 1;
      while (next < words.size() && !FindStep(words[next])) ++next;
      const std::vector<std::string> given(words.begin() + static_cast<long>(at) + 1,
                                           words.begin() + static_cast<long>(next));
      steps_.push_back(ReadStep(*kind, given));
      at = next;
    }
  }

  // Uses a parser made anew for each step, which is what lets move occur twice with different
  // values. Parsing fills the local step through the bound references, so it is returned only
  // afterwards.
  Step ReadStep(const StepKind& kind, const std::vector<std::string>& given) const {
    CLI::App parser{kind.description, std::string("brenikctl axis N ") + kind.name};
    parser.formatter(HelpFormatter());
    Step step;
    step.name = kind.name;
    kind.options(parser, step);
    std::vector<std::string> args(given.rbegin(), given.rend());  // CLI11 takes them last first
    try {
      parser.parse(args);
    } catch (const CLI::CallForHelp&) {
      // A step's --help prints the help of that step alone; throwing Success then ends the whole
      // parse, and none of the steps is run.
      std::fputs(parser.help().c_str(), stdout);
      throw CLI::Success();
    } catch (const CLI::ParseError& e) {
      const std::string hint = MisplacedOptionHint(given);
      throw CLI::ValidationError(hint.empty() ? e.what() : hint);
    }
    return step;
  }

  // A motion left running after the program ends is said, with the
  // command that stops it. A simulator ends with the program, and its
  // axes with it.
  void StillInMotion(const Where& where, const char* left) const {
    if (!left || where.sim) return;
    std::string line;
    // Repeats the options that led to this controller, so that the printed command can be used as
    // it is: brenikctl --port COM3 --rate 115200 axis 1 stop. A rate of 0 means none is set and is
    // left out.
    if (!where.port.empty()) line += " --port " + where.port;
    if (!where.device.empty()) line += " --device " + Quoted(where.device);
    if (where.rate != 0) line += " --rate " + std::to_string(where.rate);
    PrintError("axis " + std::to_string(number_) + " is still " + left + "; stop it with: brenikctl" + line + " axis " +
               std::to_string(number_) + " stop");
  }

  // Whether the axis is still on its way when this returns.
  bool Move(bmc::Ref<TolAxis>& ax, const std::string& name, const Step& step, int32_t pollMs) {
    const auto& move = step.move;
    Check(move.relative ? ax->MoveRelative(move.position, 0) : ax->MoveAbsolute(move.position, 0),
          name + (move.relative ? " MoveRelative" : " MoveAbsolute"));
    Check(ax->EnableDone(1), name + " EnableDone");
    // Comes before Go so that the axis is already recorded when it may begin to move; the other
    // way round, a failure or signal in between would find a moving axis that Motions does not
    // know of.
    Motions::Started(ax, name);
    Check(ax->Go(1), name + " Go");
    if (move.noWait) {
      std::printf("%s moving\n", name.c_str());
      return true;
    }
    try {
      Motions::WaitDone(ax.get(), name, move.waitMs, pollMs);
    } catch (const Failure&) {
      // A wait that ran out has sent Stop to every axis started.
      stoppedAll_ = true;
      throw;
    }
    // Read from the encoder after the wait, so the line tells where the axis is and not which
    // target it was given.
    LONG at = 0;
    Check(ax->get_EncoderPosition(&at), name + " EncoderPosition");
    std::printf("%s at %ld\n", name.c_str(), static_cast<long>(at));
    return false;
  }

  // For 3:1 the input is 3 and the sense 1; for off both go out as 0. The text must have passed
  // the LimitSwitch check, because stoul throws without a leading number and the sense is taken
  // from the last character alone, as one digit.
  static void ApplySwitch(bmc::Ref<TolAxis>& ax, const std::string& name, bool positive, const std::string& s) {
    const LONG on = s == "off" ? 0 : 1;
    const ULONG input = on ? static_cast<ULONG>(std::stoul(s.substr(0, s.find(':')))) : 0;
    const LONG sense = on ? s.back() - '0' : 0;
    Check(positive ? ax->PositiveLimitEnable(on, input, sense) : ax->NegativeLimitEnable(on, input, sense),
          name + (positive ? " PositiveLimitEnable" : " NegativeLimitEnable"));
    std::printf("%s %s limit switch %s\n", name.c_str(), positive ? "positive" : "negative",
                on ? ("on input " + s.substr(0, s.find(':')) + ", sense " + s.substr(s.size() - 1)).c_str() : "off");
  }

  // Writes only the limits that were given, then reads all three back, so the printed line holds
  // the device's own values even when nothing was set. The switches are not read back; ApplySwitch
  // reports each one as it sets it.
  static void Limits(bmc::Ref<TolAxis>& ax, const std::string& name, const Step& step) {
    if (step.velocity) Check(ax->put_MaxVelocity(*step.velocity), name + " MaxVelocity");
    if (step.acceleration) Check(ax->put_MaxAcceleration(*step.acceleration), name + " MaxAcceleration");
    if (step.jerk) Check(ax->put_MaxJerk(*step.jerk), name + " MaxJerk");
    if (!step.negativeSwitch.empty()) ApplySwitch(ax, name, false, step.negativeSwitch);
    if (!step.positiveSwitch.empty()) ApplySwitch(ax, name, true, step.positiveSwitch);
    FLOAT v = 0, a = 0, j = 0;
    Check(ax->get_MaxVelocity(&v), name + " MaxVelocity");
    Check(ax->get_MaxAcceleration(&a), name + " MaxAcceleration");
    Check(ax->get_MaxJerk(&j), name + " MaxJerk");
    std::printf("%s limits: velocity %g  acceleration %g  jerk %g\n", name.c_str(), v, a, j);
  }

  // Every value is fetched before the first line is printed, so a failing call leaves no
  // half-finished table. The calls follow one another, so on a moving axis the position and the
  // velocity do not belong to the same instant.
  static void Read(bmc::Ref<TolAxis>& ax, const std::string& name) {
    ULONG enabled = 0, halls = 0;
    LONG setpoint = 0, position = 0, done = 0, nearly = 0, neg = 0, pos = 0, index = 0;
    LONG velAct = 0, velSet = 0, curAct = 0, curSet = 0;
    Check(ax->get_Enable(&enabled), name + " Enable");
    Check(ax->get_PositionSetpoint(&setpoint), name + " PositionSetpoint");
    Check(ax->get_EncoderPosition(&position), name + " EncoderPosition");
    Check(ax->get_Halls(&halls), name + " Halls");
    Check(ax->get_Done(&done), name + " Done");
    Check(ax->get_NearlyDone(&nearly), name + " NearlyDone");
    Check(ax->get_isNegativeLimit(&neg), name + " isNegativeLimit");
    Check(ax->get_isPositiveLimit(&pos), name + " isPositiveLimit");
    Check(ax->get_isIndexPulse(&index), name + " isIndexPulse");
    Check(ax->get_VelocityData(&velAct, &velSet), name + " VelocityData");
    Check(ax->get_CurrentData(&curAct, &curSet), name + " CurrentData");
    std::printf("%s\n", name.c_str());
    std::printf("  enabled            %lu\n", static_cast<unsigned long>(enabled));
    std::printf("  position setpoint  %ld\n", static_cast<long>(setpoint));
    std::printf("  encoder position   %ld\n", static_cast<long>(position));
    std::printf("  halls              %lu\n", static_cast<unsigned long>(halls));
    std::printf("  done               %ld\n", static_cast<long>(done));
    std::printf("  nearly done        %ld\n", static_cast<long>(nearly));
    std::printf("  negative limit     %ld\n", static_cast<long>(neg));
    std::printf("  positive limit     %ld\n", static_cast<long>(pos));
    std::printf("  index pulse        %ld\n", static_cast<long>(index));
    std::printf("  velocity           act %ld  set %ld\n", static_cast<long>(velAct), static_cast<long>(velSet));
    std::printf("  current            act %ld  set %ld\n", static_cast<long>(curAct), static_cast<long>(curSet));
  }

  CLI::App* app_ = nullptr;
  uint32_t number_ = 1;
  std::vector<Step> steps_;
  // Set by Move when its wait fails and read by the handler in Run, which then keeps quiet about
  // axes that have been sent Stop.
  bool stoppedAll_ = false;
};

}  // namespace

std::unique_ptr<Command> MakeAxisCommand() { return std::make_unique<Axis>(); }

}  // namespace brenikctl
