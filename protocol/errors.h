// The error catalogue: every description a failing member reports, exactly
// as the host sees it. Most carry a code, shown in the text as eight
// upper-case hexadecimal digits; the members name the code they fail with.
#pragma once

#include <cstdint>

namespace bmc::protocol {

// The values have gaps (0x0B, 0x11 to 0x14, 0x29 and others), so a code cannot index the catalogue
// and ErrorText has to search. Zero is not a code. The fixed 32-bit type lets a code be compared
// directly with the uint32_t that ErrorText takes.
enum ErrorCode : uint32_t {
  kErrorNoObject = 0x01,
  kErrorNetworkName = 0x02,
  kErrorInsufficientMemory = 0x03,
  kErrorNotCreated = 0x04,
  kErrorSendCommand = 0x05,
  kErrorCommunication = 0x06,
  kErrorAddress = 0x07,
  kErrorDateTime = 0x08,
  // One letter away from kErrorParameter at the end of the file: this is a code, whose text reads
  // "Internal Error(00000009)", while that is a text without a code.
  kErrorParameters = 0x09,      // serial number, operation and control mode
  kErrorVersionOrClear = 0x0A,  // SoftwareVersion, ClearErrors
  kErrorRead = 0x0C,            // DigitalOutput and DiffOutput get, Error, the axis probe
  kErrorOutputPut = 0x0D,
  kErrorDigitalInput = 0x0E,
  kErrorDifferentialInput = 0x0F,
  // Codes are hexadecimal here and in their texts, so "(00000010)" reported by a host is this one,
  // sixteen, and not ten.
  kErrorAnalogInput = 0x10,
  kErrorSave = 0x15,
  kErrorReset = 0x16,
  kErrorRecovery = 0x17,
  kErrorDataLogRead = 0x18,
  kErrorDataLogWrite = 0x19,
  kErrorAutoTriggerValue = 0x1B,
  kErrorSignal = 0x1C,
  kErrorDataLogChannel = 0x1D,
  kErrorDataLogChannelOrTrigger = 0x1F,
  kErrorDataLogSample = 0x20,
  kErrorAxis = 0x21,
  kErrorEnableGet = 0x22,
  kErrorEnablePut = 0x23,
  kErrorGo = 0x24,
  kErrorStop = 0x25,
  kErrorBrakeGet = 0x26,
  kErrorBrakePut = 0x27,
  kErrorResetEncoder = 0x28,
  kErrorMoveRelative = 0x2A,
  kErrorMoveAbsolute = 0x2B,
  kErrorParameterGet = 0x2D,
  kErrorParameterPut = 0x2E,
  kErrorMaxVelocityGet = 0x2F,
  kErrorMaxVelocityPut = 0x30,  // also SeekIndex
  kErrorNegativeLimit = 0x31,
  kErrorPositiveLimit = 0x32,
  kErrorNearlyDoneArm = 0x33,
  kErrorDoneArm = 0x34,
  kErrorMaxAccelerationGet = 0x35,
  kErrorAccelerationOrJerkPut = 0x36,
  kErrorMaxJerkGet = 0x37,
  kErrorPositionSetpoint = 0x38,
  kErrorEncoderPosition = 0x39,
  kErrorHalls = 0x3A,
  // Numbering jumps here from 0x3A to 0x42; the values between have no text.
  kErrorDone = 0x42,
  kErrorNearlyDone = 0x43,
  kErrorMotionFlagsOrInputs = 0x44,
  // Easily misread for the code above it: 0x444 is shown as 00000444, 0x44 as 00000044.
  kErrorPairs = 0x444,
};

// The text is a string literal, so a pointer to it stays valid for the whole run and must not be
// freed or written to.
struct ErrorEntry {
  ErrorCode code;
  const char* text;
};

// One row per enumerator, in the same order. The digits are typed into each text and not formatted
// from the code, so the two must be changed together: 0x2A goes with "(0000002A)". Codes 0x02 to
// 0x06 have wording of their own; the others all read "Internal Error", and only the digits tell
// them apart. An enumerator added without a row still compiles, but ErrorText then returns nullptr
// for it.
inline constexpr ErrorEntry kErrorCatalogue[] = {
    {kErrorNoObject, "CTolvaControlSystem: Internal Error(00000001)"},
    {kErrorNetworkName, "CTolvaControlSystem: Error network name(00000002)"},
    {kErrorInsufficientMemory, "CTolvaControlSystem: Insufficient memory(00000003)"},
    {kErrorNotCreated, "CTolvaControlSystem: Network interface not created(00000004)"},
    {kErrorSendCommand, "CTolvaControlSystem: Network interface SendCommand error(00000005)"},
    {kErrorCommunication, "CTolvaControlSystem: Network communatin error(00000006)"},
    {kErrorAddress, "CTolvaControlSystem: Internal Error(00000007)"},
    {kErrorDateTime, "CTolvaControlSystem: Internal Error(00000008)"},
    {kErrorParameters, "CTolvaControlSystem: Internal Error(00000009)"},
    {kErrorVersionOrClear, "CTolvaControlSystem: Internal Error(0000000A)"},
    {kErrorRead, "CTolvaControlSystem: Internal Error(0000000C)"},
    {kErrorOutputPut, "CTolvaControlSystem: Internal Error(0000000D)"},
    {kErrorDigitalInput, "CTolvaControlSystem: Internal Error(0000000E)"},
    {kErrorDifferentialInput, "CTolvaControlSystem: Internal Error(0000000F)"},
    {kErrorAnalogInput, "CTolvaControlSystem: Internal Error(00000010)"},
    {kErrorSave, "CTolvaControlSystem: Internal Error(00000015)"},
    {kErrorReset, "CTolvaControlSystem: Internal Error(00000016)"},
    {kErrorRecovery, "CTolvaControlSystem: Internal Error(00000017)"},
    {kErrorDataLogRead, "CTolvaControlSystem: Internal Error(00000018)"},
    {kErrorDataLogWrite, "CTolvaControlSystem: Internal Error(00000019)"},
    {kErrorAutoTriggerValue, "CTolvaControlSystem: Internal Error(0000001B)"},
    {kErrorSignal, "CTolvaControlSystem: Internal Error(0000001C)"},
    {kErrorDataLogChannel, "CTolvaControlSystem: Internal Error(0000001D)"},
    {kErrorDataLogChannelOrTrigger, "CTolvaControlSystem: Internal Error(0000001F)"},
    {kErrorDataLogSample, "CTolvaControlSystem: Internal Error(00000020)"},
    {kErrorAxis, "CTolvaControlSystem: Internal Error(00000021)"},
    {kErrorEnableGet, "CTolvaControlSystem: Internal Error(00000022)"},
    {kErrorEnablePut, "CTolvaControlSystem: Internal Error(00000023)"},
    {kErrorGo, "CTolvaControlSystem: Internal Error(00000024)"},
    {kErrorStop, "CTolvaControlSystem: Internal Error(00000025)"},
    {kErrorBrakeGet, "CTolvaControlSystem: Internal Error(00000026)"},
    {kErrorBrakePut, "CTolvaControlSystem: Internal Error(00000027)"},
    {kErrorResetEncoder, "CTolvaControlSystem: Internal Error(00000028)"},
    {kErrorMoveRelative, "CTolvaControlSystem: Internal Error(0000002A)"},
    {kErrorMoveAbsolute, "CTolvaControlSystem: Internal Error(0000002B)"},
    {kErrorParameterGet, "CTolvaControlSystem: Internal Error(0000002D)"},
    {kErrorParameterPut, "CTolvaControlSystem: Internal Error(0000002E)"},
    {kErrorMaxVelocityGet, "CTolvaControlSystem: Internal Error(0000002F)"},
    {kErrorMaxVelocityPut, "CTolvaControlSystem: Internal Error(00000030)"},
    {kErrorNegativeLimit, "CTolvaControlSystem: Internal Error(00000031)"},
    {kErrorPositiveLimit, "CTolvaControlSystem: Internal Error(00000032)"},
    {kErrorNearlyDoneArm, "CTolvaControlSystem: Internal Error(00000033)"},
    {kErrorDoneArm, "CTolvaControlSystem: Internal Error(00000034)"},
    {kErrorMaxAccelerationGet, "CTolvaControlSystem: Internal Error(00000035)"},
    {kErrorAccelerationOrJerkPut, "CTolvaControlSystem: Internal Error(00000036)"},
    {kErrorMaxJerkGet, "CTolvaControlSystem: Internal Error(00000037)"},
    {kErrorPositionSetpoint, "CTolvaControlSystem: Internal Error(00000038)"},
    {kErrorEncoderPosition, "CTolvaControlSystem: Internal Error(00000039)"},
    {kErrorHalls, "CTolvaControlSystem: Internal Error(0000003A)"},
    {kErrorDone, "CTolvaControlSystem: Internal Error(00000042)"},
    {kErrorNearlyDone, "CTolvaControlSystem: Internal Error(00000043)"},
    {kErrorMotionFlagsOrInputs, "CTolvaControlSystem: Internal Error(00000044)"},
    {kErrorPairs, "CTolvaControlSystem: Internal Error(00000444)"},
};

// The text of a code; codes outside the catalogue have none (nullptr).
constexpr const char* ErrorText(uint32_t code) {
  // The first match wins, so a second row with the same code would never be reached. 0x2B runs
  // down to the MoveAbsolute row and returns its text; 0x29 matches nothing and falls out of the
  // loop.
  for (const ErrorEntry& e : kErrorCatalogue)
    if (e.code == code) return e.text;
  // Callers passing a code from elsewhere must test for this before building a string from the
  // result; 0 and 0x0B both end here.
  return nullptr;
}

// The texts without a code.
inline constexpr const char kErrorParameter[] = "CTolvaControlSystem: Error parameter";
// This text and the two after it name TolXYTable behind the common prefix. ErrorText cannot return
// them, so code that reports them has to use the constants directly.
inline constexpr const char kAxisNotSpecified[] = "CTolvaControlSystem: TolXYTable -- Axis(s) not specified";
// Not the same report as kErrorInsufficientMemory, whose text has different wording and ends in
// (00000003).
inline constexpr const char kNoEnoughMemory[] = "CTolvaControlSystem: TolXYTable -- No enough memory";
// Ends at the bare word, with no code digits for a host to parse. Like its neighbours it is an
// array, so sizeof counts the terminating null as well.
inline constexpr const char kHomeBroken[] = "CTolvaControlSystem: TolXYTable -- Home";

}  // namespace bmc::protocol
