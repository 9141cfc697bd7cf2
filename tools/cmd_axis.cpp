// axis N STEP...: one axis, through the steps given in order.
#include <cstdio>
#include <optional>

#include "ctl.h"
#include "ctl_line.h"
#include "ctl_motion.h"

namespace brenikctl {
namespace {

class Axis : public Command {
 public:
  void Add(CLI::App& app) override {
    app_ = app.add_subcommand("axis", "one axis: enable, move, jog, stop, limits, read (several may follow)");
    app_->add_option("N", number_, "the axis (its bus address and number, 0 to 254)")
        ->required()
        ->check(Whole(0, 254, "an axis number"));
    app_->require_subcommand(1, 0);
    app_->add_subcommand("enable", "switch the drive on");
    app_->add_subcommand("disable", "switch the drive off");
    CLI::App* move = app_->add_subcommand("move", "move to POS (or by POS with --relative) and wait until done");
    move->add_option("POS", move_.position, "target position, in the axis's units")
        ->required()
        ->check(Whole(INT32_MIN, INT32_MAX, "a position"));
    move->add_flag("--relative", move_.relative, "move by POS from where the axis is");
    move->add_flag("--no-wait", move_.noWait, "start the move and return");
    move->add_option("--wait-ms", move_.waitMs, "how long to wait for done, then stop the axis (default 30000)")
        ->check(Whole(0, 3600000, "a time in ms"));
    CLI::App* jog = app_->add_subcommand("jog", "run at VEL until stopped");
    jog->add_option("VEL", jog_, "velocity, signed (the device takes it in thousands, up to 32767999)")
        ->required()
        ->check(JogVelocity());
    app_->add_subcommand("stop", "stop the axis");
    CLI::App* limits =
        app_->add_subcommand("limits", "show (and with options set) the motion limits; set the limit switches");
    limits->add_option("--velocity", velocity_, "maximum velocity")->check(MotionLimit(LimitKind::Velocity));
    limits->add_option("--acceleration", acceleration_, "maximum acceleration")
        ->check(MotionLimit(LimitKind::Acceleration));
    limits->add_option("--jerk", jerk_, "maximum jerk")->check(MotionLimit(LimitKind::Jerk));
    limits->add_option("--negative-switch", negativeSwitch_, "off, or INPUT:SENSE of the negative limit switch")
        ->check(LimitSwitch());
    limits->add_option("--positive-switch", positiveSwitch_, "off, or INPUT:SENSE of the positive limit switch")
        ->check(LimitSwitch());
    app_->add_subcommand("read", "position, flags, inputs, velocity and current");
  }
  bool Parsed() const override { return app_->parsed(); }

  void Run(Context& context) override {
    bmc::Ref<TolAxis> ax = context.line.MakeAxis(number_);
    const std::string name = "axis " + std::to_string(number_);
    for (CLI::App* sub : app_->get_subcommands()) {
      const std::string step = sub->get_name();
      if (step == "enable" || step == "disable") {
        Check(ax->put_Enable(step == "enable" ? 1 : 0), name + " " + step);
        std::printf("%s %sd\n", name.c_str(), step.c_str());
      } else if (step == "move") {
        Move(ax, name, context.where.pollMs);
      } else if (step == "jog") {
        Motions::Started(ax, name);
        Check(ax->Jog(jog_), name + " Jog");
        std::printf("%s jogging at %d\n", name.c_str(), jog_);
      } else if (step == "stop") {
        Check(ax->Stop(), name + " Stop");
        std::printf("%s stopped\n", name.c_str());
      } else if (step == "limits") {
        Limits(ax, name);
      } else if (step == "read") {
        Read(ax, name);
      }
    }
  }

 private:
  void Move(bmc::Ref<TolAxis>& ax, const std::string& name, int32_t pollMs) {
    Check(move_.relative ? ax->MoveRelative(move_.position, 0) : ax->MoveAbsolute(move_.position, 0),
          name + (move_.relative ? " MoveRelative" : " MoveAbsolute"));
    Check(ax->EnableDone(1), name + " EnableDone");
    Motions::Started(ax, name);
    Check(ax->Go(1), name + " Go");
    if (move_.noWait) {
      std::printf("%s moving\n", name.c_str());
      return;
    }
    Motions::WaitDone(ax.get(), name, move_.waitMs, pollMs);
    LONG at = 0;
    Check(ax->get_EncoderPosition(&at), name + " EncoderPosition");
    std::printf("%s at %ld\n", name.c_str(), static_cast<long>(at));
  }

  static void ApplySwitch(bmc::Ref<TolAxis>& ax, const std::string& name, bool positive, const std::string& s) {
    const LONG on = s == "off" ? 0 : 1;
    const ULONG input = on ? static_cast<ULONG>(std::stoul(s.substr(0, s.find(':')))) : 0;
    const LONG sense = on ? s.back() - '0' : 0;
    Check(positive ? ax->PositiveLimitEnable(on, input, sense) : ax->NegativeLimitEnable(on, input, sense),
          name + (positive ? " PositiveLimitEnable" : " NegativeLimitEnable"));
    std::printf("%s %s limit switch %s\n", name.c_str(), positive ? "positive" : "negative",
                on ? ("on input " + s.substr(0, s.find(':')) + ", sense " + s.substr(s.size() - 1)).c_str() : "off");
  }

  void Limits(bmc::Ref<TolAxis>& ax, const std::string& name) {
    if (velocity_) Check(ax->put_MaxVelocity(*velocity_), name + " MaxVelocity");
    if (acceleration_) Check(ax->put_MaxAcceleration(*acceleration_), name + " MaxAcceleration");
    if (jerk_) Check(ax->put_MaxJerk(*jerk_), name + " MaxJerk");
    if (!negativeSwitch_.empty()) ApplySwitch(ax, name, false, negativeSwitch_);
    if (!positiveSwitch_.empty()) ApplySwitch(ax, name, true, positiveSwitch_);
    FLOAT v = 0, a = 0, j = 0;
    Check(ax->get_MaxVelocity(&v), name + " MaxVelocity");
    Check(ax->get_MaxAcceleration(&a), name + " MaxAcceleration");
    Check(ax->get_MaxJerk(&j), name + " MaxJerk");
    std::printf("%s limits: velocity %g  acceleration %g  jerk %g\n", name.c_str(), v, a, j);
  }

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
  struct {
    int32_t position = 0;
    bool relative = false;
    bool noWait = false;
    int32_t waitMs = 30000;
  } move_;
  int32_t jog_ = 0;
  std::optional<float> velocity_, acceleration_, jerk_;
  std::string negativeSwitch_, positiveSwitch_;
};

}  // namespace

std::unique_ptr<Command> MakeAxisCommand() { return std::make_unique<Axis>(); }

}  // namespace brenikctl
