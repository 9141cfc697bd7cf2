#include "server/pc.h"

#include <atomic>
#include <memory>
#include <mutex>
#include <new>
#include <utility>

#include "runtime/trace.h"

namespace {

// The registry is shared with the operations that are tearing it down, so
// that the last owner, not the first, destroys it.
std::mutex& InstanceLock() {
  static std::mutex m;
  return m;
}
std::shared_ptr<CPC>& Registry() {
  static std::shared_ptr<CPC> registry;
  return registry;
}

struct LiveSystem {
  uint64_t identity;
  CPC::TryAddRefFn tryAddRef;
};
std::mutex& LiveLock() {
  static std::mutex m;
  return m;
}
std::map<IUnknown*, LiveSystem>& LiveSystems() {
  static std::map<IUnknown*, LiveSystem> systems;
  return systems;
}
std::atomic<uint64_t> g_nextIdentity{1};

void ReleaseEntry(TolNetInterface* net, TolvaController* controller) {
  if (net) net->Release();
  if (controller) controller->Release();
}

}  // namespace

CPC* CPC::Instance() {
  BMC_TRACE("CPC::Instance - entry\n");
  CPC* registry = nullptr;
  {
    std::lock_guard<std::mutex> hold(InstanceLock());
    if (!Registry()) {
      BMC_TRACE("CPC::Instance - new instance created\n");
      CPC* made = new (std::nothrow) CPC();
      try {
        if (made) Registry().reset(made);
      } catch (const std::bad_alloc&) {
        // reset has deleted it
      }
    }
    registry = Registry().get();
  }
  BMC_TRACE("CPC::Instance - exit\n");
  return registry;
}

void CPC::Delete() {
  BMC_TRACE("CPC::Delete - entry\n");
  std::shared_ptr<CPC> doomed;
  {
    std::lock_guard<std::mutex> hold(InstanceLock());
    doomed.swap(Registry());  // forgotten first: releases below may ask for a new one
  }
  if (doomed) {
    { bmc::Hold wait(doomed->lock_); }  // a lookup under way ends first
    doomed.reset();
  }
  BMC_TRACE("CPC::Delete - exit\n");
}

CPC::~CPC() {
  for (auto& [system, entry] : map_) ReleaseEntry(entry.netInterface, entry.controller);
}

CPC::Entry CPC::Remove(IUnknown* system) {
  bmc::Hold hold(lock_);
  Entry taken;
  auto found = map_.find(system);
  if (found != map_.end()) {
    taken = found->second;
    map_.erase(found);
  }
  return taken;
}

TolNetInterface* CPC::GetNetInterface(IUnknown* system) {
  BMC_TRACE("CPC::GetNetInterface(TolvaControlSystem*) - entry\n");
  bmc::Hold hold(lock_);
  currentSystem_ = system;
  TolNetInterface* result = nullptr;
  try {
    result = _GetNetInterface();
  } catch (const std::bad_alloc&) {
    // No entry could be made: nothing was created or recorded.
  }
  BMC_TRACE("CPC::GetNetInterface(TolvaControlSystem*) - exit\n");
  return result;
}

TolvaController* CPC::GetMotionController(IUnknown* system, uint16_t address) {
  BMC_TRACE("CPC::GetMotionController(TolvaControlSystem*) - entry\n");
  bmc::Hold hold(lock_);
  currentSystem_ = system;
  TolvaController* result = nullptr;
  try {
    result = _GetMotionController(address);
  } catch (const std::bad_alloc&) {
    // No entry could be made: nothing was created or recorded.
  }
  BMC_TRACE("CPC::GetMotionController(TolvaControlSystem*) - exit\n");
  return result;
}

TolNetInterface* CPC::_GetNetInterface() {
  auto found = map_.find(currentSystem_);
  if (found != map_.end() && found->second.netInterface) {
    found->second.netInterface->AddRef();
    return found->second.netInterface;
  }
  CLSID clsid;
  if (FAILED(bmc::ResolveProgID("BrenikMotionCtrl.TolNetInterface.1", &clsid))) return nullptr;  // nothing recorded
  // The entry is made before the object, so that running out of memory
  // cannot leave a made object without an owner.
  if (found == map_.end()) found = map_.emplace(currentSystem_, Entry{}).first;
  TolNetInterface* made = nullptr;
  if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, TolNetInterface::Iid(),
                              reinterpret_cast<void**>(&made))))
    made = nullptr;
  found->second.netInterface = made;
  if (made) {
    made->AddRef();  // the caller's; the entry keeps the creation reference
    made->put_System(currentSystem_);
  }
  return made;
}

TolvaController* CPC::_GetMotionController(uint16_t address) {
  auto found = map_.find(currentSystem_);
  if (found != map_.end() && found->second.controller) {
    ULONG held = 0;
    if (SUCCEEDED(found->second.controller->get_Address(&held)) && static_cast<uint16_t>(held) == address) {
      found->second.controller->AddRef();
      return found->second.controller;
    }
  }
  CLSID clsid;
  if (FAILED(bmc::ResolveProgID("BrenikMotionCtrl.TolvaController.1", &clsid))) return nullptr;  // nothing recorded
  if (found == map_.end()) found = map_.emplace(currentSystem_, Entry{}).first;
  TolvaController* made = nullptr;
  if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, TolvaController::Iid(),
                              reinterpret_cast<void**>(&made))))
    made = nullptr;
  // The registry lets go of the controller cached so far; whoever else holds
  // it keeps it alive.
  TolvaController* earlier = std::exchange(found->second.controller, made);
  if (earlier) earlier->Release();
  if (made) {
    made->AddRef();
    made->put_System(currentSystem_);
    made->put_Address(address);
  }
  return made;
}

uint64_t CPC::SystemCreated(IUnknown* system, TryAddRefFn tryAddRef) {
  const uint64_t identity = g_nextIdentity++;
  std::lock_guard<std::mutex> hold(LiveLock());
  LiveSystems()[system] = LiveSystem{identity, tryAddRef};
  return identity;
}

void CPC::SystemReleased(IUnknown* system) {
  bool last;
  {
    std::lock_guard<std::mutex> hold(LiveLock());
    LiveSystems().erase(system);
    last = LiveSystems().empty();
  }
  std::shared_ptr<CPC> registry;
  {
    std::lock_guard<std::mutex> hold(InstanceLock());
    registry = Registry();
    if (last) Registry().reset();  // forgotten first: releases below may ask for a new one
  }
  if (!registry) return;
  // Released outside every lock: a final release may call back into the registry.
  const Entry own = registry->Remove(system);
  ReleaseEntry(own.netInterface, own.controller);
  if (last) {
    BMC_TRACE("CPC::Delete - entry\n");
    { bmc::Hold wait(registry->lock_); }
    registry.reset();
    BMC_TRACE("CPC::Delete - exit\n");
  }
}

uint64_t CPC::SystemIdentity(IUnknown* system) {
  if (!system) return 0;
  std::lock_guard<std::mutex> hold(LiveLock());
  auto found = LiveSystems().find(system);
  return found == LiveSystems().end() ? 0 : found->second.identity;
}

IUnknown* CPC::AddRefLiveSystem(IUnknown* system, uint64_t identity) {
  if (!system || !identity) return nullptr;
  std::lock_guard<std::mutex> hold(LiveLock());
  auto found = LiveSystems().find(system);
  if (found == LiveSystems().end() || found->second.identity != identity) return nullptr;
  return found->second.tryAddRef(system) ? system : nullptr;
}
