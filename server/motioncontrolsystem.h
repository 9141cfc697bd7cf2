// The root object: the shared network interface, a controller per bus
// address, new XY tables, and one window message at a time while a host waits.
#pragma once

#include <cstdint>

#include "server/comobject.h"
#include "server/interfaces.h"

class CTolvaControlSystem
    : public bmc::AutomationObject<CTolvaControlSystem, TolvaControlSystem, &bmc::guids::CLSID_CTolvaControlSystem> {
 public:
  static bmc::dispatch::MemberTable Members();

  HRESULT STDMETHODCALLTYPE get_NetInterface(TolNetInterface** pVal) override;
  HRESULT STDMETHODCALLTYPE get_MotionController(LONG Address, TolvaController** pVal) override;
  HRESULT STDMETHODCALLTYPE PumpWinMessages() override;
  HRESULT STDMETHODCALLTYPE CreateXYTable(TolAxis* X, TolAxis* Y, TolXYTable** XYTable) override;
  HRESULT STDMETHODCALLTYPE get_SystemIdentity(BSTR* pVal) override;

  void FinalRelease();

 private:
  friend class bmc::AutomationObject<CTolvaControlSystem, TolvaControlSystem, &bmc::guids::CLSID_CTolvaControlSystem>;
  CTolvaControlSystem();
  ~CTolvaControlSystem();

  uint64_t m_identity = 0;  // never handed out twice in this module
};
