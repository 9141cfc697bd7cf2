// The serial link as an automation object: network type, port, rate,
// time-out, raw exchange and echo probe.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>

#include "server/comobject.h"
#include "server/idl_tables.h"
#include "server/interfaces.h"
#include "server/systemholder.h"
#include "transport/networkinterface.h"

class CTolNetInterface
    : public bmc::AutomationObject<CTolNetInterface, TolNetInterface, &bmc::guids::CLSID_CTolNetInterface> {
 public:
  static bmc::dispatch::MemberTable Members();

  // Every member of the interface, declared as its IDL line has it.
  BMC_IDL_OVERRIDES_TolNetInterface

  void FinalRelease();

 private:
  friend class bmc::AutomationObject<CTolNetInterface, TolNetInterface, &bmc::guids::CLSID_CTolNetInterface>;
  CTolNetInterface();
  ~CTolNetInterface();

  // Held by every member for its whole use of the transport: replacing or
  // destroying the transport waits for an exchange in progress.
  std::mutex transportLock_;
  std::unique_ptr<bmc::CNetworkInterface> transport_;

  bmc::SystemHolder system_;
};
