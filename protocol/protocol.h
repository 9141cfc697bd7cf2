// What the devices on the line understand: command codes, register and
// parameter numbers, and the words of the rate switch. The library, the
// simulator, the tools and the benchmarks take them from here; the tests keep
// writing raw bytes, as the independent check.
#pragma once

#include <cstdint>
#include <cstring>

namespace bmc::protocol {

// Command codes (byte 1 of a request; see Word0 in frame_layout.h for codes above 255).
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

// The drive scales the limits by single-precision factors: it takes a limit
// as its value times the factor, truncated to 32 bits, and reads one back
// divided by it. Results the hosts depend on (a read-back one below the
// written raw value among them) come out only with exactly these bits, so
// they are not written as decimals.
inline float FloatFromBits(uint32_t bits) {
  float f;
  static_assert(sizeof f == sizeof bits, "single precision is 32 bits");
  std::memcpy(&f, &bits, sizeof f);
  return f;
}
inline float VelocityFactor() { return FloatFromBits(0x4283126F); }      // 65.536
inline float AccelerationFactor() { return FloatFromBits(0x3D8637BD); }  // 0.065536
inline float JerkFactor() { return FloatFromBits(0x38897060); }          // 65.536 / 10^6 as a single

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

// The controller's own commands, registers and parameters. Command 10 and
// commands 149/150 (above) read its registers and read and write its
// parameters, as for an axis.
namespace controller {
namespace cmd {
constexpr uint16_t kRestart = 7;          // with kRestartMode, after the rate search of a reset
constexpr uint16_t kSoftwareVersion = 9;  // MsgParameter1 high word, MsgParameter2 low word
constexpr uint16_t kDataLogSample0 = 11;  // + channel (0, 1, 2); CmdParameter1 the sample index
constexpr uint16_t kLatchOutputs = 16;    // takes the differential outputs written with kSetOutput
constexpr uint16_t kStart = 20;           // ends a reset
constexpr uint16_t kClearErrors = 23;
constexpr uint16_t kSetOutput = 31;    // CmdParameter1 output selector, CmdParameter2 its word
constexpr uint16_t kReadOptos = 32;    // outputs in MsgParameter1, inputs in MsgParameter2
constexpr uint16_t kAnalogInput = 33;  // CmdParameter1 channel 1 to 6
constexpr uint16_t kErrorWord = 61;    // bits 0-15 in MsgParameter1, 16-31 in MsgParameter2
constexpr uint16_t kSaveParameters = 151;
constexpr uint16_t kTriggerDataLog = 200;
constexpr uint16_t kRecoverParameters = 254;
}  // namespace cmd

constexpr uint16_t kRestartMode = 3;
constexpr uint16_t kDataLogLastSample = 1000;

// Differential output selectors of kSetOutput: outputs 1 to 4 are 4 to 7,
// outputs 5 to 8 are 0x104 to 0x107; the low byte is the output's bit in
// its status register.
constexpr uint16_t kDiffOutputSelectorLow = 3;     // + output number, below output 5
constexpr uint16_t kDiffOutputSelectorHigh = 255;  // + output number, from output 5 on

namespace reg {
constexpr uint16_t kDiffInputs = 15936;       // six inputs per register, bits 7 to 12, from here on
constexpr uint16_t kDiffOutputsLow = 15939;   // outputs 1 to 4 in bits 4 to 7
constexpr uint16_t kDiffOutputsHigh = 15940;  // outputs 5 to 8 in bits 4 to 7
constexpr uint16_t kOutputLatch = 14905;      // read back after the outputs are latched
}  // namespace reg

namespace param {
constexpr uint16_t kSerialNumber = 0;
constexpr uint16_t kOperationMode = 2;
constexpr uint16_t kControlMode = 3;
constexpr uint16_t kDataLogChannel0 = 53;
constexpr uint16_t kDataLogChannel1 = 54;
constexpr uint16_t kDataLogAutoTrigger = 55;
constexpr uint16_t kDataLogTime = 56;
constexpr uint16_t kDataLogChannel2 = 66;
// The packed software date and time: a read of this number with
// kSoftwareDateTimeWord as CmdParameter2 answers both halves, high first.
constexpr uint16_t kSoftwareDateTime = 16270;
constexpr uint16_t kSoftwareDateTimeWord = 0x200;
}  // namespace param
}  // namespace controller

}  // namespace bmc::protocol
