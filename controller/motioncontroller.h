// One controller on the bus: identity, digital, differential and analog I/O,
// modes, the parameter store, reset, the data log, the fault word and the
// axis objects. The controller keeps no device values; every member that
// concerns the device asks or tells it.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>

#include "server/comobject.h"
#include "server/idl_tables.h"
#include "server/interfaces.h"
#include "server/mcnetclient.h"

class CTolvaController
    : public bmc::AutomationObject<CTolvaController, TolvaController, &bmc::guids::CLSID_CTolvaController>,
      public CTolNetClient {
 public:
  static bmc::dispatch::MemberTable Members();

  // Every member of the interface, declared as its IDL line has it.
  BMC_IDL_OVERRIDES_TolvaController

  void FinalRelease();

 private:
  // The constructor and destructor are private, so the base template needs friendship to reach
  // them. Other code cannot put a controller on the stack or delete one through this type.
  friend class bmc::AutomationObject<CTolvaController, TolvaController, &bmc::guids::CLSID_CTolvaController>;
  CTolvaController();
  ~CTolvaController() override;

  static constexpr uint16_t kUnusableAddress = 0xFFFF;
  // Valid indexes run from 0 to 254, and operator[] does not check them, so a client's signed axis
  // number needs checking before it selects a slot.
  static constexpr size_t kAxisSlots = 255;

  bool Unusable() const { return nodeAddress_ == kUnusableAddress; }
  // The checks every bus member makes first: NodeAddress, then the registry.
  HRESULT Ready(CPC** registry);
  // One list to NodeAddress; a failed list records failCode's description.
  HRESULT Send(CPC* registry, uint32_t failCode, std::initializer_list<CommandStep> steps);
  // Ready, then Send.
  HRESULT Exchange(uint32_t failCode, std::initializer_list<CommandStep> steps);
  HRESULT ReadParameter(uint16_t number, uint32_t failCode, uint16_t* value);
  HRESULT ReadRegister(uint16_t number, uint32_t failCode, uint16_t* value);
  HRESULT ReadOptos(uint32_t failCode, uint16_t* outputs, uint16_t* inputs);

  uint32_t address_ = 0;
  uint16_t nodeAddress_ = 1;
  std::array<TolAxis*, kAxisSlots> axes_{};  // counted; filled once per number, emptied at final release
  bmc::SystemHolder system_;
};
