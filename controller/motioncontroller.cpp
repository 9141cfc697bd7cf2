#include "controller/motioncontroller.h"

#include <string>
#include <utility>

#include "runtime/trace.h"
#include "server/pc.h"
#include "protocol/errors.h"
#include "protocol/protocol.h"
#include "protocol/words.h"

namespace {

using namespace bmc::protocol;
namespace ctl = bmc::protocol::controller;

constexpr uint16_t kFirstAnalogChannel = 1;
constexpr uint16_t kLastAnalogChannel = 6;
constexpr uint32_t kDataLogChannels = 3;
constexpr uint32_t kDiffInputsPerRegister = 6;

// Bit index taken modulo 32, as the device's word is widened to 32 bits.
LONG Bit(uint32_t word, uint32_t index) { return static_cast<LONG>((word >> (index % 32u)) & 1u); }

// The parameter behind a data log channel: any channel but 0 and 1 is 2.
uint16_t DataLogChannelParameter(ULONG channel) {
  if (channel == 0) return ctl::param::kDataLogChannel0;
  if (channel == 1) return ctl::param::kDataLogChannel1;
  return ctl::param::kDataLogChannel2;
}

// ---------------------------------------------------------- the signal table
//
// Where each data log signal lives in the controller's registers. Per-axis
// signals lie in blocks of 20 registers from 15617 and of 10 from 16001, or
// take one or two bits per axis in the shared registers 14900 and 14901.

enum class Pointer : uint8_t {
  Fixed,       // base
  Strided,     // base + stride * a
  PairedAxes,  // base + 8 * (a div 2) + (a mod 2): two axes share a block of 8
};

struct SignalRow {
  Pointer pointer;
  int32_t base;
  int32_t stride;
  uint32_t mask;     // 0 for a whole register
  int32_t maskStep;  // the mask moves by maskStep * a + maskOffset bits, for per-axis bits
  int32_t maskOffset;
  bool perAxis;  // otherwise the controller's, handed back as axis -1
};

constexpr SignalRow Whole(int32_t base, int32_t stride) { return {Pointer::Strided, base, stride, 0, 0, 0, true}; }
constexpr SignalRow Shared(int32_t reg, uint32_t mask = 0) { return {Pointer::Fixed, reg, 0, mask, 0, 0, false}; }
constexpr SignalRow AxisBits(int32_t reg, uint32_t mask, int32_t step, int32_t offset) {
  return {Pointer::Fixed, reg, 0, mask, step, offset, true};
}

constexpr SignalRow kSignals[] = {
    /*  0 */ Whole(0, 0),
    /*  1 */ Whole(16002, 10),
    /*  2 */ Whole(15619, 20),
    /*  3 */ {Pointer::PairedAxes, 15944, 0, 0, 0, 0, true},
    /*  4 */ Whole(15632, 20),
    /*  5 */ Whole(15618, 20),
    /*  6 */ Shared(14915),
    /*  7 */ Shared(15942),
    /*  8 */ Shared(15943),
    /*  9 */ Shared(15950),
    /* 10 */ Shared(15951),
    /* 11 */ Whole(15626, 20),
    /* 12 */ Whole(16003, 10),
    // Differential inputs 1 to 6: bits 7 to 12.
    /* 13 */ Shared(15936, 0x80 << 0),
    /* 14 */ Shared(15936, 0x80 << 1),
    /* 15 */ Shared(15936, 0x80 << 2),
    /* 16 */ Shared(15936, 0x80 << 3),
    /* 17 */ Shared(15936, 0x80 << 4),
    /* 18 */ Shared(15936, 0x80 << 5),
    /* 19 */ AxisBits(14901, 0x1, 1, 0),
    /* 20 */ Whole(15620, 20),
    // Bits 8 to 17 of register 14900.
    /* 21 */ Shared(14900, 1u << 8),
    /* 22 */ Shared(14900, 1u << 9),
    /* 23 */ Shared(14900, 1u << 10),
    /* 24 */ Shared(14900, 1u << 11),
    /* 25 */ Shared(14900, 1u << 12),
    /* 26 */ Shared(14900, 1u << 13),
    /* 27 */ Shared(14900, 1u << 14),
    /* 28 */ Shared(14900, 1u << 15),
    /* 29 */ Shared(14900, 1u << 16),
    /* 30 */ Shared(14900, 1u << 17),
    /* 31 */ AxisBits(14901, 0x40, 1, 0),
    /* 32 */ AxisBits(14900, 0x1, 2, 1),
    /* 33 */ Shared(14848),
    // Bits 0 to 3 of register 15936.
    /* 34 */ Shared(15936, 1u << 0),
    /* 35 */ Shared(15936, 1u << 1),
    /* 36 */ Shared(15936, 1u << 2),
    /* 37 */ Shared(15936, 1u << 3),
    /* 38 */ Whole(15617, 20),
    /* 39 */ Whole(16009, 10),
    /* 40 */ AxisBits(14900, 0x1, 2, 0),
    /* 41 */ Whole(15625, 20),
    /* 42 */ Whole(16001, 10),
};
constexpr uint32_t kSignalCount = sizeof kSignals / sizeof kSignals[0];
static_assert(kSignalCount == 43, "signals 0 to 42");

// Signed 32-bit arithmetic that wraps instead of overflowing.
int32_t Wrap(uint32_t v) { return static_cast<int32_t>(v); }

uint32_t PointerOf(const SignalRow& row, int32_t a) {
  const uint32_t ua = static_cast<uint32_t>(a);
  switch (row.pointer) {
    case Pointer::Fixed: return static_cast<uint32_t>(row.base);
    case Pointer::Strided: return static_cast<uint32_t>(row.base) + static_cast<uint32_t>(row.stride) * ua;
    case Pointer::PairedAxes: {
      // div and mod truncate toward zero, as C++ does.
      const int32_t half = a / 2, odd = a % 2;
      return static_cast<uint32_t>(row.base) + 8u * static_cast<uint32_t>(half) + static_cast<uint32_t>(odd);
    }
  }
  return 0;
}

uint32_t MaskOf(const SignalRow& row, int32_t a) {
  if (row.maskStep == 0) return row.mask;
  // Shift counts modulo 32; bits moved past bit 31 are lost.
  const int32_t shift =
      Wrap(static_cast<uint32_t>(row.maskStep) * static_cast<uint32_t>(a) + static_cast<uint32_t>(row.maskOffset));
  return row.mask << (static_cast<uint32_t>(shift) % 32u);
}

// ------------------------------------------------------------- fault texts

struct FaultText {
  uint32_t mask;
  const char* text;
};

// In the order the texts are joined, which is not the order of the bits.
constexpr FaultText kFaultTexts[] = {
    {0x0100, "Error: Fatal System Error\n"},
    {0x0400, "Error: Flash Parameter Checksum Error\n"},
    {0x0010, "Error: Operation Time Out\n"},
    {0x0020, "Error: Average Current Error\n"},
    {0x0040, "Error: Temperature Warning\n"},
    {0x1000, "Error: A2D Timed Out or DMA Fault\n"},
    {0x2000, "Error: A2D Offset Fault\n"},
    {0x0001, "Error: UART error\n"},
    {0x0800, "Error: Invalid Parameter Table in Flash\n"},
    {0x0200, "Error: Controller Start-up Incomplete\n"},
    {0x0008, "Error: Excessive Velocity Error\n"},
    {0x0004, "Error: Encoder fault\n"},
    {0x0002, "Error: Excessive Following Error\n"},
    {0x4000, "Error: Power Supply Under Voltage\n"},
    {0x8000, "Error: Power Supply Over Voltage\n"},
    {0x0080, "Error: Temperature Fault\n"},
};

}  // namespace

CTolvaController::CTolvaController() = default;
CTolvaController::~CTolvaController() = default;

bmc::dispatch::MemberTable CTolvaController::Members() {
  static const bmc::dispatch::Member members[] = {BMC_IDL_TABLE_TolvaController};
  return bmc::dispatch::TableOf(members);
}

HRESULT CTolvaController::Ready(CPC** registry) {
  if (Unusable()) return Fail(kErrorAddress);
  *registry = CPC::Instance();
  if (!*registry) return Fail(kErrorNoObject);
  return S_OK;
}

HRESULT CTolvaController::Send(CPC* registry, uint32_t failCode, std::initializer_list<CommandStep> steps) {
  if (!NetSendCommand(system_.Current(), nodeAddress_, registry, steps)) return Fail(failCode);
  return S_OK;
}

HRESULT CTolvaController::Exchange(uint32_t failCode, std::initializer_list<CommandStep> steps) {
  CPC* registry = nullptr;
  if (HRESULT hr = Ready(&registry); FAILED(hr)) return hr;
  return Send(registry, failCode, steps);
}

HRESULT CTolvaController::ReadParameter(uint16_t number, uint32_t failCode, uint16_t* value) {
  return Exchange(failCode, {{cmd::kParameterGet, number, 0, nullptr, value}});
}

HRESULT CTolvaController::ReadRegister(uint16_t number, uint32_t failCode, uint16_t* value) {
  return Exchange(failCode, {{cmd::kReadRegister, number, 0, nullptr, value}});
}

HRESULT CTolvaController::ReadOptos(uint32_t failCode, uint16_t* outputs, uint16_t* inputs) {
  return Exchange(failCode, {{ctl::cmd::kReadOptos, 0, 0, nullptr, outputs, inputs}});
}

// ------------------------------------------------------------- identity

HRESULT CTolvaController::get_Address(ULONG* pVal) {
  return BMC_MEMBER({
    if (!pVal) return E_POINTER;
    *pVal = address_;
    return S_OK;
  });
}

HRESULT CTolvaController::put_Address(ULONG newVal) {
  return BMC_MEMBER({
    // The registry's key for this controller, never a bus address.
    address_ = newVal;
    return S_OK;
  });
}

HRESULT CTolvaController::get_System(IUnknown** pVal) {
  return BMC_MEMBER({
    if (!pVal) return E_POINTER;
    *pVal = system_.Get();
    return S_OK;
  });
}

HRESULT CTolvaController::put_System(IUnknown* newVal) {
  return BMC_MEMBER({
    system_.Set(newVal);
    return S_OK;
  });
}

HRESULT CTolvaController::put_Echo(LONG /*pVal*/, LONG /*newVal*/) {
  return BMC_MEMBER({ return S_OK; });
}

HRESULT CTolvaController::get_SerialNumber(ULONG* pVal) {
  return BMC_MEMBER({
    if (!pVal) return E_POINTER;
    uint16_t serial = 0;
    if (HRESULT hr = ReadParameter(ctl::param::kSerialNumber, kErrorParameters, &serial); FAILED(hr)) return hr;
    *pVal = serial;
    return S_OK;
  });
}

HRESULT CTolvaController::get_SoftwareVersion(ULONG* pVal) {
  return BMC_MEMBER({
    if (!pVal) return E_POINTER;
    uint16_t high = 0, low = 0;
    if (HRESULT hr = Exchange(kErrorVersionOrClear, {{ctl::cmd::kSoftwareVersion, 0, 0, nullptr, &high, &low}});
        FAILED(hr))
      return hr;
    *pVal = static_cast<ULONG>(Join(high, low));
    return S_OK;
  });
}

HRESULT CTolvaController::get_SoftwareDateTime(LONG* pVal) {
  return BMC_MEMBER({
    if (!pVal) return E_POINTER;
    uint16_t high = 0, low = 0;
    if (HRESULT hr = Exchange(kErrorDateTime, {{cmd::kParameterGet, ctl::param::kSoftwareDateTime,
                                                ctl::param::kSoftwareDateTimeWord, nullptr, &high, &low}});
        FAILED(hr))
      return hr;
    *pVal = Join(high, low);
    return S_OK;
  });
}

// ----------------------------------------------------------- modes, store

HRESULT CTolvaController::get_OperationMode(LONG* pVal) {
  return BMC_MEMBER({
    if (!pVal) return E_POINTER;
    uint16_t mode = 0;
    if (HRESULT hr = ReadParameter(ctl::param::kOperationMode, kErrorParameters, &mode); FAILED(hr)) return hr;
    *pVal = mode;
    return S_OK;
  });
}

HRESULT CTolvaController::put_OperationMode(LONG newVal) {
  return BMC_MEMBER({
    return Exchange(kErrorParameters,
                    {{cmd::kParameterPut, ctl::param::kOperationMode, static_cast<uint16_t>(newVal)}});
  });
}

HRESULT CTolvaController::get_ControlMode(USHORT* pVal) {
  return BMC_MEMBER({
    if (!pVal) return E_POINTER;
    uint16_t mode = 0;
    if (HRESULT hr = ReadParameter(ctl::param::kControlMode, kErrorParameters, &mode); FAILED(hr)) return hr;
    *pVal = mode;
    return S_OK;
  });
}

HRESULT CTolvaController::put_ControlMode(USHORT newVal) {
  return BMC_MEMBER({ return Exchange(kErrorParameters, {{cmd::kParameterPut, ctl::param::kControlMode, newVal}}); });
}

HRESULT CTolvaController::SaveParameters() {
  return BMC_MEMBER({ return Exchange(kErrorSave, {{ctl::cmd::kSaveParameters, 0, 0}}); });
}

HRESULT CTolvaController::parameterRecovery() {
  return BMC_MEMBER({ return Exchange(kErrorRecovery, {{ctl::cmd::kRecoverParameters, 0, 0}}); });
}

HRESULT CTolvaController::Reset() {
  return BMC_MEMBER({
    CPC* registry = nullptr;
    if (HRESULT hr = Ready(&registry); FAILED(hr)) return hr;
    // The last step is the rate switch of the rate search: the controller
    // leaves for 115200 and the search below finds it there.
    if (HRESULT hr =
            Send(registry, kErrorReset,
                 {{cmd::kEcho, 0, 0}, {cmd::kEcho, 0, 0}, {cmd::kRateSwitch, kRateSwitchWord1, kRateSwitchWord2}});
        FAILED(hr))
      return hr;
    // Without a system there is nothing to look up: asking would file a new,
    // unconfigured network interface under a null key. A failed search is
    // not reported here; the list below shows it.
    if (const bmc::SystemKey system = system_.Current()) {
      if (TolNetInterface* net = registry->GetNetInterface(system)) {
        net->put_BaudRate(0);
        net->Release();
      }
    }
    return Send(registry, kErrorReset, {{ctl::cmd::kRestart, ctl::kRestartMode, 0}, {ctl::cmd::kStart, 0, 0}});
  });
}

// -------------------------------------------------------------- digital I/O
//
// Command 32 reports one bit per opto channel, channel n in bit n - 1, in
// 16-bit words: a set bit is an idle (off) line, so channels outside 1 to 16
// read as on.

HRESULT CTolvaController::get_DigitalOutput(LONG OptoNumber, LONG* pVal) {
  return BMC_MEMBER({
    if (!pVal) return E_POINTER;
    uint16_t outputs = 0;
    if (HRESULT hr = ReadOptos(kErrorRead, &outputs, nullptr); FAILED(hr)) return hr;
    *pVal = Bit(outputs, static_cast<uint32_t>(OptoNumber) - 1u) ? 0 : 1;
    return S_OK;
  });
}

HRESULT CTolvaController::put_DigitalOutput(LONG OptoNumber, LONG newVal) {
  return BMC_MEMBER({
    const uint16_t word = newVal == 0 ? 1 : 0;
    return Exchange(kErrorOutputPut, {{ctl::cmd::kSetOutput, static_cast<uint16_t>(OptoNumber), word}});
  });
}

HRESULT CTolvaController::get_DigitalInput(ULONG OptoNumber, LONG* pVal) {
  return BMC_MEMBER({
    if (!pVal) return E_POINTER;
    uint16_t inputs = 0;
    if (HRESULT hr = ReadOptos(kErrorDigitalInput, nullptr, &inputs); FAILED(hr)) return hr;
    *pVal = Bit(inputs, OptoNumber - 1u) ? 0 : 1;
    return S_OK;
  });
}

// --------------------------------------------------------- differential I/O

HRESULT CTolvaController::get_DifferentialInput(ULONG DiffInput, LONG* pVal) {
  return BMC_MEMBER({
    if (!pVal) return E_POINTER;
    // Six inputs per register in bits 7 to 12, where the data log places
    // them too; so the sixth of each group (DiffInput mod 6 = 0) is bit 12.
    const uint16_t reg = static_cast<uint16_t>(ctl::reg::kDiffInputs + (DiffInput - 1u) / kDiffInputsPerRegister);
    const uint32_t inGroup = DiffInput % kDiffInputsPerRegister;
    const uint32_t bit = inGroup == 0 ? 12 : 6 + inGroup;
    uint16_t word = 0;
    if (HRESULT hr = ReadRegister(reg, kErrorDifferentialInput, &word); FAILED(hr)) return hr;
    *pVal = Bit(word, bit);
    return S_OK;
  });
}

HRESULT CTolvaController::get_DiffOutput(LONG nDiffNumber, LONG /*nPeriodic*/, LONG /*nTon*/, LONG /*nToff*/,
                                         LONG* pVal) {
  return BMC_MEMBER({
    if (!pVal) return E_POINTER;
    // Four outputs per register, in bits 4 to 7.
    const bool low = nDiffNumber < 5;
    const uint16_t reg = low ? ctl::reg::kDiffOutputsLow : ctl::reg::kDiffOutputsHigh;
    const uint32_t bit = static_cast<uint32_t>(nDiffNumber) + (low ? 3u : 0u - 1u);
    uint16_t word = 0;
    if (HRESULT hr = ReadRegister(reg, kErrorRead, &word); FAILED(hr)) return hr;
    *pVal = Bit(word, bit);
    return S_OK;
  });
}

HRESULT CTolvaController::put_DiffOutput(LONG nDiffNumber, LONG nPeriodic, LONG nTon, LONG nToff, LONG newVal) {
  return BMC_MEMBER({
    uint16_t word;
    if (newVal == 0) {
      word = nPeriodic != 0 ? 0x0100 : 0;
    } else if (nPeriodic != 0) {
      // OR-ed, not packed: a Ton above 255 spills into Toff's byte.
      word = static_cast<uint16_t>((static_cast<uint32_t>(nToff) * 256u) | static_cast<uint32_t>(nTon));
    } else {
      word = 1;
    }
    const uint32_t n = static_cast<uint32_t>(nDiffNumber);
    const uint16_t selector =
        static_cast<uint16_t>(n + (nDiffNumber < 5 ? ctl::kDiffOutputSelectorLow : ctl::kDiffOutputSelectorHigh));
    // The word 256 goes first, then the output's own word, the latch and the
    // read of register 14905; a failure part-way leaves the steps before it
    // done.
    return Exchange(kErrorOutputPut, {{ctl::cmd::kSetOutput, selector, 0x0100},
                                      {ctl::cmd::kSetOutput, selector, word},
                                      {ctl::cmd::kLatchOutputs, 0, 0},
                                      {cmd::kReadRegister, ctl::reg::kOutputLatch, 0}});
  });
}

// --------------------------------------------------------------- analog

HRESULT CTolvaController::get_AnalogInput(ULONG Channel, FLOAT* pVal) {
  return BMC_MEMBER({
    if (!pVal) return E_POINTER;
    if (Unusable()) return Fail(kErrorAddress);
    if (Channel < kFirstAnalogChannel || Channel > kLastAnalogChannel) return Fail(kErrorAnalogInput);
    uint16_t raw = 0;
    if (HRESULT hr =
            Exchange(kErrorAnalogInput, {{ctl::cmd::kAnalogInput, static_cast<uint16_t>(Channel), 0, nullptr, &raw}});
        FAILED(hr))
      return hr;
    double value;
    switch (Channel) {
      case 1: value = raw / 100.0; break;
      case 2: value = static_cast<int16_t>(raw) / 100.0; break;
      case 3: {
        // Volts from the 12-bit converter at 3.3 V, then steps of 10 mV above
        // 0.5 V. The fraction is rounded to single precision on the way, and
        // the results hosts expect depend on it.
        const float fraction = static_cast<float>(raw / 4096.0);
        value = (fraction * 3.3 - 0.5) / 0.01;
        break;
      }
      default: value = raw; break;
    }
    *pVal = static_cast<float>(value);
    return S_OK;
  });
}

// --------------------------------------------------------------- data log

HRESULT CTolvaController::get_DataLogTime(LONG* pVal) {
  return BMC_MEMBER({
    if (!pVal) return E_POINTER;
    uint16_t time = 0;
    if (HRESULT hr = ReadParameter(ctl::param::kDataLogTime, kErrorDataLogRead, &time); FAILED(hr)) return hr;
    *pVal = static_cast<int16_t>(time);
    return S_OK;
  });
}

HRESULT CTolvaController::put_DataLogTime(LONG newVal) {
  return BMC_MEMBER({
    return Exchange(kErrorDataLogWrite,
                    {{cmd::kParameterPut, ctl::param::kDataLogTime, static_cast<uint16_t>(newVal)}});
  });
}

HRESULT CTolvaController::get_DataLogAutoTrigger(ULONG* pVal) {
  return BMC_MEMBER({
    if (!pVal) return E_POINTER;
    uint16_t trigger = 0;
    if (HRESULT hr = ReadParameter(ctl::param::kDataLogAutoTrigger, kErrorDataLogRead, &trigger); FAILED(hr)) return hr;
    *pVal = static_cast<ULONG>(static_cast<LONG>(static_cast<int16_t>(trigger)));
    return S_OK;
  });
}

HRESULT CTolvaController::put_DataLogAutoTrigger(ULONG newVal) {
  return BMC_MEMBER({
    CPC* registry = nullptr;
    if (HRESULT hr = Ready(&registry); FAILED(hr)) return hr;
    if (newVal != 0 && newVal != 1) return Fail(kErrorAutoTriggerValue);
    return Send(registry, kErrorDataLogWrite,
                {{cmd::kParameterPut, ctl::param::kDataLogAutoTrigger, static_cast<uint16_t>(newVal)}});
  });
}

HRESULT CTolvaController::get_DataLogChannel(ULONG Channel, ULONG /*AxisNumber*/, LONG* Signal) {
  return BMC_MEMBER({
    if (!Signal) return E_POINTER;
    bmc::dispatch::WriteOutValue(Signal, -1);  // what a host reads when the member fails
    uint16_t selected = 0;
    if (HRESULT hr = ReadParameter(DataLogChannelParameter(Channel), kErrorDataLogChannelOrTrigger, &selected);
        FAILED(hr))
      return hr;
    *Signal = selected;
    return S_OK;
  });
}

HRESULT CTolvaController::put_DataLogChannel(ULONG Channel, ULONG /*AxisNumber*/, LONG newVal) {
  return BMC_MEMBER({
    if (Channel >= kDataLogChannels) return Fail(kErrorDataLogChannel);
    // Nine signal selectors; anything else records nothing.
    const uint16_t selector = newVal >= 0 && newVal <= 8 ? static_cast<uint16_t>(newVal) : 0;
    return Exchange(kErrorDataLogChannelOrTrigger, {{cmd::kParameterPut, DataLogChannelParameter(Channel), selector}});
  });
}

HRESULT CTolvaController::TriggerDataLog() {
  return BMC_MEMBER({ return Exchange(kErrorDataLogChannelOrTrigger, {{ctl::cmd::kTriggerDataLog, 0, 0}}); });
}

HRESULT CTolvaController::get_DataLog(LONG Channel, ULONG SampleIndex, LONG* pVal) {
  return BMC_MEMBER({
    if (!pVal) return E_POINTER;
    CPC* registry = nullptr;
    if (HRESULT hr = Ready(&registry); FAILED(hr)) return hr;
    if (Channel < 0 || Channel >= static_cast<LONG>(kDataLogChannels) || SampleIndex > ctl::kDataLogLastSample)
      return Fail(kErrorDataLogSample);
    uint16_t sample = 0;
    const uint16_t code = static_cast<uint16_t>(ctl::cmd::kDataLogSample0 + Channel);
    if (HRESULT hr =
            Send(registry, kErrorDataLogSample, {{code, static_cast<uint16_t>(SampleIndex), 0, nullptr, &sample}});
        FAILED(hr))
      return hr;
    *pVal = sample;
    return S_OK;
  });
}

HRESULT CTolvaController::GetDataLogInfo(LONG Signal, LONG AxisNumber, LONG* ipOutAxisNumber, ULONG* ipOutPointer,
                                         ULONG* ipOutLogmask) {
  return BMC_MEMBER({
    // A table lookup only: no bus, no registry. The axis number is handed
    // back before the signal is checked.
    if (ipOutAxisNumber) bmc::dispatch::WriteOutValue(ipOutAxisNumber, AxisNumber);
    if (static_cast<ULONG>(Signal) >= kSignalCount) return Fail(kErrorSignal);
    const SignalRow& row = kSignals[Signal];
    if (!row.perAxis && ipOutAxisNumber) *ipOutAxisNumber = -1;
    if (ipOutPointer) *ipOutPointer = PointerOf(row, AxisNumber);
    if (ipOutLogmask) *ipOutLogmask = MaskOf(row, AxisNumber);
    return S_OK;
  });
}

// ------------------------------------------------------------------ faults

HRESULT CTolvaController::ClearErrors() {
  return BMC_MEMBER({ return Exchange(kErrorVersionOrClear, {{ctl::cmd::kClearErrors, 0, 0}}); });
}

HRESULT CTolvaController::get_Error(LONG* pVal) {
  return BMC_MEMBER({
    if (!pVal) return E_POINTER;
    uint16_t low = 0, high = 0;
    if (HRESULT hr = Exchange(kErrorRead, {{ctl::cmd::kErrorWord, 0, 0, nullptr, &low, &high}}); FAILED(hr)) return hr;
    *pVal = Join(high, low);
    return S_OK;
  });
}

HRESULT CTolvaController::get_ErrorDescription(ULONG err, BSTR* pVal) {
  return BMC_MEMBER({
    if (!pVal) return E_POINTER;
    std::string text;
    for (const FaultText& f : kFaultTexts)
      if (err & f.mask) text += f.text;
    *pVal = nullptr;  // no fault known: the empty (null) string
    if (!text.empty()) {
      *pVal = bmc::AllocBstr(text);
      if (!*pVal) return E_OUTOFMEMORY;
    }
    return S_OK;
  });
}

// -------------------------------------------------------------------- axes

HRESULT CTolvaController::get_Axis(LONG AxisNumber, TolAxis** pVal) {
  return BMC_MEMBER({
    // Every call moves the controller's own frames to the axis asked for,
    // whatever follows.
    nodeAddress_ = static_cast<uint16_t>(AxisNumber);
    if (!pVal) return E_POINTER;
    *pVal = nullptr;  // no reference is handed out on failure
    if (AxisNumber < 0 || static_cast<size_t>(AxisNumber) >= kAxisSlots) return Fail(kErrorAxis);
    TolAxis*& slot = axes_[static_cast<size_t>(AxisNumber)];
    if (slot) {
      slot->AddRef();
      *pVal = slot;
      return S_OK;
    }
    TolAxis* made = nullptr;
    if (FAILED(bmc::CreateInstanceByProgID("BrenikMotionCtrl.TolAxis.1", TolAxis::Iid(),
                                           reinterpret_cast<void**>(&made))) ||
        !made)
      return Fail(kErrorAxis);
    slot = made;  // the table keeps the creation reference for the controller's life
    {
      // Handed on only while it is proven alive; a system gone meanwhile
      // reaches the axis as none.
      bmc::Ref<IUnknown> system(system_.Get());
      made->put_System(system.get());
    }
    made->put_Address(nodeAddress_);
    made->put_AxisNumber(static_cast<ULONG>(AxisNumber));
    // A drive that does not answer leaves its axis in the table, configured:
    // the next call for it hands it out without a probe.
    CPC* registry = nullptr;
    if (HRESULT hr = Ready(&registry); FAILED(hr)) return hr;
    uint16_t probe = 0;
    if (HRESULT hr = Send(registry, kErrorRead, {{cmd::kEcho, 0, 0, nullptr, &probe}}); FAILED(hr)) return hr;
    made->AddRef();
    *pVal = made;
    return S_OK;
  });
}

void CTolvaController::FinalRelease() {
  // The network link goes with the command-sequence base, after the axes;
  // an axis a host still holds keeps its own link.
  BMC_ENTRY("CTolvaController::FinalRelease()");
  for (TolAxis*& axis : axes_)
    if (axis) std::exchange(axis, nullptr)->Release();
  system_.Clear();  // an object a host stored; a system object was never counted
  BMC_EXIT("CTolvaController::FinalRelease()");
}
