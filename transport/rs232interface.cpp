#include "transport/rs232interface.h"

#include <algorithm>
#include <iterator>
#include <new>

#include "runtime/trace.h"
#include "transport/frame.h"
#include "protocol/protocol.h"
#include "transport/portsettings.h"

namespace bmc {
namespace {

using Hold = std::lock_guard<std::recursive_mutex>;

}  // namespace

CRS232Interface::CRS232Interface(std::unique_ptr<SerialPort> port, Clock& clock)
    : CNetworkInterface(std::move(port)), m_clock(clock) {
  static_assert(std::size(protocol::kLineRates) == std::tuple_size_v<decltype(m_rates)>, "one rate table");
  std::copy(std::begin(protocol::kLineRates), std::end(protocol::kLineRates), m_rates.begin());
  BMC_TRACE("CRS232Interface::CRS232Interface() - entry\n");
  BMC_TRACE("CRS232Interface::CRS232Interface() - exit\n");
}

CRS232Interface::~CRS232Interface() {
  BMC_TRACE("CRS232Interface::~CRS232Interface() - entry\n");
  m_portName.reset();
  BMC_TRACE("CRS232Interface::~CRS232Interface() - exit\n");
}

bool CRS232Interface::IsValidPortName(const std::string& name) {
  if (name.size() != 4) return false;
  if (name[0] != 'C' || name[1] != 'O' || name[2] != 'M') return false;
  const signed char digit = static_cast<signed char>(name[3]);
  return digit > '0' && digit <= '9';
}

bool CRS232Interface::IsListedRate(int32_t rate) const {
  return std::find(m_rates.begin(), m_rates.end(), rate) != m_rates.end();
}

bool CRS232Interface::SetPortName(const std::string& name) {
  try {
    BMC_TRACE("CRS232Interface::SetPortName() - entry\n");
    Hold hold(m_portLock);
    m_portName.reset();
    if (!IsValidPortName(name)) return false;
    try {
      m_portName = name;
    } catch (const std::bad_alloc&) {
      m_portName.reset();
      return false;
    }
    if (m_port->IsOpen()) Close();
    Open();
    if (!m_port->IsOpen()) return false;
    BMC_TRACE("CRS232Interface::SetPortName() - exit\n");
    return true;
  } catch (const std::bad_alloc&) {
    // Out of memory (a name, a settings text): the operation did not happen.
    return false;
  }
}

void CRS232Interface::Open() {
  try {
    BMC_TRACE("CRS232Interface::Open() - entry\n");
    Hold hold(m_portLock);
    if (!m_portName || !m_port->Open(*m_portName)) return;
    m_currentRate = kDefaultRate;
    if (!m_port->SetupQueues(kQueueBytes, kQueueBytes)) {
      Close();
      return;
    }
    // No rate recorded, so SetBaudRate really configures the port.
    m_currentRate = -1;
    if (!SetBaudRate(kDefaultRate)) {
      // A port we cannot configure is of no use; leave it closed rather than
      // open at an unknown rate.
      Close();
      m_currentRate = kDefaultRate;
      return;
    }
    BMC_TRACE("CRS232Interface::Open() - exit\n");
  } catch (const std::bad_alloc&) {
    // Out of memory (a name, a settings text): the operation did not happen.
    if (m_port->IsOpen()) m_port->Close();
    m_currentRate = kDefaultRate;
    return;
  }
}

bool CRS232Interface::TestBaudRate(int32_t rate) {
  BMC_TRACE("CRS232Interface::TestBaudRate() - entry\n");
  Hold hold(m_portLock);
  if (!m_port->IsOpen()) return false;
  if (!m_port->ApplySettings(PortSettingsText(rate))) return false;
  m_port->PurgeReceive();
  m_port->PurgeTransmit();
  BMC_TRACE("CRS232Interface::TestBaudRate() - exit\n");
  return true;
}

bool CRS232Interface::ScanBaudRate() {
  BMC_TRACE("CRS232Interface::ScanBaudRate() - entry\n");
  Hold hold(m_portLock);
  // On failure the port goes back to the recorded rate, so that the recorded
  // rate and the port agree whatever rate the search stopped at.
  auto fail = [this] {
    if (IsListedRate(m_currentRate)) TestBaudRate(m_currentRate);
    return false;
  };
  int32_t found = 0;
  for (int32_t rate : m_rates) {
    if (!TestBaudRate(rate)) continue;
    // The probe and the switch go to bus address 0, which every controller on
    // the line answers during the search.
    if (SendCommand(0, protocol::cmd::kEcho, 0, 0, nullptr, nullptr, nullptr)) {
      found = rate;
      break;
    }
  }
  if (found == 0) return fail();
  BMC_TRACE("CRS232Interface::ScanBaudRate() - Controller found\n");
  // Once switched, the controller answers only at the fast rate: a line whose
  // own side cannot take it (an adapter, a fixed-rate bridge) would lose the
  // controller for good. Such a line stays where the controller was found.
  if (found != kFastRate) {
    const bool fastPossible = TestBaudRate(kFastRate);
    if (!TestBaudRate(found)) return fail();
    if (!fastPossible) {
      BMC_TRACE("CRS232Interface::ScanBaudRate() - the line cannot run at 115200; it stays at the rate found\n");
      m_currentRate = found;
      return false;
    }
  }
  if (!SendCommand(0, protocol::cmd::kRateSwitch, protocol::kRateSwitchWord1, protocol::kRateSwitchWord2, nullptr,
                   nullptr, nullptr))
    return fail();
  if (!TestBaudRate(kFastRate)) return fail();
  if (!SendCommand(0, protocol::cmd::kEcho, 0, 0, nullptr, nullptr, nullptr)) return fail();
  m_currentRate = kFastRate;
  BMC_TRACE("CRS232Interface::ScanBaudRate() - exit\n");
  return true;
}

bool CRS232Interface::SetBaudRate(int32_t rate) {
  try {
    BMC_TRACE("CRS232Interface::SetBaudRate() - entry\n");
    Hold hold(m_portLock);
    if (rate == m_currentRate) {
      BMC_TRACE("CRS232Interface::SetBaudRate() - exit\n");
      return true;
    }
    if (rate == 0) {
      if (!ScanBaudRate()) return false;
      BMC_TRACE("CRS232Interface::SetBaudRate() - exit\n");
      return true;
    }
    if (!IsListedRate(rate)) return false;
    // Recording a rate the port is not at would make every later request to
    // set that rate a silent no-op.
    if (!TestBaudRate(rate)) return false;
    m_currentRate = rate;
    BMC_TRACE("CRS232Interface::SetBaudRate() - exit\n");
    return true;
  } catch (const std::bad_alloc&) {
    // Out of memory (a name, a settings text): the operation did not happen.
    return false;
  }
}

bool CRS232Interface::Send(uint8_t* frame) {
  BMC_TRACE("CRS232Interface::Send() - entry\n");
  Hold hold(m_portLock);
  if (!m_port->IsOpen()) return false;
  // Drops whatever an earlier exchange left behind, a reply that came after
  // its time-out included.
  m_port->PurgeReceive();
  m_port->PurgeTransmit();
  frame::SetCheckBytes(frame);
  if (!m_port->Write(frame, frame::kSize)) return false;
  BMC_TRACE("CRS232Interface::Send() - exit\n");
  return true;
}

bool CRS232Interface::Recv(uint8_t* frame) {
  Hold hold(m_portLock);
  return Recv(frame, Deadline(m_clock, m_timeout));
}

bool CRS232Interface::Recv(uint8_t* frame, const Deadline& deadline) {
  BMC_TRACE("CRS232Interface::Recv() - entry\n");
  Hold hold(m_portLock);
  size_t queued = 0;
  for (;;) {
    queued = m_port->QueuedBytes();
    if (queued >= frame::kSize) break;
    // A line that has hung up fails at once, whatever the time-out. A wait
    // may end early (a signal); the deadline then gives what is left of it.
    if (!m_port->WaitForInput(queued, deadline.LeftMs())) return false;
    if (deadline.Passed()) break;
  }
  if (queued < frame::kSize) return false;
  if (!m_port->Read(frame, frame::kSize)) return false;
  if (!frame::CheckBytesValid(frame)) return false;
  BMC_TRACE("CRS232Interface::Recv() - exit\n");
  return true;
}

bool CRS232Interface::SendCommand(uint16_t Address, uint16_t Cmd, uint16_t CmdParameter1, uint16_t CmdParameter2,
                                  uint16_t* Msg, uint16_t* MsgParameter1, uint16_t* MsgParameter2) {
  try {
    BMC_TRACE("CRS232Interface::SendCommand() - entry\n");
    Hold hold(m_portLock);
    // One deadline for the whole exchange, taken before the request goes out.
    const Deadline deadline(m_clock, m_timeout);
    frame::Bytes buf{};
    frame::PutWords(buf.data(), frame::Words{frame::Word0(Address, Cmd), CmdParameter1, CmdParameter2});
    if (!Send(buf.data())) return false;
    if (!Recv(buf.data(), deadline)) return false;
    const frame::Words reply = frame::GetWords(buf.data());
    if (Msg) *Msg = reply.w0;
    if (MsgParameter1) *MsgParameter1 = reply.p1;
    if (MsgParameter2) *MsgParameter2 = reply.p2;
    BMC_TRACE("CRS232Interface::SendCommand() - exit\n");
    return true;
  } catch (const std::bad_alloc&) {
    // Out of memory (a name, a settings text): the operation did not happen.
    return false;
  }
}

}  // namespace bmc
