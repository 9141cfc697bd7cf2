// The axis commands of the model. Each handler works on the state of the bus
// address the frame went to; the brake write is the exception (its code
// carries into the address byte, see below).
#include <optional>

#include "sim/controller_model.h"
#include "protocol/protocol.h"
#include "protocol/words.h"

namespace bmc::sim {
namespace {

using Handler = ControllerModel::Handler;
using protocol::High;
using protocol::Join;
using protocol::Low;
namespace cmd = protocol::cmd;
namespace param = protocol::param;
namespace status = protocol::status;

uint16_t Param(const AxisState& a, uint16_t n) {
  auto it = a.parameters.find(n);
  return it == a.parameters.end() ? 0 : it->second;
}

void EndMove(AxisState& a) {
  a.moving = false;
  a.position = a.target;
  a.setpoint = a.target;
  a.doneFlag = a.nearlyDoneFlag = true;
  a.stops.push_back(a.position);
}

// The move ends at the configured poll count or time, whichever comes first.
void AdvanceMotion(ControllerModel& m, AxisState& a, bool isStatusPoll) {
  if (!a.moving) return;
  if (isStatusPoll) ++a.pollsSinceGo;
  const uint32_t polls = m.MovePollsLocked(), ms = m.MoveMsLocked();
  const bool byPolls = polls > 0 && a.pollsSinceGo >= polls;
  const bool byTime = ms > 0 && m.NowLocked() - a.moveStartMs >= ms;
  const bool atOnce = polls == 0 && ms == 0;
  if (byPolls || byTime || atOnce) EndMove(a);
}

Reply Ack(const Request& r) { return Reply{r.word0, r.p1, r.p2}; }

// A motion that starts without a Go (the seeks): done reports its end.
void StartSeek(ControllerModel& m, AxisState& a) {
  a.doneFlag = a.nearlyDoneFlag = false;
  a.moving = true;
  a.moveStartMs = m.NowLocked();
  a.pollsSinceGo = 0;
  a.setpoint = a.target;
  AdvanceMotion(m, a, false);
}

// What the host reads back: positions, registers, parameters and status.
void InstallReadHandlers(std::map<uint8_t, Handler>& table) {
  table[cmd::kPositionSetpoint] = [](ControllerModel& m, const Request& r) -> std::optional<Reply> {
    AxisState& a = m.AxisLocked(r.address);
    return Reply{r.word0, High(a.setpoint), Low(a.setpoint)};
  };
  table[cmd::kEncoderPosition] = [](ControllerModel& m, const Request& r) -> std::optional<Reply> {
    AxisState& a = m.AxisLocked(r.address);
    AdvanceMotion(m, a, false);
    return Reply{r.word0, High(a.position), Low(a.position)};
  };
  table[cmd::kReadRegister] = [](ControllerModel& m, const Request& r) -> std::optional<Reply> {
    AxisState& a = m.AxisLocked(r.address);
    auto it = a.registers.find(r.p1);
    return Reply{r.word0, it == a.registers.end() ? uint16_t{0} : it->second, 0};
  };
  table[cmd::kVelocityData] = [](ControllerModel& m, const Request& r) -> std::optional<Reply> {
    AxisState& a = m.AxisLocked(r.address);
    return Reply{a.velocitySet, a.velocityAct, 0};
  };
  table[cmd::kCurrentData] = [](ControllerModel& m, const Request& r) -> std::optional<Reply> {
    AxisState& a = m.AxisLocked(r.address);
    return Reply{a.currentSet, a.currentAct, 0};
  };
  table[cmd::kStatus] = [](ControllerModel& m, const Request& r) -> std::optional<Reply> {
    AxisState& a = m.AxisLocked(r.address);
    if (r.p1 == 1) return Reply{r.word0, static_cast<uint16_t>(a.enabled ? 1 : 0), 0};
    AdvanceMotion(m, a, true);
    // The flags show only while armed (parameters 68 and 69), whenever the
    // arming came relative to the end of the move.
    const bool done = a.doneFlag && Param(a, param::kDoneArmed);
    const bool nearly = a.nearlyDoneFlag && Param(a, param::kNearlyDoneArmed);
    const uint16_t motion =
        static_cast<uint16_t>((done ? status::kMotionDone : 0) | (nearly ? status::kMotionNearlyDone : 0));
    return Reply{r.word0, motion, a.inputs};
  };
  table[cmd::kParameterGet] = [](ControllerModel& m, const Request& r) -> std::optional<Reply> {
    return Reply{r.word0, Param(m.AxisLocked(r.address), r.p1), 0};
  };
  table[cmd::kParameterPut] = [](ControllerModel& m, const Request& r) -> std::optional<Reply> {
    m.AxisLocked(r.address).parameters[r.p1] = r.p2;
    return Ack(r);
  };
}

// The drive's settings: enable, brake, motion limits and set-points.
void InstallDriveHandlers(std::map<uint8_t, Handler>& table) {
  table[cmd::kEnable] = [](ControllerModel& m, const Request& r) -> std::optional<Reply> {
    m.AxisLocked(r.address).enabled = true;
    return Ack(r);
  };
  table[cmd::kDisable] = [](ControllerModel& m, const Request& r) -> std::optional<Reply> {
    m.AxisLocked(r.address).enabled = false;
    return Ack(r);
  };
  // Brake write: code kBrake + 256 * (axis + 1) carries into the address byte,
  // so the frame arrives at address + axis + 1 with the axis number in
  // parameter 1. The brake state word lives with the axis's own address.
  table[cmd::kBrake] = [](ControllerModel& m, const Request& r) -> std::optional<Reply> {
    const uint8_t axis = static_cast<uint8_t>(r.p1);
    const uint8_t owner = static_cast<uint8_t>(r.address - axis - 1);
    uint16_t& word = m.AxisLocked(owner).registers[protocol::reg::kBrakeState];
    if (axis < 16) {
      const uint16_t bit = static_cast<uint16_t>(1u << axis);
      word = (r.p2 & 0x00FF) ? static_cast<uint16_t>(word | bit) : static_cast<uint16_t>(word & ~bit);
    }
    return Ack(r);
  };
  // Motion limits are kept as raw halves in the parameters they are read from.
  auto limit = [](uint16_t hiParam) {
    return [hiParam](ControllerModel& m, const Request& r) -> std::optional<Reply> {
      AxisState& a = m.AxisLocked(r.address);
      a.parameters[hiParam] = r.p1;
      a.parameters[static_cast<uint16_t>(hiParam + 1)] = r.p2;
      return Ack(r);
    };
  };
  table[cmd::kMaxVelocity] = limit(param::kMaxVelocityHigh);
  table[cmd::kMaxAcceleration] = limit(param::kMaxAccelerationHigh);
  table[cmd::kMaxJerk] = limit(param::kMaxJerkHigh);
  table[cmd::kVelocitySetpoint] = [](ControllerModel& m, const Request& r) -> std::optional<Reply> {
    m.AxisLocked(r.address).velocitySet = r.p1;
    return Ack(r);
  };
  table[cmd::kCurrentSetpoint] = [](ControllerModel& m, const Request& r) -> std::optional<Reply> {
    m.AxisLocked(r.address).currentSet = r.p1;
    return Ack(r);
  };
}

// Motion: targets, starts and stops, and the flags that report their end.
void InstallMotionHandlers(std::map<uint8_t, Handler>& table) {
  table[cmd::kMoveAbsolute] = [](ControllerModel& m, const Request& r) -> std::optional<Reply> {
    m.AxisLocked(r.address).target = Join(r.p1, r.p2);
    return Ack(r);
  };
  // The relative move starts at once: the limit seek is this command alone,
  // with no Go after it. A Go that follows starts it again to the same end.
  // Like a Go that clears the flags, a new motion lowers done until it ends.
  table[cmd::kMoveRelative] = [](ControllerModel& m, const Request& r) -> std::optional<Reply> {
    AxisState& a = m.AxisLocked(r.address);
    a.target = static_cast<int32_t>(static_cast<uint32_t>(a.setpoint) + static_cast<uint32_t>(Join(r.p1, r.p2)));
    StartSeek(m, a);
    return Ack(r);
  };
  table[cmd::kGo] = [](ControllerModel& m, const Request& r) -> std::optional<Reply> {
    AxisState& a = m.AxisLocked(r.address);
    if (r.p1) a.doneFlag = a.nearlyDoneFlag = false;
    a.moving = true;
    a.moveStartMs = m.NowLocked();
    a.pollsSinceGo = 0;
    a.setpoint = a.target;
    AdvanceMotion(m, a, false);
    return Ack(r);
  };
  table[cmd::kJog] = [](ControllerModel& m, const Request& r) -> std::optional<Reply> {
    AxisState& a = m.AxisLocked(r.address);
    a.jogVelocity = static_cast<int16_t>(r.p1);
    a.velocitySet = r.p1;
    return Ack(r);
  };
  table[cmd::kStop] = [](ControllerModel& m, const Request& r) -> std::optional<Reply> {
    AxisState& a = m.AxisLocked(r.address);
    a.jogVelocity = 0;
    if (a.moving) {
      // Stopped where it is: the model has no intermediate positions, so the
      // move counts as ended at its start.
      a.target = a.position;
      EndMove(a);
    }
    return Ack(r);
  };
  table[cmd::kSeekIndex] = [](ControllerModel& m, const Request& r) -> std::optional<Reply> {
    AxisState& a = m.AxisLocked(r.address);
    a.target = static_cast<int32_t>(static_cast<uint32_t>(a.setpoint) + static_cast<uint32_t>(Join(r.p1, r.p2)));
    StartSeek(m, a);
    return Ack(r);
  };
  table[cmd::kResetEncoder] = [](ControllerModel& m, const Request& r) -> std::optional<Reply> {
    AxisState& a = m.AxisLocked(r.address);
    a.position = a.setpoint = a.target = 0;
    return Ack(r);
  };
  table[cmd::kClearMotionFlags] = [](ControllerModel& m, const Request& r) -> std::optional<Reply> {
    AxisState& a = m.AxisLocked(r.address);
    a.doneFlag = a.nearlyDoneFlag = false;
    return Ack(r);
  };
}

}  // namespace

void InstallAxisHandlers(std::map<uint8_t, Handler>& table) {
  InstallReadHandlers(table);
  InstallDriveHandlers(table);
  InstallMotionHandlers(table);
}

}  // namespace bmc::sim
