#include "server/pc.h"

#include <mutex>
#include <new>
#include <set>

#include "runtime/trace.h"

namespace {

CPC* g_registry = nullptr;

std::mutex& LiveLock() {
  static std::mutex m;
  return m;
}
std::set<IUnknown*>& LiveSystems() {
  static std::set<IUnknown*> systems;
  return systems;
}

}  // namespace

CPC* CPC::Instance() {
  BMC_TRACE("CPC::Instance - entry\n");
  if (!g_registry) {
    BMC_TRACE("CPC::Instance - new instance created\n");
    g_registry = new (std::nothrow) CPC();
  }
  BMC_TRACE("CPC::Instance - exit\n");
  return g_registry;
}

void CPC::Delete() {
  BMC_TRACE("CPC::Delete - entry\n");
  CPC* doomed = g_registry;
  g_registry = nullptr;  // forgotten first: releases below may ask for a new one
  delete doomed;
  BMC_TRACE("CPC::Delete - exit\n");
}

CPC::~CPC() {
  for (auto& [system, entry] : map_) {
    if (entry.netInterface) entry.netInterface->Release();
    if (entry.controller) entry.controller->Release();
  }
}

TolNetInterface* CPC::GetNetInterface(IUnknown* system) {
  BMC_TRACE("CPC::GetNetInterface(TolvaControlSystem*) - entry\n");
  bmc::Hold hold(lock_);
  currentSystem_ = system;
  TolNetInterface* result = _GetNetInterface();
  BMC_TRACE("CPC::GetNetInterface(TolvaControlSystem*) - exit\n");
  return result;
}

TolvaController* CPC::GetMotionController(IUnknown* system, uint16_t address) {
  BMC_TRACE("CPC::GetMotionController(TolvaControlSystem*) - entry\n");
  bmc::Hold hold(lock_);
  currentSystem_ = system;
  TolvaController* result = _GetMotionController(address);
  BMC_TRACE("CPC::GetMotionController(TolvaControlSystem*) - exit\n");
  return result;
}

TolNetInterface* CPC::_GetNetInterface() {
  auto found = map_.find(currentSystem_);
  if (found != map_.end() && found->second.netInterface) {
    found->second.netInterface->AddRef();
    return found->second.netInterface;
  }
  Entry entry = found != map_.end() ? found->second : Entry{};
  CLSID clsid;
  if (FAILED(bmc::ResolveProgID("BrenikMotionCtrl.TolNetInterface.1", &clsid))) return nullptr;  // nothing recorded
  TolNetInterface* made = nullptr;
  if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, TolNetInterface::Iid(), reinterpret_cast<void**>(&made))))
    made = nullptr;
  entry.netInterface = made;
  if (made) {
    made->AddRef();  // the caller's; the entry keeps the creation reference
    made->put_System(currentSystem_);
  }
  map_[currentSystem_] = entry;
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
  Entry entry = found != map_.end() ? found->second : Entry{};
  CLSID clsid;
  if (FAILED(bmc::ResolveProgID("BrenikMotionCtrl.TolvaController.1", &clsid))) return nullptr;  // nothing recorded
  TolvaController* made = nullptr;
  if (FAILED(CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, TolvaController::Iid(), reinterpret_cast<void**>(&made))))
    made = nullptr;
  // The registry lets go of the controller cached so far; whoever else holds
  // it keeps it alive.
  if (entry.controller) entry.controller->Release();
  entry.controller = made;
  if (made) {
    made->AddRef();
    made->put_System(currentSystem_);
    made->put_Address(address);
  }
  map_[currentSystem_] = entry;
  return made;
}

void CPC::SystemCreated(IUnknown* system) {
  std::lock_guard<std::mutex> hold(LiveLock());
  LiveSystems().insert(system);
}

void CPC::SystemDestroyed(IUnknown* system) {
  std::lock_guard<std::mutex> hold(LiveLock());
  LiveSystems().erase(system);
}

bool CPC::IsLiveSystem(IUnknown* system) {
  std::lock_guard<std::mutex> hold(LiveLock());
  return system && LiveSystems().count(system) != 0;
}
