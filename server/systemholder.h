// What an object keeps of "my system": the axis, the controller and the
// network interface each hold one.
//
// A system object is recorded by its identity, which is never handed out
// twice, and not counted (it owns the registry that holds these objects).
// Every use asks the registry whether that system still lives, so a system
// that has gone behaves like one never set, even when a later system object
// sits at its old address. Nothing unproven is counted or called.
#pragma once

#include <cstdint>
#include <mutex>

#include "server/interfaces.h"

namespace bmc {

// Where the registry files an object's network interface.
struct SystemKey {
  IUnknown* system = nullptr;  // the registry's key; never called through unless identity lives
  uint64_t identity = 0;       // 0: a foreign object, held counted, is the key
  // The system was reached through a proxy from another apartment: its
  // network interface may be used, but not made, from here.
  bool proxied = false;
  explicit operator bool() const { return system != nullptr; }
};

class SystemHolder {
 public:
  SystemHolder() = default;
  ~SystemHolder();
  SystemHolder(const SystemHolder&) = delete;
  SystemHolder& operator=(const SystemHolder&) = delete;

  // System put. A system object of this module, directly or through a proxy,
  // is known by its identity; one of another copy of the library counts as
  // none; any other object is held counted, so that it is never handed out
  // after it has gone.
  void Set(IUnknown* value);
  // System get: the live system with a reference for the caller, the object
  // held, or null (never set, set to null, or gone).
  IUnknown* Get() const;
  // The key for the registry; empty when none was set or the system has gone.
  SystemKey Current() const;
  // Lets go of a held object.
  void Clear() { Set(nullptr); }

  // The key of a reference that the caller holds alive, without storing it.
  static SystemKey KeyOf(IUnknown* value);

 private:
  mutable std::mutex lock_;
  SystemKey key_;
  IUnknown* held_ = nullptr;  // counted: a foreign object, or the proxy the system came through
};

}  // namespace bmc
