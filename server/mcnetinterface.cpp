#include "server/mcnetinterface.h"

#include <new>

#include "runtime/trace.h"
#include "server/pc.h"
#include "transport/protocol.h"
#include "transport/rs232interface.h"

namespace {

constexpr uint32_t kErrorNetworkName = 0x2;
constexpr uint32_t kErrorInsufficientMemory = 0x3;
constexpr uint32_t kErrorNotCreated = 0x4;
constexpr uint32_t kErrorSendCommand = 0x5;
constexpr uint32_t kErrorCommunication = 0x6;


}  // namespace

CTolNetInterface::CTolNetInterface() {
  BMC_ENTRY("CTolNetInterface::CTolNetInterface()");
  BMC_EXIT("CTolNetInterface::CTolNetInterface()");
}

CTolNetInterface::~CTolNetInterface() = default;

bmc::dispatch::MemberTable CTolNetInterface::Members() {
  using I = TolNetInterface;
  static const bmc::dispatch::Member members[] = {
      BMC_GET(1, "NetworkType", &I::get_NetworkType),
      BMC_PUT(1, "NetworkType", &I::put_NetworkType),
      BMC_GET(2, "PortName", &I::get_PortName),
      BMC_PUT(2, "PortName", &I::put_PortName),
      BMC_GET(3, "BaudRate", &I::get_BaudRate),
      BMC_PUT(3, "BaudRate", &I::put_BaudRate),
      BMC_GET(4, "Timeout", &I::get_Timeout),
      BMC_PUT(4, "Timeout", &I::put_Timeout),
      BMC_METHOD(5, "SendCommand", &I::SendCommand),
      BMC_PUT(6, "Echo", &I::put_Echo),
      BMC_PUT(7, "PexaBaudrate", &I::put_PexaBaudrate),
      BMC_GET(8, "System", &I::get_System),
      BMC_PUT(8, "System", &I::put_System),
  };
  return bmc::dispatch::TableOf(members);
}

HRESULT CTolNetInterface::get_NetworkType(BSTR* pVal) {
  BMC_ENTRY("CTolNetInterface::get_NetworkType()");
  if (!pVal) return E_POINTER;
  *pVal = nullptr;
  if (m_transport) {
    if (auto name = m_transport->GetTypeName()) {
      *pVal = bmc::AllocBstr(*name);
      if (!*pVal) return E_OUTOFMEMORY;
    }
  }
  BMC_EXIT("CTolNetInterface::get_NetworkType()");
  return S_OK;
}

HRESULT CTolNetInterface::put_NetworkType(BSTR newVal) {
  BMC_ENTRY("CTolNetInterface::put_NetworkType()");
  const std::string name = bmc::NarrowFromBstr(newVal).value_or("");
  if (m_transport) {
    if (m_transport->GetTypeName() == name) {
      BMC_EXIT("CTolNetInterface::put_NetworkType()");
      return S_OK;  // the same type again: an open port stays open
    }
    m_transport.reset();
  }
  if (name != "RS232") return Fail(kErrorNetworkName);
  std::unique_ptr<bmc::CNetworkInterface> made(new (std::nothrow) bmc::CRS232Interface());
  if (!made || !made->SetTypeName(name)) return Fail(kErrorInsufficientMemory);
  m_transport = std::move(made);
  BMC_EXIT("CTolNetInterface::put_NetworkType()");
  return S_OK;
}

HRESULT CTolNetInterface::get_PortName(BSTR* pVal) {
  BMC_ENTRY("CTolNetInterface::get_PortName()");
  if (!pVal) return E_POINTER;
  *pVal = nullptr;
  if (m_transport) {
    *pVal = bmc::AllocBstr(m_transport->GetPortName().value_or(""));
    if (!*pVal) return E_OUTOFMEMORY;
  }
  BMC_EXIT("CTolNetInterface::get_PortName()");
  return S_OK;
}

HRESULT CTolNetInterface::put_PortName(BSTR newVal) {
  BMC_ENTRY("CTolNetInterface::put_PortName()");
  // Without a transport there is no port to select: saying so beats a
  // silent success that leaves the host believing a port is open.
  if (!m_transport) return Fail(kErrorNotCreated);
  if (!m_transport->SetPortName(bmc::NarrowFromBstr(newVal).value_or(""))) return Fail(kErrorCommunication);
  BMC_EXIT("CTolNetInterface::put_PortName()");
  return S_OK;
}

HRESULT CTolNetInterface::get_BaudRate(LONG* pVal) {
  BMC_ENTRY("CTolNetInterface::get_BaudRate()");
  if (!m_transport) return Fail(kErrorNotCreated);
  if (!pVal) return E_POINTER;
  *pVal = m_transport->GetBaudRate();
  BMC_EXIT("CTolNetInterface::get_BaudRate()");
  return S_OK;
}

HRESULT CTolNetInterface::put_BaudRate(LONG newVal) {
  BMC_ENTRY("CTolNetInterface::put_BaudRate()");
  if (!m_transport) return Fail(kErrorNotCreated);
  if (!m_transport->SetBaudRate(newVal)) return Fail(kErrorNotCreated);
  BMC_EXIT("CTolNetInterface::put_BaudRate()");
  return S_OK;
}

HRESULT CTolNetInterface::get_Timeout(LONG* pVal) {
  BMC_ENTRY("CTolNetInterface::get_Timeout()");
  if (!m_transport) return Fail(kErrorNotCreated);
  if (!pVal) return E_POINTER;
  *pVal = m_transport->GetTimeout();
  BMC_EXIT("CTolNetInterface::get_Timeout()");
  return S_OK;
}

HRESULT CTolNetInterface::put_Timeout(LONG newVal) {
  BMC_ENTRY("CTolNetInterface::put_Timeout()");
  if (!m_transport) return Fail(kErrorNotCreated);
  m_transport->SetTimeout(newVal);
  BMC_EXIT("CTolNetInterface::put_Timeout()");
  return S_OK;
}

HRESULT CTolNetInterface::SendCommand(USHORT Address, USHORT Cmd, USHORT CmdParameter1, USHORT CmdParameter2,
                                      USHORT* Msg, USHORT* MsgParameter1, USHORT* MsgParameter2) {
  BMC_ENTRY("CTolNetInterface::SendCommand()");
  if (!m_transport) return Fail(kErrorNotCreated);
  if (!m_transport->SendCommand(Address, Cmd, CmdParameter1, CmdParameter2, Msg, MsgParameter1, MsgParameter2))
    return Fail(kErrorSendCommand);
  BMC_EXIT("CTolNetInterface::SendCommand()");
  return S_OK;
}

HRESULT CTolNetInterface::put_Echo(ULONG newVal) {
  BMC_ENTRY("CTolNetInterface::put_Echo()");
  if (!m_transport) return Fail(kErrorNotCreated);
  uint16_t msg = 0, p1 = 0, p2 = 0;
  const uint16_t address = static_cast<uint16_t>(newVal);
  if (!m_transport->SendCommand(address, bmc::protocol::cmd::kEcho, 0, 0, &msg, &p1, &p2)) return Fail(kErrorSendCommand);
  const uint16_t expected = static_cast<uint16_t>((newVal % 256) * 256 + bmc::protocol::cmd::kEcho);
  if (msg != expected || p1 != 0 || p2 != 0) {
    bmc::ClearError();  // fails without a text of its own
    return E_FAIL;
  }
  BMC_EXIT("CTolNetInterface::put_Echo()");
  return S_OK;
}

HRESULT CTolNetInterface::put_PexaBaudrate(ULONG err, ULONG newVal) {
  BMC_ENTRY("CTolNetInterface::put_PexaBaudrate()");
  if (!m_transport) return Fail(kErrorNotCreated);
  // A rate command that got no answer must not look like one that did.
  if (!m_transport->SendCommand(static_cast<uint16_t>(err), bmc::protocol::cmd::kRateSwitch, static_cast<uint16_t>(newVal), 0, nullptr,
                                nullptr, nullptr))
    return Fail(kErrorSendCommand);
  BMC_EXIT("CTolNetInterface::put_PexaBaudrate()");
  return S_OK;
}

HRESULT CTolNetInterface::get_System(IUnknown** pVal) {
  BMC_ENTRY("CTolNetInterface::get_System()");
  if (!pVal) return E_POINTER;
  // The reference is not counted: once its system object is gone it must
  // not be handed out again.
  IUnknown* system = m_system;
  if (system && m_systemIsSystemObject && !CPC::IsLiveSystem(system)) system = nullptr;
  if (system) system->AddRef();
  *pVal = system;
  BMC_EXIT("CTolNetInterface::get_System()");
  return S_OK;
}

HRESULT CTolNetInterface::put_System(IUnknown* newVal) {
  BMC_ENTRY("CTolNetInterface::put_System()");
  m_system = newVal;
  m_systemIsSystemObject = CPC::IsLiveSystem(newVal);
  BMC_EXIT("CTolNetInterface::put_System()");
  return S_OK;
}

void CTolNetInterface::FinalRelease() {
  BMC_ENTRY("CTolNetInterface::FinalRelease()");
  m_transport.reset();
  BMC_EXIT("CTolNetInterface::FinalRelease()");
}
