#include "axis/mcaxis.h"

#include <cmath>
#include <cstring>

#include "runtime/trace.h"
#include "server/pc.h"
#include "protocol/errors.h"
#include "protocol/protocol.h"
#include "protocol/words.h"

namespace {

using namespace bmc::protocol;

// bit is a mask, not an index, and the answer is 1 rather than the masked value: word 0x0084 with
// bit 0x0080 gives 1, not 128.
LONG Flag(uint16_t word, uint16_t bit) { return (word & bit) ? 1 : 0; }

}  // namespace

CTolAxis::CTolAxis() = default;
CTolAxis::~CTolAxis() = default;

bmc::dispatch::MemberTable CTolAxis::Members() {
  static const bmc::dispatch::Member members[] = {BMC_IDL_TABLE_TolAxis};
  return bmc::dispatch::TableOf(members);
}

HRESULT CTolAxis::Exchange(uint32_t failCode, std::initializer_list<CommandStep> steps) {
  if (Unusable()) return Fail(kErrorAddress);
  CPC* registry = CPC::Instance();
  if (!registry) return Fail(kErrorNoObject);
  if (!NetSendCommand(system_.Current(), address_, registry, steps)) return Fail(failCode);
  return S_OK;
}

// The status words are the second and third words of the reply; the null pointer drops the first.
// The first parameter matters: get_Enable sends the same command with 1 to read the enable state.
HRESULT CTolAxis::ReadStatus(uint32_t failCode, uint16_t* motion, uint16_t* inputs) {
  return Exchange(failCode, {{cmd::kStatus, 0, 0, nullptr, motion, inputs}});
}

// One bit of the motion status word or of the input status word, as 0 or 1.
HRESULT CTolAxis::ReadStatusFlag(uint32_t failCode, bool inputWord, uint16_t bit, LONG* pVal) {
  // Tested before the exchange, so a null pointer causes no traffic. After a failed exchange *pVal
  // keeps its old value.
  if (!pVal) return E_POINTER;
  uint16_t motion = 0, inputs = 0;
  if (HRESULT hr = ReadStatus(failCode, &motion, &inputs); FAILED(hr)) return hr;
  *pVal = Flag(inputWord ? inputs : motion, bit);
  return S_OK;
}

// ------------------------------------------------------------- identity

HRESULT CTolAxis::get_Address(ULONG* pVal) {
  return BMC_MEMBER({
    if (!pVal) return E_POINTER;
    *pVal = address_;
    return S_OK;
  });
}

HRESULT CTolAxis::put_Address(ULONG newVal) {
  return BMC_MEMBER({
    address_ = static_cast<uint16_t>(newVal);
    return S_OK;
  });
}

HRESULT CTolAxis::get_AxisNumber(ULONG* pVal) {
  return BMC_MEMBER({
    if (!pVal) return E_POINTER;
    *pVal = axisNumber_;
    return S_OK;
  });
}

HRESULT CTolAxis::put_AxisNumber(ULONG newVal) {
  return BMC_MEMBER({
    axisNumber_ = static_cast<uint8_t>(newVal);
    return S_OK;
  });
}

HRESULT CTolAxis::put_System(IUnknown* newVal) {
  return BMC_MEMBER({
    system_.Set(newVal);
    return S_OK;
  });
}

// ---------------------------------------------------------- enable, brake

HRESULT CTolAxis::get_Enable(ULONG* pVal) {
  return BMC_MEMBER({
    if (!pVal) return E_POINTER;
    uint16_t state = 0;
    if (HRESULT hr = Exchange(kErrorEnableGet, {{cmd::kStatus, 1, 0, nullptr, &state}}); FAILED(hr)) return hr;
    *pVal = state != 0 ? 1 : 0;
    return S_OK;
  });
}

HRESULT CTolAxis::put_Enable(ULONG newVal) {
  return BMC_MEMBER({ return Exchange(kErrorEnablePut, {{newVal != 0 ? cmd::kEnable : cmd::kDisable, 0, 0}}); });
}

// The drive reports the brake state alone; the pulse settings are a put's.
HRESULT CTolAxis::get_Brake(ULONG /*Periodic*/, ULONG /*Ton*/, ULONG /*Toff*/, ULONG* pVal) {
  return BMC_MEMBER({
    if (!pVal) return E_POINTER;
    uint16_t state = 0;
    if (HRESULT hr = Exchange(kErrorBrakeGet, {{cmd::kReadRegister, reg::kBrakeState, 0, nullptr, &state}}); FAILED(hr))
      return hr;
    // One bit per axis number in a 16-bit word: numbers past bit 15 read 0.
    *pVal = (static_cast<uint32_t>(state) >> (axisNumber_ % 32u)) & 1u;
    return S_OK;
  });
}

HRESULT CTolAxis::put_Brake(ULONG Periodic, ULONG Ton, ULONG Toff, ULONG newVal) {
  return BMC_MEMBER({
    uint16_t word;
    if (newVal != 0) {
      // Ton and Toff are OR-ed, not packed: a Ton above 255 spills into Toff's byte.
      word = Periodic != 0 ? static_cast<uint16_t>(Ton | (Toff * 256u)) : 1;
    } else {
      word = Periodic != 0 ? 0x0100 : 0;
    }
    // The device adds the code to address * 256, so axis n + 1 lands in the
    // address byte of the frame: the brake write names its axis that way.
    const uint16_t cmd = static_cast<uint16_t>(256u * (axisNumber_ + 1u) + cmd::kBrake);
    return Exchange(kErrorBrakePut, {{cmd, axisNumber_, word}});
  });
}

// ------------------------------------------------------------ limit switches

HRESULT CTolAxis::WriteLimitSwitch(LONG Enable, ULONG LimitInput, LONG LimitSense, LONG inUse, uint32_t failCode) {
  // Checked here so that an unusable address is reported as such; the writes below would turn it
  // into failCode.
  if (Unusable()) return Fail(kErrorAddress);
  // Input and sense go first, so the switch is never in use with stale ones;
  // disabling leaves them as they were.
  if (Enable != 0) {
    // inUse is the first of three consecutive parameters: in use, input, sense. LimitInput counts
    // from 1 and is written from 0, so 3 goes out as 2. The chain stops at the first failure, and
    // values already written stay on the drive.
    if (FAILED(Self()->put_Parameter(inUse + 1, static_cast<LONG>(LimitInput - 1u))) ||
        FAILED(Self()->put_Parameter(inUse + 2, LimitSense)) || FAILED(Self()->put_Parameter(inUse, 1)))
      return Fail(failCode);
  } else {
    if (FAILED(Self()->put_Parameter(inUse, 0))) return Fail(failCode);
  }
  return S_OK;
}

HRESULT CTolAxis::NegativeLimitEnable(LONG Enable, ULONG LimitInput, LONG LimitSense) {
  return BMC_MEMBER(
      { return WriteLimitSwitch(Enable, LimitInput, LimitSense, param::kNegativeLimitInUse, kErrorNegativeLimit); });
}

HRESULT CTolAxis::PositiveLimitEnable(LONG Enable, ULONG LimitInput, LONG LimitSense) {
  return BMC_MEMBER(
      { return WriteLimitSwitch(Enable, LimitInput, LimitSense, param::kPositiveLimitInUse, kErrorPositiveLimit); });
}

// ------------------------------------------------------------- motion flags

HRESULT CTolAxis::EnableNearlyDone(LONG Enable) {
  return BMC_MEMBER({
    if (Unusable()) return Fail(kErrorAddress);
    if (Enable != 0 && FAILED(Self()->put_Parameter(param::kNearlyDoneArmed, 1))) return Fail(kErrorNearlyDoneArm);
    return S_OK;
  });
}

HRESULT CTolAxis::EnableDone(LONG Enable) {
  return BMC_MEMBER({
    if (Unusable()) return Fail(kErrorAddress);
    if (Enable != 0 && FAILED(Self()->put_Parameter(param::kDoneArmed, 1))) return Fail(kErrorDoneArm);
    return S_OK;
  });
}

HRESULT CTolAxis::ClearMotionFlag() {
  return BMC_MEMBER({ return Exchange(kErrorMotionFlagsOrInputs, {{cmd::kClearMotionFlags, 0, 0}}); });
}

HRESULT CTolAxis::ClearMotionFlags() {
  return BMC_MEMBER({ return Exchange(kErrorMotionFlagsOrInputs, {{cmd::kClearMotionFlags, 0, 0}}); });
}

// ------------------------------------------------------------------ motion

HRESULT CTolAxis::ResetEncoderPosition() {
  return BMC_MEMBER({ return Exchange(kErrorResetEncoder, {{cmd::kResetEncoder, 0, 0}}); });
}

HRESULT CTolAxis::MoveRelative(LONG Distance, LONG /*MoveMode*/) {
  return BMC_MEMBER({
    const uint32_t d = static_cast<uint32_t>(Distance);
    return Exchange(kErrorMoveRelative, {{cmd::kMoveRelative, High(d), Low(d)}});
  });
}

HRESULT CTolAxis::MoveAbsolute(LONG Destination, LONG /*MoveMode*/) {
  return BMC_MEMBER({
    const uint32_t d = static_cast<uint32_t>(Destination);
    return Exchange(kErrorMoveAbsolute, {{cmd::kMoveAbsolute, High(d), Low(d)}});
  });
}

HRESULT CTolAxis::Go(ULONG ClearMotionFlags) {
  return BMC_MEMBER({
    return Exchange(kErrorGo, {{cmd::kGo, static_cast<uint16_t>(ClearMotionFlags != 0 ? 1 : 0), 0}});
  });
}

HRESULT CTolAxis::Stop() {
  return BMC_MEMBER({ return Exchange(kErrorStop, {{cmd::kStop, 0, 0}}); });
}

HRESULT CTolAxis::SeekLimit(LONG Direction, LONG Distance) {
  return BMC_MEMBER({
    if (Unusable()) return Fail(kErrorAddress);
    // Every direction but 1 is the negative one. Negated modulo 2^32 so that
    // the most negative distance stays defined.
    const uint32_t d = static_cast<uint32_t>(Distance);
    const LONG signedDistance = static_cast<LONG>(Direction == 1 ? d : 0u - d);
    // A seek whose move was not sent must not look like one under way: the
    // move's failure and its description are the seek's.
    return Self()->MoveRelative(signedDistance, 0);
  });
}

HRESULT CTolAxis::SeekIndex(LONG Direction, ULONG Distance) {
  return BMC_MEMBER({
    // The device's negative seek value is the complement of Distance + 1,
    // that is -Distance - 2.
    const uint32_t seek = Direction > 0 ? Distance : ~(Distance + 1u);
    return Exchange(kErrorMaxVelocityPut, {{cmd::kSeekIndex, High(seek), Low(seek)}});
  });
}

HRESULT CTolAxis::Jog(LONG Velocity) {
  return BMC_MEMBER({
    const uint16_t quotient = static_cast<uint16_t>(Velocity / 1000);  // truncates toward zero
    return Exchange(kErrorMotionFlagsOrInputs, {{cmd::kJog, quotient, 0}});
  });
}

// -------------------------------------------------------------- parameters

HRESULT CTolAxis::get_Parameter(LONG ParamNum, LONG* pVal) {
  return BMC_MEMBER({
    if (!pVal) return E_POINTER;
    uint16_t value = 0;
    if (HRESULT hr =
            Exchange(kErrorParameterGet, {{cmd::kParameterGet, static_cast<uint16_t>(ParamNum), 0, nullptr, &value}});
        FAILED(hr))
      return hr;
    *pVal = value;
    return S_OK;
  });
}

HRESULT CTolAxis::put_Parameter(LONG ParamNum, LONG newVal) {
  return BMC_MEMBER({
    return Exchange(kErrorParameterPut,
                    {{cmd::kParameterPut, static_cast<uint16_t>(ParamNum), static_cast<uint16_t>(newVal)}});
  });
}

// The limits are read through the parameters and written through their own
// commands; the two paths are not symmetric.
HRESULT CTolAxis::ReadLimit(LONG high, float factor, uint32_t failCode, FLOAT* pVal) {
  // The high word is read under the given number and the low word under the next one, in two
  // separate exchanges.
  LONG hi = 0, lo = 0;
  if (FAILED(Self()->get_Parameter(high, &hi)) || FAILED(Self()->get_Parameter(high + 1, &lo))) return Fail(failCode);
  // Halves 1 and 0x86A0 join to 100000; a factor of 1000 would make that 100.0. Dividing in double
  // avoids rounding a large raw value to a float's 24 significant bits first.
  const LONG raw = Join(static_cast<uint16_t>(hi), static_cast<uint16_t>(lo));
  *pVal = static_cast<float>(static_cast<double>(raw) / static_cast<double>(factor));
  return S_OK;
}

HRESULT CTolAxis::WriteLimit(uint16_t cmd, float factor, uint32_t failCode, FLOAT value) {
  if (Unusable()) return Fail(kErrorAddress);
  CPC* registry = CPC::Instance();
  if (!registry) return Fail(kErrorNoObject);
  const double product = static_cast<double>(value) * static_cast<double>(factor);
  // A product without a 64-bit integer value has no raw value to send;
  // converting it would be undefined.
  constexpr double kTwoTo63 = 9223372036854775808.0;
  if (!std::isfinite(product) || product < -kTwoTo63 || product >= kTwoTo63) return Fail(failCode);
  const uint32_t raw = static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(product)));
  if (!NetSendCommand(system_.Current(), address_, registry, {{cmd, High(raw), Low(raw)}})) return Fail(failCode);
  return S_OK;
}

HRESULT CTolAxis::get_MaxVelocity(FLOAT* pVal) {
  return BMC_MEMBER({
    if (!pVal) return E_POINTER;
    return ReadLimit(param::kMaxVelocityHigh, VelocityFactor(), kErrorMaxVelocityGet, pVal);
  });
}

HRESULT CTolAxis::put_MaxVelocity(FLOAT newVal) {
  return BMC_MEMBER({ return WriteLimit(cmd::kMaxVelocity, VelocityFactor(), kErrorMaxVelocityPut, newVal); });
}

HRESULT CTolAxis::get_MaxAcceleration(FLOAT* pVal) {
  return BMC_MEMBER({
    if (!pVal) return E_POINTER;
    return ReadLimit(param::kMaxAccelerationHigh, AccelerationFactor(), kErrorMaxAccelerationGet, pVal);
  });
}

HRESULT CTolAxis::put_MaxAcceleration(FLOAT newVal) {
  return BMC_MEMBER(
      { return WriteLimit(cmd::kMaxAcceleration, AccelerationFactor(), kErrorAccelerationOrJerkPut, newVal); });
}

HRESULT CTolAxis::get_MaxJerk(FLOAT* pVal) {
  return BMC_MEMBER({
    if (!pVal) return E_POINTER;
    return ReadLimit(param::kMaxJerkHigh, JerkFactor(), kErrorMaxJerkGet, pVal);
  });
}

HRESULT CTolAxis::put_MaxJerk(FLOAT newVal) {
  return BMC_MEMBER({ return WriteLimit(cmd::kMaxJerk, JerkFactor(), kErrorAccelerationOrJerkPut, newVal); });
}

// The setpoint puts and the data pairs write no trace lines of their own, on
// purpose; they share only the guard.
HRESULT CTolAxis::put_VelocitySetpoint(LONG newVal) {
  // Sends the low 16 bits unscaled, unlike Jog, which divides by 1000: -1 goes out as 0xFFFF.
  return BMC_GUARDED({ return Exchange(kErrorPairs, {{cmd::kVelocitySetpoint, static_cast<uint16_t>(newVal), 0}}); });
}

HRESULT CTolAxis::put_currentSetpoint(LONG newVal) {
  return BMC_GUARDED({ return Exchange(kErrorPairs, {{cmd::kCurrentSetpoint, static_cast<uint16_t>(newVal), 0}}); });
}

// ------------------------------------------------------------------ status

HRESULT CTolAxis::get_PositionSetpoint(LONG* pVal) {
  return BMC_MEMBER({
    if (!pVal) return E_POINTER;
    uint16_t hi = 0, lo = 0;
    if (HRESULT hr = Exchange(kErrorPositionSetpoint, {{cmd::kPositionSetpoint, 0, 0, nullptr, &hi, &lo}}); FAILED(hr))
      return hr;
    *pVal = Join(hi, lo);
    return S_OK;
  });
}

HRESULT CTolAxis::get_EncoderPosition(LONG* pVal) {
  return BMC_MEMBER({
    if (!pVal) return E_POINTER;
    uint16_t hi = 0, lo = 0;
    if (HRESULT hr = Exchange(kErrorEncoderPosition, {{cmd::kEncoderPosition, 0, 0, nullptr, &hi, &lo}}); FAILED(hr))
      return hr;
    *pVal = Join(hi, lo);
    return S_OK;
  });
}

HRESULT CTolAxis::get_Halls(ULONG* pVal) {
  return BMC_MEMBER({
    if (!pVal) return E_POINTER;
    const uint16_t reg = static_cast<uint16_t>(reg::kHallsAxis0 + reg::kStridePerAxis * axisNumber_);
    uint16_t state = 0;
    if (HRESULT hr = Exchange(kErrorHalls, {{cmd::kReadRegister, reg, 0, nullptr, &state}}); FAILED(hr)) return hr;
    *pVal = state;
    return S_OK;
  });
}

HRESULT CTolAxis::get_Done(LONG* pVal) {
  return BMC_MEMBER({ return ReadStatusFlag(kErrorDone, false, status::kMotionDone, pVal); });
}

HRESULT CTolAxis::get_NearlyDone(LONG* pVal) {
  return BMC_MEMBER({ return ReadStatusFlag(kErrorNearlyDone, false, status::kMotionNearlyDone, pVal); });
}

HRESULT CTolAxis::get_isNegativeLimit(LONG* pVal) {
  return BMC_MEMBER({ return ReadStatusFlag(kErrorMotionFlagsOrInputs, true, status::kInputNegativeLimit, pVal); });
}

HRESULT CTolAxis::get_isPositiveLimit(LONG* pVal) {
  return BMC_MEMBER({ return ReadStatusFlag(kErrorMotionFlagsOrInputs, true, status::kInputPositiveLimit, pVal); });
}

HRESULT CTolAxis::get_isIndexPulse(LONG* pVal) {
  return BMC_MEMBER({ return ReadStatusFlag(kErrorMotionFlagsOrInputs, true, status::kInputIndex, pVal); });
}

// For commands 63 and 64 the first reply word carries the set value, not an
// echo. A null pointer drops its word.

// Its entry line carries the misspelt name the hosts' logs know it by.
HRESULT CTolAxis::get_ErrorDescription(LONG* act, LONG* set) {
  return BMC_GUARDED({
    BMC_TRACE("CTolAxis::get_ErrorDiscription() - entry\n");
    uint16_t setWord = 0, actWord = 0;
    if (HRESULT hr = Exchange(kErrorPairs, {{cmd::kCurrentData, 0, 0, &setWord, &actWord}}); FAILED(hr)) return hr;
    if (act) *act = actWord;
    if (set) *set = setWord;
    return S_OK;
  });
}

HRESULT CTolAxis::get_VelocityData(LONG* actVelocity, LONG* setVelocity) {
  // The arguments run actual, set, but the reply runs set, actual; keep setWord first in the step
  // or the two values trade places.
  return BMC_GUARDED({
    uint16_t setWord = 0, actWord = 0;
    if (HRESULT hr = Exchange(kErrorPairs, {{cmd::kVelocityData, 0, 0, &setWord, &actWord}}); FAILED(hr)) return hr;
    if (actVelocity) *actVelocity = actWord;
    if (setVelocity) *setVelocity = setWord;
    return S_OK;
  });
}

HRESULT CTolAxis::get_CurrentData(LONG* actCurrent, LONG* setCurrent) {
  // The int16_t cast restores the sign: 0xFFF6 gives -10, where get_VelocityData's plain widening
  // gives 65526.
  return BMC_GUARDED({
    uint16_t setWord = 0, actWord = 0;
    if (HRESULT hr = Exchange(kErrorPairs, {{cmd::kCurrentData, 0, 0, &setWord, &actWord}}); FAILED(hr)) return hr;
    // Currents are signed 16-bit values on the drive.
    if (actCurrent) *actCurrent = static_cast<int16_t>(actWord);
    if (setCurrent) *setCurrent = static_cast<int16_t>(setWord);
    return S_OK;
  });
}

// -------------------------------------------------------------- lifecycle

void CTolAxis::FinalRelease() {
  // The network link goes with the command-sequence base.
  BMC_ENTRY("CTolAxis::FinalRelease()");
  // Nothing in this method sends a command, so it does not itself stop or disable the drive.
  BMC_EXIT("CTolAxis::FinalRelease()");
}
