#include "server/mcnetinterface.h"

#include <new>
#include <optional>
#include <string>

#include "runtime/trace.h"
#include "server/pc.h"
#include "protocol/errors.h"
#include "protocol/protocol.h"
#include "transport/rs232interface.h"

namespace {

using bmc::protocol::kErrorCommunication;
using bmc::protocol::kErrorInsufficientMemory;
using bmc::protocol::kErrorNetworkName;
using bmc::protocol::kErrorNotCreated;
using bmc::protocol::kErrorSendCommand;

using Hold = std::lock_guard<std::mutex>;

}  // namespace

CTolNetInterface::CTolNetInterface() {
  BMC_ENTRY("CTolNetInterface::CTolNetInterface()");
  BMC_EXIT("CTolNetInterface::CTolNetInterface()");
}

CTolNetInterface::~CTolNetInterface() = default;

bmc::dispatch::MemberTable CTolNetInterface::Members() {
  static const bmc::dispatch::Member members[] = {BMC_IDL_TABLE_TolNetInterface};
  return bmc::dispatch::TableOf(members);
}

HRESULT CTolNetInterface::get_NetworkType(BSTR* pVal) {
  return BMC_MEMBER({
    if (!pVal) return E_POINTER;
    *pVal = nullptr;
    Hold hold(transportLock_);
    if (transport_) {
      if (auto name = transport_->GetTypeName()) {
        *pVal = bmc::AllocBstr(*name);
        if (!*pVal) return E_OUTOFMEMORY;
      }
    }
    return S_OK;
  });
}

HRESULT CTolNetInterface::put_NetworkType(BSTR newVal) {
  return BMC_MEMBER({
    std::string name;
    try {
      name = bmc::NarrowFromBstr(newVal).value_or("");
    } catch (const std::bad_alloc&) {
      return Fail(kErrorInsufficientMemory);
    }
    Hold hold(transportLock_);
    if (transport_) {
      std::optional<std::string> held;
      try {
        held = transport_->GetTypeName();
      } catch (const std::bad_alloc&) {
        return Fail(kErrorInsufficientMemory);  // nothing changed
      }
      if (held == name) return S_OK;  // the same type again: an open port stays open
      transport_.reset();
    }
    if (name != "RS232") return Fail(kErrorNetworkName);
    // The port and the transport are both made here; running out of memory
    // in either leaves the object without a transport.
    try {
      auto made = std::make_unique<bmc::CRS232Interface>();
      if (!made->SetTypeName(name)) return Fail(kErrorInsufficientMemory);
      transport_ = std::move(made);
    } catch (const std::bad_alloc&) {
      return Fail(kErrorInsufficientMemory);
    }
    return S_OK;
  });
}

HRESULT CTolNetInterface::get_PortName(BSTR* pVal) {
  return BMC_MEMBER({
    if (!pVal) return E_POINTER;
    *pVal = nullptr;
    Hold hold(transportLock_);
    if (transport_) {
      *pVal = bmc::AllocBstr(transport_->GetPortName().value_or(""));
      if (!*pVal) return E_OUTOFMEMORY;
    }
    return S_OK;
  });
}

HRESULT CTolNetInterface::put_PortName(BSTR newVal) {
  return BMC_MEMBER({
    Hold hold(transportLock_);
    // Without a transport there is no port to select: saying so beats a
    // silent success that leaves the host believing a port is open.
    if (!transport_) return Fail(kErrorNotCreated);
    std::string name;
    try {
      name = bmc::NarrowFromBstr(newVal).value_or("");
    } catch (const std::bad_alloc&) {
      return Fail(kErrorCommunication);  // as a name that cannot be copied
    }
    if (!transport_->SetPortName(name)) return Fail(kErrorCommunication);
    return S_OK;
  });
}

HRESULT CTolNetInterface::get_BaudRate(LONG* pVal) {
  return BMC_MEMBER({
    Hold hold(transportLock_);
    if (!transport_) return Fail(kErrorNotCreated);
    if (!pVal) return E_POINTER;
    *pVal = transport_->GetBaudRate();
    return S_OK;
  });
}

HRESULT CTolNetInterface::put_BaudRate(LONG newVal) {
  return BMC_MEMBER({
    Hold hold(transportLock_);
    if (!transport_) return Fail(kErrorNotCreated);
    if (!transport_->SetBaudRate(newVal)) return Fail(kErrorNotCreated);
    return S_OK;
  });
}

HRESULT CTolNetInterface::get_Timeout(LONG* pVal) {
  return BMC_MEMBER({
    Hold hold(transportLock_);
    if (!transport_) return Fail(kErrorNotCreated);
    if (!pVal) return E_POINTER;
    *pVal = transport_->GetTimeout();
    return S_OK;
  });
}

HRESULT CTolNetInterface::put_Timeout(LONG newVal) {
  return BMC_MEMBER({
    Hold hold(transportLock_);
    if (!transport_) return Fail(kErrorNotCreated);
    transport_->SetTimeout(newVal);
    return S_OK;
  });
}

HRESULT CTolNetInterface::SendCommand(USHORT Address, USHORT Cmd, USHORT CmdParameter1, USHORT CmdParameter2,
                                      USHORT* Msg, USHORT* MsgParameter1, USHORT* MsgParameter2) {
  return BMC_MEMBER({
    Hold hold(transportLock_);
    if (!transport_) return Fail(kErrorNotCreated);
    if (!transport_->SendCommand(Address, Cmd, CmdParameter1, CmdParameter2, Msg, MsgParameter1, MsgParameter2))
      return Fail(kErrorSendCommand);
    return S_OK;
  });
}

HRESULT CTolNetInterface::put_Echo(ULONG newVal) {
  return BMC_MEMBER({
    Hold hold(transportLock_);
    if (!transport_) return Fail(kErrorNotCreated);
    uint16_t msg = 0, p1 = 0, p2 = 0;
    const uint16_t address = static_cast<uint16_t>(newVal);
    if (!transport_->SendCommand(address, bmc::protocol::cmd::kEcho, 0, 0, &msg, &p1, &p2))
      return Fail(kErrorSendCommand);
    const uint16_t expected = static_cast<uint16_t>((newVal % 256) * 256 + bmc::protocol::cmd::kEcho);
    // An inexact echo fails without a text of its own.
    if (msg != expected || p1 != 0 || p2 != 0) return E_FAIL;
    return S_OK;
  });
}

HRESULT CTolNetInterface::put_PexaBaudrate(ULONG err, ULONG newVal) {
  return BMC_MEMBER({
    Hold hold(transportLock_);
    if (!transport_) return Fail(kErrorNotCreated);
    // A rate command that got no answer must not look like one that did.
    if (!transport_->SendCommand(static_cast<uint16_t>(err), bmc::protocol::cmd::kRateSwitch,
                                  static_cast<uint16_t>(newVal), 0, nullptr, nullptr, nullptr))
      return Fail(kErrorSendCommand);
    return S_OK;
  });
}

HRESULT CTolNetInterface::get_System(IUnknown** pVal) {
  return BMC_MEMBER({
    if (!pVal) return E_POINTER;
    *pVal = system_.Get();
    return S_OK;
  });
}

HRESULT CTolNetInterface::put_System(IUnknown* newVal) {
  return BMC_MEMBER({
    system_.Set(newVal);
    return S_OK;
  });
}

void CTolNetInterface::FinalRelease() {
  BMC_ENTRY("CTolNetInterface::FinalRelease()");
  Hold hold(transportLock_);
  transport_.reset();
  BMC_EXIT("CTolNetInterface::FinalRelease()");
}
