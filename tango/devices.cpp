/*
 * Turns requests from Tango clients into calls on the motion interfaces, and what the devices
 * report into Tango states. A Start reads the properties, tries the hardware and stores its
 * interface pointers near the end, so a null pointer means the device did not start. Exchanges
 * with the hardware take their turn on the one shared Line. Table paths and log captures last
 * longer than a command may, so they run on a thread of their own; it leaves its outcome under a
 * mutex, where Observe picks it up, and ends early when abort_ is set. A table drives its axes
 * through the axis devices, which must have started before it.
 */
#include "devices.h"

#include <charconv>
#include <climits>
#include <cmath>

#include "ctl.h"
#include "path_axis.h"

namespace brenikmotion {

namespace {

Line& L() { return Line::Get(); }

// The shared value checks of every front end, on a value as typed.
void Validate(const std::string& what, const CLI::Validator& check, std::string text) {
  // The text is taken by value because a CLI validator may rewrite the string it is given. An
  // empty answer means the value is accepted.
  const std::string why = check(text);
  if (!why.empty()) Refuse(what, why);
}
// Gives the shortest text that reads back as the same double, so 45.0 becomes "45". A float is
// widened first, which can show: 0.1f comes out as 0.10000000149011612. The buffer is larger than
// any such text, so the error code is not looked at.
std::string Text(double v) {
  char buf[64];
  const auto r = std::to_chars(buf, buf + sizeof buf, v);
  return std::string(buf, r.ptr);
}

std::string Trimmed(std::string s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  return s;
}

template <class T>
T ReadWritten(Tango::WAttribute& a) {
  T v{};
  a.get_write_value(v);
  return v;
}

// A controller of its own that talks to the device at address: the system
// hands out one controller whatever the address, and a controller's frames
// go where its last Axis get pointed them (which also probes the device).
bmc::Ref<TolvaController> MakeController(uint16_t address, const std::string& what) {
  bmc::Ref<TolvaController> c;
  Check(bmc::CreateInstanceByProgID("BrenikMotionCtrl.TolvaController.1", TolvaController::Iid(),
                                    reinterpret_cast<void**>(c.put())),
        what);
  // The system and the address are set before the Axis get below, which is the first call here
  // that reaches the device.
  c->put_System(L().System().get());
  c->put_Address(address);
  // The axis obtained is dropped on return; the call is made for its effect on the controller.
  bmc::Ref<TolAxis> probe;
  L().Call(what, [&] { return c->get_Axis(address, probe.put()); });
  return c;
}

}  // namespace

// ---- BrenikLine ---------------------------------------------------------------

void LineDevice::Start() {
  // A property that is not set leaves the line's default in place, because each default is passed
  // as the fallback.
  LineSettings s = L().Defaults();
  s.port = Property("Port", s.port);
  s.rate = static_cast<int32_t>(NumberProperty("Rate", s.rate, 0, 921600));
  // 0 and 9600 are taken as they are; other rates must pass the check the front ends share. 0 is
  // also what SearchRate writes.
  if (s.rate != 0 && s.rate != 9600) Validate(Origin("Rate"), brenikctl::Rate(true), std::to_string(s.rate));
  s.timeoutMs = static_cast<int32_t>(NumberProperty("Timeout", s.timeoutMs, -1, 600000));
  // The property is a percentage and the setting a fraction: 25 becomes 0.25.
  s.pollShare = NumberProperty("PollBudget", static_cast<long>(s.pollShare * 100), 1, 100) / 100.0;
  L().Open(s);
}

void LineDevice::SearchRate() {
  bmc::Ref<TolNetInterface> net = L().Net();
  L().Call(Origin("SearchRate"), [&] { return net->put_BaudRate(0); });
}

Device::Condition LineDevice::Observe() {
  // While the line is lost, each observation probes it again. Lost() is read afresh afterwards,
  // because the probe may have changed the answer.
  if (!L().Lost().empty()) L().Probe();
  const std::string lost = L().Lost();
  const LineSettings s = L().Settings();
  if (!lost.empty()) return {Tango::FAULT, "The line " + s.port + " is lost: " + lost};
  // The rate is asked of the open line and not taken from the settings, which may hold 0 or a rate
  // from before a search.
  LONG rate = 0;
  if (bmc::Ref<TolNetInterface> net = L().Net()) net->get_BaudRate(&rate);
  return {Tango::ON, "The line " + s.port + " is open at " + std::to_string(rate) + " baud"};
}

// ---- BrenikController -------------------------------------------------------

void ControllerDevice::Start() {
  L().EnsureOpen();
  address_ = static_cast<uint16_t>(NumberProperty("Address", NameNumber(1), 0, 254));
  L().NoteAddress(address_);
  bmc::Ref<TolvaController> c = MakeController(address_, Origin("Address"));
  ULONG serial = 0;
  L().Call(Origin("SerialNumber"), [&] { return c->get_SerialNumber(&serial); });
  // Stored after the serial number was asked for, so an exception on the way leaves Controller()
  // refusing with the reason for the failed start.
  controller_ = c;
  Poll("State", true, static_cast<int>(NumberProperty("StatePollMs", 1000, 0, 3600000)), 1);
}

TolvaController* ControllerDevice::Controller() {
  if (!controller_) Tango::Except::throw_exception("BrenikMotion_NotStarted", StartFailure(), Origin("Controller"));
  return controller_.get();
}

Device::Condition ControllerDevice::Observe() {
  LONG word = 0;
  TolvaController* c = Controller();
  L().Call(Origin("Error"), [&] { return c->get_Error(&word); });
  // The low 16 bits decide: 0x10000 counts as no fault, 0x10008 as one. The whole word still goes
  // to the description.
  if ((word & 0xFFFF) == 0) return {Tango::ON, "No faults"};
  bmc::Bstr text;
  c->get_ErrorDescription(static_cast<ULONG>(word), text.put());
  // If no text came back, the number itself is shown, so the alarm does not appear without a
  // reason.
  return {Tango::ALARM, Trimmed(text.text().value_or("fault word " + std::to_string(word)))};
}

// ---- BrenikAxis ---------------------------------------------------------------

void AxisDevice::Start() {
  L().EnsureOpen();
  address_ = static_cast<uint16_t>(NumberProperty("Address", NameNumber(1), 0, 254));
  // The axis number follows the address unless it is configured separately.
  number_ = static_cast<uint16_t>(NumberProperty("AxisNumber", address_, 0, 255));
  L().NoteAddress(address_);
  bmc::Ref<TolAxis> axis;
  bmc::Ref<TolvaControlSystem> sys = L().System();
  Check(bmc::CreateInstanceByProgID("BrenikMotionCtrl.TolAxis.1", TolAxis::Iid(), reinterpret_cast<void**>(axis.put())),
        Origin("Axis"));
  axis->put_System(sys.get());
  axis->put_Address(address_);
  axis->put_AxisNumber(number_);
  // A drive that does not answer leaves this device FAULT and the others
  // working.
  LONG position = 0;
  L().Call(Origin("Position"), [&] { return axis->get_EncoderPosition(&position); });
  // A controller for the same address, kept beside the axis because Observe reads the fault word
  // and its description through it.
  bmc::Ref<TolvaController> drive = MakeController(address_, Origin("Address"));
  axis_ = axis;
  drive_ = drive;
  // A motion noted before a restart must not show as one of the new start.
  moving_ = false;
  jogging_ = false;
  Poll("Position", false, static_cast<int>(NumberProperty("PositionPollMs", 100, 0, 3600000)), 1);
  Poll("State", true, static_cast<int>(NumberProperty("StatePollMs", 200, 0, 3600000)), 4);
}

TolAxis* AxisDevice::Axis() {
  if (!axis_) Tango::Except::throw_exception("BrenikMotion_NotStarted", StartFailure(), Origin("Axis"));
  return axis_.get();
}

LONG AxisDevice::ReadPosition() {
  LONG v = 0;
  TolAxis* a = Axis();
  L().Call(Origin("Position"), [&] { return a->get_EncoderPosition(&v); });
  // The drive counts from where SetPosition last reset it. After SetPosition(500) the drive reads
  // 0 and this gives 500; 30 counts further on it gives 530.
  return static_cast<LONG>(v + offset_);
}

namespace {
// A target in the device's count, or a refusal when it does not fit.
LONG DeviceCount(int64_t v, const std::string& what) {
  if (v < INT32_MIN || v > INT32_MAX)
    Refuse(what, std::to_string(v) + " is beyond the drive's 32-bit range after SetPosition's offset");
  return static_cast<LONG>(v);
}
}  // namespace

void AxisDevice::MoveTo(Tango::DevLong target) {
  TolAxis* a = Axis();
  // The reverse of ReadPosition: with an offset of 500, target 700 is sent as 200. The subtraction
  // is done in 64 bits so that DeviceCount sees the true result; target 2000000000 with offset
  // -1000000000 gives 3000000000 and is refused.
  const LONG raw = DeviceCount(static_cast<int64_t>(target) - offset_, Origin("Position"));
  Move(a, Origin("Position"), [&] { return a->MoveAbsolute(raw, 0); });
}

void AxisDevice::MoveBy(Tango::DevLong distance) {
  TolAxis* a = Axis();
  // A distance is the same in both counts, so the offset plays no part.
  Move(a, Origin("MoveRelative"), [&] { return a->MoveRelative(distance, 0); });
}

// Loads the move, enables Done, notes the motion and then starts it. Done comes before Go because
// Observe relies on it to see the move end, and the flags are set before Go so that a state read
// right after the start already says Moving.
void AxisDevice::Move(TolAxis* a, const std::string& origin, const std::function<HRESULT()>& load) {
  L().Call(origin, load);
  L().Call(origin, [&] { return a->EnableDone(1); });
  moving_ = true;
  jogging_ = false;
  L().Call(origin, [&] { return a->Go(1); });
}

void AxisDevice::JogAt(Tango::DevLong velocity) {
  Validate(Origin("Jog"), brenikctl::JogVelocity(), std::to_string(velocity));
  TolAxis* a = Axis();
  // A jog has no target, so neither Done nor Go is used. A velocity of 0 ends it, and both flags
  // then become false.
  L().Call(Origin("Jog"), [&] { return a->Jog(velocity); });
  moving_ = velocity != 0;
  jogging_ = velocity != 0;
}

void AxisDevice::Seek(bool index, const std::vector<Tango::DevLong>& args) {
  const std::string what = Origin(index ? "SeekIndex" : "SeekLimit");
  Validate(what, brenikctl::Direction(), std::to_string(args[0]));
  // The sign comes from the direction alone, and the index seek takes the distance as unsigned,
  // where -1 would become 4294967295.
  if (args[1] < 0) Refuse(what, std::to_string(args[1]) + " is out of range; give a distance from 0 to 2147483647");
  TolAxis* a = Axis();
  L().Call(what, [&] { return a->EnableDone(1); });
  moving_ = true;
  jogging_ = false;
  if (index) {
    L().Call(what, [&] { return a->SeekIndex(args[0], static_cast<ULONG>(args[1])); });
  } else {
    // SeekLimit is this relative move, but answers success even when the
    // move failed; the move itself tells.
    const LONG signed_ = args[0] == 1 ? args[1] : -args[1];
    // With [-1, 5000] the distance sent is -5000. The negation cannot overflow, as the distance
    // was found to be 0 or more.
    L().Call(what, [&] { return a->MoveRelative(signed_, 0); });
  }
  L().Call(what, [&] { return a->Go(1); });
}

void AxisDevice::SetPosition(Tango::DevLong position) {
  TolAxis* a = Axis();
  // The counter is reset before the offset changes. If the reset throws, the old offset stays and
  // still fits the old count.
  L().Call(Origin("SetPosition"), [&] { return a->ResetEncoderPosition(); });
  offset_ = position;
}

void AxisDevice::StopNow() {
  TolAxis* a = Axis();
  // Turn::Stop asks the line for a stop's kind of turn instead of the default one the other calls
  // use.
  L().Call(Origin("Stop"), [&] { return a->Stop(); }, Turn::Stop);
  moving_ = false;
  jogging_ = false;
}

void AxisDevice::SetLimit(Tango::DevFloat value, int kind) {
  static const char* names[] = {"MaxVelocity", "MaxAcceleration", "MaxJerk"};
  const std::string what = Origin(names[kind]);
  // Tested apart from the range check, so that infinity and NaN are refused in plain words.
  if (!std::isfinite(value)) Refuse(what, Text(value) + " is not a finite number");
  Validate(what, brenikctl::MotionLimit(static_cast<brenikctl::LimitKind>(kind)), Text(value));
  TolAxis* a = Axis();
  L().Call(what, [&] {
    return kind == 0 ? a->put_MaxVelocity(value) : kind == 1 ? a->put_MaxAcceleration(value) : a->put_MaxJerk(value);
  });
}

std::string AxisDevice::LimitSwitch(bool positive) {
  // The drive's own parameters: in use, input - 1, sense.
  const LONG base = positive ? 41 : 44;
  LONG used = 0, input = 0, sense = 0;
  TolAxis* a = Axis();
  const std::string what = Origin(positive ? "PositiveLimitSwitch" : "NegativeLimitSwitch");
  L().Call(what, [&] { return a->get_Parameter(base, &used); });
  // When the switch is not in use, the other two parameters are not asked for.
  if (!used) return "off";
  L().Call(what, [&] { return a->get_Parameter(base + 1, &input); });
  L().Call(what, [&] { return a->get_Parameter(base + 2, &sense); });
  // The drive stores the input less one in the low 16 bits, so a stored 2 with sense 1 is shown as
  // "3:1".
  return std::to_string((input & 0xFFFF) + 1) + ":" + std::to_string(sense);
}

void AxisDevice::SetLimitSwitch(bool positive, const std::string& setting) {
  const std::string what = Origin(positive ? "PositiveLimitSwitch" : "NegativeLimitSwitch");
  Validate(what, brenikctl::LimitSwitch(), setting);
  // The values sent for "off"; the input and sense are then just placeholders beside an enable of
  // 0.
  LONG enable = 0, input = 1, sense = 0;
  if (setting != "off") {
    // The check above has settled the form, so the colon and a digit after it can be relied on.
    // "3:1" gives input 3 and sense 1.
    const size_t colon = setting.find(':');
    enable = 1;
    input = std::stol(setting.substr(0, colon));
    sense = setting[colon + 1] - '0';
  }
  TolAxis* a = Axis();
  L().Call(what, [&] {
    return positive ? a->PositiveLimitEnable(enable, static_cast<ULONG>(input), sense)
                    : a->NegativeLimitEnable(enable, static_cast<ULONG>(input), sense);
  });
}

Device::Condition AxisDevice::Observe() {
  TolAxis* a = Axis();
  LONG done = 0, negative = 0, positive = 0;
  // A jog is left out, as it has no Done to wait for; its flags are cleared by a jog of 0, by Stop
  // or by a new move.
  if (moving_ && !jogging_) {
    L().Call(Origin("Done"), [&] { return a->get_Done(&done); });
    if (done) moving_ = false;
  }
  LONG faults = 0;
  L().Call(Origin("Error"), [&] { return drive_->get_Error(&faults); });
  // The order of the tests is the order of importance: a fault hides a limit switch, and a limit
  // switch hides plain motion, though its text still says "while moving".
  if (faults & 0xFFFF) {
    bmc::Bstr text;
    drive_->get_ErrorDescription(static_cast<ULONG>(faults), text.put());
    return {Tango::FAULT, "Drive fault: " + Trimmed(text.text().value_or(std::to_string(faults)))};
  }
  L().Call(Origin("NegativeLimit"), [&] { return a->get_isNegativeLimit(&negative); });
  L().Call(Origin("PositiveLimit"), [&] { return a->get_isPositiveLimit(&positive); });
  if (negative || positive) {
    return {Tango::ALARM, std::string("At the ") + (negative && positive ? "negative and positive" : negative ? "negative" : "positive") +
                              " limit switch" + (moving_ ? " while moving" : "")};
  }
  if (moving_) return {Tango::MOVING, jogging_ ? "Jogging" : "Moving"};
  return {Tango::ON, "At rest"};
}

// ---- BrenikXYTable ------------------------------------------------------------

void TableDevice::Start() {
  L().EnsureOpen();
  xName_ = Property("X", "");
  yName_ = Property("Y", "");
  if (xName_.empty() || yName_.empty()) {
    // Without a database: the table's axes by name beside it, axis1 and axis2.
    const std::string& n = get_name();
    // Keeps everything up to the last slash: "lab/xy/table1" gives "lab/xy/", and so
    // "lab/xy/axis1" for X.
    const std::string domain = n.substr(0, n.rfind('/') + 1);
    if (xName_.empty()) xName_ = domain + "axis1";
    if (yName_.empty()) yName_ = domain + "axis2";
  }
  auto find = [this](const std::string& name, const char* which) {
    AxisDevice* axis = nullptr;
    try {
      // An unknown name makes Tango throw, and a device of another class makes the cast give null.
      // Both end in the same refusal below.
      axis = dynamic_cast<AxisDevice*>(Tango::Util::instance()->get_device_by_name(name));
    } catch (const Tango::DevFailed&) {
    }
    if (!axis) Refuse(Origin(which), std::string(which) + " is " + name + ", which is no BrenikAxis of this server");
    if (!axis->IsStarted()) Refuse(Origin(which), std::string(which) + " (" + name + ") " + axis->WhyNotStarted());
    return axis;
  };
  x_ = find(xName_, "X");
  y_ = find(yName_, "Y");
  // The table reaches its axes through ones that wait their turn on the
  // line and fail at once after a Stop, which ends a path between points.
  brenikctl::PathAxis::Through through = [](const std::function<HRESULT()>& call) { return L().Run(call); };
  // The path axes get the address of abort_, so this device must outlive the table built on them.
  bmc::Ref<TolAxis> px(brenikctl::PathAxis::Over(x_->Axis(), through, &abort_, 0));
  bmc::Ref<TolAxis> py(brenikctl::PathAxis::Over(y_->Axis(), through, &abort_, 0));
  bmc::Ref<TolXYTable> table;
  bmc::Ref<TolvaControlSystem> sys = L().System();
  Check(sys->CreateXYTable(px.get(), py.get(), table.put()), Origin("CreateXYTable"));
  const long xStep = NumberProperty("XStep", 100, 0, INT32_MAX), yStep = NumberProperty("YStep", 100, 0, INT32_MAX);
  Check(table->put_XStep(xStep), Origin("XStep"));
  Check(table->put_YStep(yStep), Origin("YStep"));
  table_ = table;
  outcome_.clear();
  failed_ = false;
}

void TableDevice::Shutdown() {
  // The flag is set before the join, so that a running path ends at its next call and not at its
  // last point. The table is released once the thread no longer uses it.
  abort_ = true;
  if (thread_.joinable()) thread_.join();
  table_ = {};
}

void TableDevice::Path(const std::string& kind, std::function<HRESULT(TolXYTable*)> path) {
  if (!table_) Tango::Except::throw_exception("BrenikMotion_NotStarted", StartFailure(), Origin(kind));
  if (running_) Refuse(Origin(kind), "a path is running; Stop it first");
  // A finished thread stays joinable, and assigning over a joinable std::thread ends the program.
  if (thread_.joinable()) thread_.join();
  // Cleared before the thread starts, as an earlier Stop leaves it set and the new path would fail
  // at its first call.
  abort_ = false;
  running_ = true;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    outcome_ = kind + " running";
    failed_ = false;
  }
  bmc::Ref<TolXYTable> table = table_;
  const std::string origin = Origin(kind);
  thread_ = std::thread([this, table, kind, path, origin] {
    std::string outcome = kind + " done";
    bool failed = false;
    try {
      const HRESULT hr = path(table.get());
      // Looked at before the result, because a stop makes the path's calls fail on purpose. The
      // error text left behind is taken and dropped, so that it is not mistaken for a later
      // call's.
      if (abort_) {
        outcome = kind + " stopped by Stop";
        bmc::TakeErrorDescription();
      } else {
        Check(hr, origin);
      }
    } catch (const Tango::DevFailed& e) {
      outcome = kind + " failed: " + Describe(e);
      failed = true;
    } catch (...) {
      // An exception that left the thread's function would end the whole server.
      outcome = kind + " failed";
      failed = true;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      outcome_ = outcome;
      failed_ = failed;
    }
    // Cleared after the outcome is stored, so whoever sees the path ended also finds how it ended.
    running_ = false;
  });
}

void TableDevice::StopPath() {
  // Set before the axes are stopped; otherwise the path could send its next point to an axis that
  // had just come to rest.
  abort_ = true;
  // Both axes, whatever the path was doing; the first failure is told
  // after the second was tried.
  std::string failure;
  for (AxisDevice* axis : {x_, y_}) {
    if (!axis) continue;
    try {
      axis->StopNow();
    } catch (const Tango::DevFailed& e) {
      if (failure.empty()) failure = axis->get_name() + ": " + Describe(e);
    }
  }
  if (!failure.empty()) Tango::Except::throw_exception("BrenikMotion_Stop", failure, Origin("Stop"));
}

Device::Condition TableDevice::Observe() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_) return {Tango::MOVING, outcome_};
  if (failed_) return {Tango::FAULT, outcome_};
  return {Tango::ON, outcome_.empty() ? "At rest" : outcome_};
}

// ---- BrenikDataLog ------------------------------------------------------------

void LogDevice::Start() {
  L().EnsureOpen();
  address_ = static_cast<uint16_t>(NumberProperty("Address", NameNumber(1), 0, 254));
  samples = static_cast<Tango::DevLong>(NumberProperty("Samples", 100, 1, 1001));
  L().NoteAddress(address_);
  bmc::Ref<TolvaController> c = MakeController(address_, Origin("Address"));
  LONG time = 0;
  // The value is not used; the call shows at start whether the controller answers.
  L().Call(Origin("SampleTime"), [&] { return c->get_DataLogTime(&time); });
  controller_ = c;
}

void LogDevice::Shutdown() {
  abort_ = true;
  if (thread_.joinable()) thread_.join();
  controller_ = {};
}

TolvaController* LogDevice::Controller() {
  if (!controller_) Tango::Except::throw_exception("BrenikMotion_NotStarted", StartFailure(), Origin("Controller"));
  return controller_.get();
}

void LogDevice::Capture() {
  TolvaController* c = Controller();
  if (running_) Refuse(Origin("Capture"), "a capture is being read; wait for it to end");
  if (thread_.joinable()) thread_.join();
  // Triggered on the caller's thread, before the old samples are cleared: a failure goes straight
  // to the client and the previous capture stays readable.
  L().Call(Origin("Capture"), [&] { return c->TriggerDataLog(); });
  {
    std::lock_guard<std::mutex> lock(mutex_);
    for (auto& s : samples_) s.clear();
    outcome_ = "Reading the samples";
    failed_ = false;
  }
  progress_ = 0;
  abort_ = false;
  running_ = true;
  bmc::Ref<TolvaController> held = controller_;
  // The count is copied because a client may write Samples while the thread is reading.
  const Tango::DevLong n = samples;
  const std::string origin = Origin("Capture");
  thread_ = std::thread([this, held, n, origin] {
    std::string outcome = "Captured " + std::to_string(n) + " samples of each channel";
    bool failed = false;
    try {
      for (Tango::DevLong i = 0; i < n && !abort_; ++i) {
        for (int ch = 0; ch < 3; ++ch) {
          LONG v = 0;
          // The mutex is not held during the line call, so Observe and Samples do not wait for the
          // hardware.
          L().Call(origin, [&] { return held->get_DataLog(ch, static_cast<ULONG>(i), &v); });
          std::lock_guard<std::mutex> lock(mutex_);
          samples_[ch].push_back(v);
        }
        // With 200 samples, finishing index 49 gives 100 * 50 / 200 = 25 percent.
        progress_ = 100.0 * (i + 1) / n;
      }
    } catch (const Tango::DevFailed& e) {
      outcome = "Capture failed: " + Describe(e);
      failed = true;
    } catch (...) {
      outcome = "Capture failed";
      failed = true;
    }
    {
      std::lock_guard<std::mutex> lock(mutex_);
      outcome_ = outcome;
      failed_ = failed;
    }
    running_ = false;
  });
}

std::vector<Tango::DevLong> LogDevice::Samples(int channel) {
  // Returns a copy made under the lock, since the thread may be appending. During a capture it
  // holds the samples read so far.
  std::lock_guard<std::mutex> lock(mutex_);
  return samples_[channel];
}

Device::Condition LogDevice::Observe() {
  std::lock_guard<std::mutex> lock(mutex_);
  if (running_) return {Tango::RUNNING, outcome_ + " (" + Text(std::round(progress_.load())) + "%)"};
  if (failed_) return {Tango::FAULT, outcome_};
  return {Tango::ON, outcome_.empty() ? "Ready" : outcome_};
}

}  // namespace brenikmotion
