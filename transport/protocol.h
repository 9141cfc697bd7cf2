// What the devices on the line understand: command codes, register and
// parameter numbers, and the words of the rate switch. The library and the
// simulator both take them from here; the tests keep writing raw bytes, as
// the independent check.
#pragma once

#include <cstdint>

namespace bmc::protocol {

// Command codes (byte 1 of a request; see frame::Word0 for codes above 255).
namespace cmd {
constexpr uint16_t kPositionSetpoint = 4;
constexpr uint16_t kEncoderPosition = 5;
constexpr uint16_t kRateSwitch = 8;
constexpr uint16_t kReadRegister = 10;
constexpr uint16_t kEcho = 14;  // also the rate search's probe
constexpr uint16_t kEnable = 21;
constexpr uint16_t kDisable = 22;
constexpr uint16_t kBrake = 30;
constexpr uint16_t kMoveAbsolute = 40;
constexpr uint16_t kMoveRelative = 41;
constexpr uint16_t kMaxVelocity = 42;
constexpr uint16_t kMaxAcceleration = 43;
constexpr uint16_t kMaxJerk = 44;
constexpr uint16_t kGo = 50;
constexpr uint16_t kJog = 51;
constexpr uint16_t kStop = 60;
constexpr uint16_t kVelocityData = 63;
constexpr uint16_t kCurrentData = 64;
constexpr uint16_t kSeekIndex = 70;
constexpr uint16_t kResetEncoder = 80;
constexpr uint16_t kStatus = 100;
constexpr uint16_t kClearMotionFlags = 102;
constexpr uint16_t kVelocitySetpoint = 111;
constexpr uint16_t kCurrentSetpoint = 112;
constexpr uint16_t kParameterGet = 149;
constexpr uint16_t kParameterPut = 150;
}  // namespace cmd

// The two words of command 8 that move the controller to 115200 baud.
constexpr uint16_t kRateSwitchWord1 = 1032;
constexpr uint16_t kRateSwitchWord2 = 2048;

// The rates a controller of this family can run at, slowest first.
constexpr int32_t kLineRates[] = {9600, 19200, 115200, 460800, 921600};

// Registers (command 10).
namespace reg {
constexpr uint16_t kBrakeState = 15954;  // one bit per axis number
constexpr uint16_t kHallsAxis0 = 15621;
constexpr uint16_t kStridePerAxis = 20;
}  // namespace reg

// Parameters (commands 149 and 150).
namespace param {
constexpr uint16_t kPositiveLimitInUse = 41;  // then input, sense
constexpr uint16_t kNegativeLimitInUse = 44;  // then input, sense
constexpr uint16_t kMaxVelocityHigh = 47;
constexpr uint16_t kMaxAccelerationHigh = 49;
constexpr uint16_t kMaxJerkHigh = 51;
constexpr uint16_t kDoneArmed = 68;
constexpr uint16_t kNearlyDoneArmed = 69;
}  // namespace param

// Status words of command 100 with CmdParameter1 0: motion in MsgParameter1,
// inputs in MsgParameter2.
namespace status {
constexpr uint16_t kMotionNearlyDone = 1u << 0;
constexpr uint16_t kMotionDone = 1u << 8;
constexpr uint16_t kInputIndex = 1u << 0;
constexpr uint16_t kInputNegativeLimit = 1u << 8;
constexpr uint16_t kInputPositiveLimit = 1u << 9;
}  // namespace status

}  // namespace bmc::protocol
