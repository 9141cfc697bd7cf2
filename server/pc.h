// The process-wide registry that ties each system object to its network
// interface and its cached controller.
#pragma once

#include <cstdint>
#include <map>

#include "runtime/lock.h"
#include "server/interfaces.h"

class CPC {
 public:
  // The registry, made on first call; none if it cannot be made. Making and
  // destroying it take no lock and must not overlap with a lookup.
  static CPC* Instance();
  static void Delete();

  virtual ~CPC();

  // Each returns the object with a reference added for the caller, or none.
  // The lock is held for the whole lookup, creation and property puts included.
  TolNetInterface* GetNetInterface(IUnknown* system);
  TolvaController* GetMotionController(IUnknown* system, uint16_t address);

  // Whether a system object is alive now, so that no class hands out an
  // uncounted System reference after its object is gone.
  static void SystemCreated(IUnknown* system);
  static void SystemDestroyed(IUnknown* system);
  static bool IsLiveSystem(IUnknown* system);

 private:
  struct Entry {
    TolNetInterface* netInterface = nullptr;
    TolvaController* controller = nullptr;
  };

  CPC() = default;
  CPC(const CPC&) = delete;
  CPC& operator=(const CPC&) = delete;

  TolNetInterface* _GetNetInterface();
  TolvaController* _GetMotionController(uint16_t address);

  bmc::CriticalSection lock_;
  IUnknown* currentSystem_ = nullptr;
  std::map<IUnknown*, Entry> map_;  // keyed by identity, not counted
};
