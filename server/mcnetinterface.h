// The serial link as an automation object: network type, port, rate,
// time-out, raw exchange and echo probe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "server/comobject.h"
#include "server/interfaces.h"
#include "server/systemholder.h"
#include "transport/networkinterface.h"

class CTolNetInterface
    : public bmc::AutomationObject<CTolNetInterface, TolNetInterface, &bmc::guids::CLSID_CTolNetInterface> {
 public:
  static bmc::dispatch::MemberTable Members();

  HRESULT STDMETHODCALLTYPE get_NetworkType(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE put_NetworkType(BSTR newVal) override;
  HRESULT STDMETHODCALLTYPE get_PortName(BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE put_PortName(BSTR newVal) override;
  HRESULT STDMETHODCALLTYPE get_BaudRate(LONG* pVal) override;
  HRESULT STDMETHODCALLTYPE put_BaudRate(LONG newVal) override;
  HRESULT STDMETHODCALLTYPE get_Timeout(LONG* pVal) override;
  HRESULT STDMETHODCALLTYPE put_Timeout(LONG newVal) override;
  HRESULT STDMETHODCALLTYPE SendCommand(USHORT Address, USHORT Cmd, USHORT CmdParameter1, USHORT CmdParameter2,
                                        USHORT* Msg, USHORT* MsgParameter1, USHORT* MsgParameter2) override;
  HRESULT STDMETHODCALLTYPE put_Echo(ULONG newVal) override;
  HRESULT STDMETHODCALLTYPE put_PexaBaudrate(ULONG err, ULONG newVal) override;
  HRESULT STDMETHODCALLTYPE get_System(IUnknown** pVal) override;
  HRESULT STDMETHODCALLTYPE put_System(IUnknown* newVal) override;

  void FinalRelease();

 private:
  friend class bmc::AutomationObject<CTolNetInterface, TolNetInterface, &bmc::guids::CLSID_CTolNetInterface>;
  CTolNetInterface();
  ~CTolNetInterface();

  // Held by every member for its whole use of the transport: replacing or
  // destroying the transport waits for an exchange in progress.
  std::mutex transportLock_;
  std::unique_ptr<bmc::CNetworkInterface> m_transport;

  bmc::SystemHolder m_system;
};
