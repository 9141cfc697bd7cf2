// The process-wide registry that ties each system object to its network
// interface and its cached controller.
#pragma once

#include <cstdint>
#include <map>

#include "runtime/lock.h"
#include "server/interfaces.h"

class CPC {
 public:
  // The registry, made on first call; none if it cannot be made. Safe from
  // any thread.
  static CPC* Instance();
  // Destroys the registry with the entries of every system.
  static void Delete();

  virtual ~CPC();

  // Each returns the object with a reference added for the caller, or none.
  // The lock is held for the whole lookup, creation and property puts included.
  TolNetInterface* GetNetInterface(IUnknown* system);
  TolvaController* GetMotionController(IUnknown* system, uint16_t address);

  // The life of system objects. A system object is known by an identity
  // that is never handed out twice, so an object made later at the same
  // address is never taken for an earlier one.
  using TryAddRefFn = bool (*)(IUnknown* system);
  static uint64_t SystemCreated(IUnknown* system, TryAddRefFn tryAddRef);
  // The final release of a system object: drops only that system's entries;
  // the registry goes with the last system object.
  static void SystemReleased(IUnknown* system);
  // The identity of a live system object, 0 for anything else.
  static uint64_t SystemIdentity(IUnknown* system);
  static bool IsLiveSystem(IUnknown* system) { return SystemIdentity(system) != 0; }
  // The system object of that identity with a reference added, or none once
  // it has gone (or is going).
  static IUnknown* AddRefLiveSystem(IUnknown* system, uint64_t identity);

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
  // Takes the entry of one system out of the map.
  Entry Remove(IUnknown* system);

  bmc::CriticalSection lock_;
  IUnknown* currentSystem_ = nullptr;
  std::map<IUnknown*, Entry> map_;  // keyed by identity, not counted
};
