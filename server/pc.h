// The process-wide registry that ties each system object to its network
// interface and its cached controller.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "runtime/lock.h"
#include "server/interfaces.h"
#include "server/systemholder.h"

class CPC {
 public:
  // The registry, made on first call; none if it cannot be made. Safe from
  // any thread.
  //
  // The object behind it is made once and kept until the process ends, so a
  // caller that took it just before another thread's Delete never holds freed
  // memory, and no static destructor releases objects at exit, when their
  // code or the runtime under them may already be gone. Deleting the
  // registry releases its entries and forgets them; the next Instance starts
  // a new, empty registry.
  static CPC* Instance();
  // Destroys the registry with the entries of every system.
  static void Delete();

  virtual ~CPC();  // releases the entries; never run for the process's registry

  // Each returns the object with a reference added for the caller, or none.
  // The lock is held for the whole lookup, creation and property puts included.
  // Any reference serves as the key; the caller keeps it alive.
  TolNetInterface* GetNetInterface(IUnknown* system);
  TolvaController* GetMotionController(IUnknown* system, uint16_t address);
  // The same for a key a holder recorded: a system is looked up only while
  // its identity lives, so nothing is found or made for a system that has
  // gone, nor for a later one at its address. A system reached through a
  // proxy finds the network interface its own apartment made, and never
  // makes one from another apartment.
  TolNetInterface* GetNetInterface(const bmc::SystemKey& key);

  // The life of system objects. A system object is known by an identity
  // that is never handed out twice, so an object made later at the same
  // address is never taken for an earlier one.
  using TryAddRefFn = bool (*)(IUnknown* system);
  static uint64_t SystemCreated(IUnknown* system, TryAddRefFn tryAddRef);
  // The final release of a system object: drops only that system's entries;
  // the registry goes with the last system object.
  static void SystemReleased(IUnknown* system);
  // The identity of a live system object at that address, 0 for anything else.
  static uint64_t SystemIdentity(IUnknown* system);
  static bool IsLiveSystem(IUnknown* system) { return SystemIdentity(system) != 0; }
  // Whether the system of that identity still lives (and is not going).
  static bool IsLive(uint64_t identity);
  // The system object of that identity with a reference added, or none once
  // it has gone (or is going).
  static IUnknown* AddRefLiveSystem(IUnknown* system, uint64_t identity);
  // The address of the live system of that identity (not counted), or none.
  static IUnknown* LiveSystemOf(uint64_t identity);
  // The identity as a system object serves it to other objects, and back:
  // the text names this module's copy of the registry, so an identity from
  // another module (or process) is never taken for one of this module's.
  static std::string SystemToken(uint64_t identity);
  static uint64_t IdentityFromToken(const std::string& token);  // 0: not one of this module's
  // Whether the text is a system's identity at all, of any copy of the library.
  static bool IsSystemToken(const std::string& token);

 private:
  struct Entry {
    TolNetInterface* netInterface = nullptr;
    TolvaController* controller = nullptr;
  };

  CPC() = default;
  CPC(const CPC&) = delete;
  CPC& operator=(const CPC&) = delete;

  TolNetInterface* NetInterfaceOfCurrentSystem(bool mayCreate = true);
  TolvaController* ControllerOfCurrentSystem(uint16_t address);
  // Takes the entry of one system out of the map.
  Entry Remove(IUnknown* system);
  // Takes every entry out of the map, or none while some system still lives
  // (when onlyIfNoSystemLives).
  std::map<IUnknown*, Entry> RemoveAll(bool onlyIfNoSystemLives);
  static void ReleaseAll(std::map<IUnknown*, Entry>& entries);

  bmc::CriticalSection lock_;
  IUnknown* currentSystem_ = nullptr;
  std::map<IUnknown*, Entry> map_;  // keyed by identity, not counted
};
