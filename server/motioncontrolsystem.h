// The root object: the shared network interface, a controller per bus
// address, new XY tables, and one window message at a time while a host waits.
#pragma once

#include <cstdint>

#include "server/comobject.h"
#include "server/idl_tables.h"
#include "server/interfaces.h"

class CTolvaControlSystem
    : public bmc::AutomationObject<CTolvaControlSystem, TolvaControlSystem, &bmc::guids::CLSID_CTolvaControlSystem> {
 public:
  static bmc::dispatch::MemberTable Members();

  // Every member of the interface, declared as its IDL line has it.
  BMC_IDL_OVERRIDES_TolvaControlSystem

  void FinalRelease();

 private:
  friend class bmc::AutomationObject<CTolvaControlSystem, TolvaControlSystem, &bmc::guids::CLSID_CTolvaControlSystem>;
  CTolvaControlSystem();
  ~CTolvaControlSystem();

  uint64_t identity_ = 0;  // never handed out twice in this module
};
