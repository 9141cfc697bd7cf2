// The controller's own commands in the model. They work on the state of the
// bus address the frame went to, as the axis commands do: a controller that
// has asked for axis n talks to address n.
#include <optional>

#include "sim/controller_model.h"
#include "protocol/protocol.h"
#include "protocol/words.h"

namespace bmc::sim {
namespace {

using Handler = ControllerModel::Handler;
using protocol::High;
using protocol::Low;
namespace ctl = protocol::controller;

// Sends the request's three words back unchanged, for commands that have no value to report.
Reply Ack(const Request& r) { return Reply{r.word0, r.p1, r.p2}; }

// Looks up with find, so reading a parameter that was never set gives 0 and adds no entry.
uint16_t Param(const AxisState& a, uint16_t n) {
  auto it = a.parameters.find(n);
  return it == a.parameters.end() ? 0 : it->second;
}

// The channel must be 0 to 2, as it indexes the table unchecked.
uint16_t DataLogSelector(const AxisState& a, size_t channel) {
  static constexpr uint16_t kParams[] = {ctl::param::kDataLogChannel0, ctl::param::kDataLogChannel1,
                                         ctl::param::kDataLogChannel2};
  return Param(a, kParams[channel]);
}

// The high byte picks one of two registers and the low byte a bit from 4 to 7: 0x0105 means bit 5
// of the high register, while 0x0205 and 0x0003 are refused.
bool IsDiffOutputSelector(uint16_t s) {
  const uint16_t bit = s & 0xFF;
  return (s >> 8) <= 1 && bit >= 4 && bit <= 7;
}

// The controller's life and its stored state: restart, version, faults,
// the saved parameter set.
void InstallStateHandlers(std::map<uint8_t, Handler>& table) {
  table[ctl::cmd::kRestart] = [](ControllerModel& m, const Request& r) -> std::optional<Reply> {
    ++m.AxisLocked(r.address).restarts;
    return Ack(r);
  };
  table[ctl::cmd::kSoftwareVersion] = [](ControllerModel& m, const Request& r) -> std::optional<Reply> {
    const uint32_t v = m.AxisLocked(r.address).softwareVersion;
    return Reply{r.word0, High(v), Low(v)};
  };
  table[ctl::cmd::kStart] = [](ControllerModel&, const Request& r) -> std::optional<Reply> { return Ack(r); };
  table[ctl::cmd::kClearErrors] = [](ControllerModel& m, const Request& r) -> std::optional<Reply> {
    m.AxisLocked(r.address).faults = 0;
    return Ack(r);
  };
  table[ctl::cmd::kErrorWord] = [](ControllerModel& m, const Request& r) -> std::optional<Reply> {
    const uint32_t f = m.AxisLocked(r.address).faults;
    return Reply{r.word0, Low(f), High(f)};  // low half first, unlike the other 32-bit values
  };
  table[ctl::cmd::kSaveParameters] = [](ControllerModel& m, const Request& r) -> std::optional<Reply> {
    AxisState& a = m.AxisLocked(r.address);
    a.savedParameters = a.parameters;
    return Ack(r);
  };
  // Recovery brings back the set saved last; before any save that is the
  // factory set, every parameter 0.
  table[ctl::cmd::kRecoverParameters] = [](ControllerModel& m, const Request& r) -> std::optional<Reply> {
    AxisState& a = m.AxisLocked(r.address);
    a.parameters = a.savedParameters;
    return Ack(r);
  };
  // The software date and time is read like a parameter, but answers with
  // both halves.
  Handler readParameter = table[protocol::cmd::kParameterGet];
  table[protocol::cmd::kParameterGet] = [readParameter](ControllerModel& m, const Request& r) -> std::optional<Reply> {
    if (r.p1 == ctl::param::kSoftwareDateTime && r.p2 == ctl::param::kSoftwareDateTimeWord) {
      const uint32_t v = static_cast<uint32_t>(m.AxisLocked(r.address).softwareDateTime);
      return Reply{r.word0, High(v), Low(v)};
    }
    return readParameter ? readParameter(m, r) : std::optional<Reply>(Reply{r.word0, 0, 0});
  };
}

// Inputs, outputs and the data log.
void InstallInputOutputHandlers(std::map<uint8_t, Handler>& table) {
  for (uint8_t channel = 0; channel < 3; ++channel) {
    table[static_cast<uint8_t>(ctl::cmd::kDataLogSample0 + channel)] =
        [channel](ControllerModel& m, const Request& r) -> std::optional<Reply> {
      const std::vector<uint16_t>& s = m.AxisLocked(r.address).samples[channel];
      return Reply{r.word0, r.p1 < s.size() ? s[r.p1] : uint16_t{0}, 0};
    };
  }
  table[ctl::cmd::kLatchOutputs] = [](ControllerModel& m, const Request& r) -> std::optional<Reply> {
    AxisState& a = m.AxisLocked(r.address);
    for (const auto& [selector, word] : a.pendingDiffOutputs) {
      uint16_t& reg = a.registers[(selector >> 8) ? ctl::reg::kDiffOutputsHigh : ctl::reg::kDiffOutputsLow];
      const uint16_t bit = static_cast<uint16_t>(1u << (selector & 0xFF));
      reg = (word & 0xFF) ? static_cast<uint16_t>(reg | bit) : static_cast<uint16_t>(reg & ~bit);
    }
    a.pendingDiffOutputs.clear();
    return Ack(r);
  };
  table[ctl::cmd::kSetOutput] = [](ControllerModel& m, const Request& r) -> std::optional<Reply> {
    AxisState& a = m.AxisLocked(r.address);
    if (r.p1 >= 1 && r.p1 <= 16) {
      const uint16_t bit = static_cast<uint16_t>(1u << (r.p1 - 1));
      a.optoOutputs = r.p2 ? static_cast<uint16_t>(a.optoOutputs | bit) : static_cast<uint16_t>(a.optoOutputs & ~bit);
    }
    if (IsDiffOutputSelector(r.p1)) a.pendingDiffOutputs[r.p1] = r.p2;
    return Ack(r);
  };
  table[ctl::cmd::kReadOptos] = [](ControllerModel& m, const Request& r) -> std::optional<Reply> {
    const AxisState& a = m.AxisLocked(r.address);
    return Reply{r.word0, a.optoOutputs, a.optoInputs};
  };
  table[ctl::cmd::kAnalogInput] = [](ControllerModel& m, const Request& r) -> std::optional<Reply> {
    const AxisState& a = m.AxisLocked(r.address);
    return Reply{r.word0, r.p1 < a.analog.size() ? a.analog[r.p1] : uint16_t{0}, 0};
  };
  table[ctl::cmd::kTriggerDataLog] = [](ControllerModel& m, const Request& r) -> std::optional<Reply> {
    AxisState& a = m.AxisLocked(r.address);
    ++a.triggers;
    for (size_t c = 0; c < a.samples.size(); ++c) {
      const uint32_t selector = DataLogSelector(a, c);
      a.samples[c].resize(kDataLogSamples);
      for (size_t i = 0; i < kDataLogSamples; ++i) a.samples[c][i] = static_cast<uint16_t>(selector * 1000u + i);
    }
    return Ack(r);
  };
}

}  // namespace

// Over the axis handlers: the parameter read is wrapped, not replaced.
void InstallControllerHandlers(std::map<uint8_t, Handler>& table) {
  InstallStateHandlers(table);
  InstallInputOutputHandlers(table);
}

}  // namespace bmc::sim
