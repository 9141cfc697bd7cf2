#include "server/pc.h"

#include <charconv>
#include <chrono>
#include <cstdio>
#include <mutex>
#include <new>
#include <random>
#include <utility>

#include "runtime/immortal.h"
#include "runtime/trace.h"

namespace {

using bmc::Immortal;

struct LiveSystem {
  IUnknown* system;  // not counted
  CPC::TryAddRefFn tryAddRef;
};

struct Shared {
  std::mutex instanceLock;
  CPC* registry = nullptr;  // made once, kept for the process
  bool present = false;     // made and not deleted since, as the trace tells it
  std::mutex liveLock;
  std::map<uint64_t, LiveSystem> live;       // by identity
  std::map<IUnknown*, uint64_t> identities;  // the same systems, by address
  uint64_t nextIdentity = 1;
  // Tells this module's identities from those of another copy of it (a
  // program linking the library and loading the DLL, or another process
  // behind a proxy), which count from 1 as well.
  uint64_t moduleNonce = MakeNonce();

  static uint64_t MakeNonce() noexcept {
    uint64_t nonce = static_cast<uint64_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    try {
      std::random_device device;
      nonce ^= (static_cast<uint64_t>(device()) << 32) ^ device();
    } catch (...) {
      // no entropy source: the clock alone still tells copies apart in practice
    }
    return nonce ^ reinterpret_cast<uintptr_t>(&nonce);
  }
};

Shared& S() {
  static Immortal<Shared> shared;
  return shared.get();
}

// The registry if it is present, without making it.
CPC* PresentRegistry() {
  std::lock_guard<std::mutex> hold(S().instanceLock);
  return S().present ? S().registry : nullptr;
}

void ReleaseEntry(TolNetInterface* net, TolvaController* controller) {
  if (net) net->Release();
  if (controller) controller->Release();
}

}  // namespace

CPC* CPC::Instance() {
  BMC_TRACE("CPC::Instance - entry\n");
  CPC* registry = nullptr;
  {
    std::lock_guard<std::mutex> hold(S().instanceLock);
    if (!S().present) {
      BMC_TRACE("CPC::Instance - new instance created\n");
      if (!S().registry) S().registry = new (std::nothrow) CPC();
      S().present = S().registry != nullptr;
    }
    registry = S().registry;
  }
  BMC_TRACE("CPC::Instance - exit\n");
  return registry;
}

void CPC::Delete() {
  BMC_TRACE("CPC::Delete - entry\n");
  CPC* registry;
  {
    std::lock_guard<std::mutex> hold(S().instanceLock);
    registry = S().present ? S().registry : nullptr;
    S().present = false;
  }
  if (registry) {
    auto taken = registry->RemoveAll(false);  // a lookup under way ends first
    ReleaseAll(taken);                        // outside the lock: a final release may ask for the registry again
  }
  BMC_TRACE("CPC::Delete - exit\n");
}

CPC::~CPC() { ReleaseAll(map_); }

void CPC::ReleaseAll(std::map<IUnknown*, Entry>& entries) {
  for (auto& [system, entry] : entries) ReleaseEntry(entry.netInterface, entry.controller);
  entries.clear();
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

std::map<IUnknown*, CPC::Entry> CPC::RemoveAll(bool onlyIfNoSystemLives) {
  bmc::Hold hold(lock_);
  std::map<IUnknown*, Entry> taken;
  if (onlyIfNoSystemLives) {
    std::lock_guard<std::mutex> live(S().liveLock);
    if (!S().live.empty()) return taken;  // a system made meanwhile keeps the registry
  }
  taken.swap(map_);
  return taken;
}

TolNetInterface* CPC::GetNetInterface(IUnknown* system) {
  BMC_TRACE("CPC::GetNetInterface(TolvaControlSystem*) - entry\n");
  bmc::Hold hold(lock_);
  currentSystem_ = system;
  TolNetInterface* result = nullptr;
  try {
    result = NetInterfaceOfCurrentSystem();
  } catch (const std::bad_alloc&) {
    // No entry could be made: nothing was created or recorded.
  }
  BMC_TRACE("CPC::GetNetInterface(TolvaControlSystem*) - exit\n");
  return result;
}

TolNetInterface* CPC::GetNetInterface(const bmc::SystemKey& key) {
  if (!key.identity) return key.system ? GetNetInterface(key.system) : nullptr;
  BMC_TRACE("CPC::GetNetInterface(TolvaControlSystem*) - entry\n");
  TolNetInterface* result = nullptr;
  {
    bmc::Hold hold(lock_);
    // Checked under the lock: a system's final release takes its entries
    // under this lock after it has stopped being alive, so an entry made here
    // is always taken again.
    if (IsLive(key.identity) && LiveSystemOf(key.identity) == key.system) {
      currentSystem_ = key.system;
      try {
        result = NetInterfaceOfCurrentSystem(!key.proxied);
      } catch (const std::bad_alloc&) {
        // No entry could be made: nothing was created or recorded.
      }
    }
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
    result = ControllerOfCurrentSystem(address);
  } catch (const std::bad_alloc&) {
    // No entry could be made: nothing was created or recorded.
  }
  BMC_TRACE("CPC::GetMotionController(TolvaControlSystem*) - exit\n");
  return result;
}

TolNetInterface* CPC::NetInterfaceOfCurrentSystem(bool mayCreate) {
  auto found = map_.find(currentSystem_);
  if (found != map_.end() && found->second.netInterface) {
    found->second.netInterface->AddRef();
    return found->second.netInterface;
  }
  if (!mayCreate) return nullptr;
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

TolvaController* CPC::ControllerOfCurrentSystem(uint16_t address) {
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
  uint64_t identity;
  {
    std::lock_guard<std::mutex> hold(S().liveLock);
    identity = S().nextIdentity++;
    auto made = S().live.emplace(identity, LiveSystem{system, tryAddRef}).first;
    try {
      S().identities[system] = identity;
    } catch (...) {
      S().live.erase(made);  // a system that never was must not be found
      throw;
    }
  }
  // An entry filed under this address belonged to an object that has gone.
  if (CPC* registry = PresentRegistry()) {
    const Entry stale = registry->Remove(system);
    ReleaseEntry(stale.netInterface, stale.controller);
  }
  return identity;
}

void CPC::SystemReleased(IUnknown* system) {
  bool last;
  {
    std::lock_guard<std::mutex> hold(S().liveLock);
    auto found = S().identities.find(system);
    if (found != S().identities.end()) {
      S().live.erase(found->second);
      S().identities.erase(found);
    }
    last = S().live.empty();
  }
  CPC* registry = PresentRegistry();
  if (!registry) return;
  // Released outside every lock: a final release may call back into the registry.
  const Entry own = registry->Remove(system);
  ReleaseEntry(own.netInterface, own.controller);
  if (last) {
    BMC_TRACE("CPC::Delete - entry\n");
    auto taken = registry->RemoveAll(true);
    {
      std::lock_guard<std::mutex> hold(S().instanceLock);
      std::lock_guard<std::mutex> live(S().liveLock);
      if (S().live.empty()) S().present = false;
    }
    ReleaseAll(taken);
    BMC_TRACE("CPC::Delete - exit\n");
  }
}

uint64_t CPC::SystemIdentity(IUnknown* system) {
  if (!system) return 0;
  std::lock_guard<std::mutex> hold(S().liveLock);
  auto found = S().identities.find(system);
  return found == S().identities.end() ? 0 : found->second;
}

bool CPC::IsLive(uint64_t identity) {
  if (!identity) return false;
  std::lock_guard<std::mutex> hold(S().liveLock);
  return S().live.count(identity) != 0;
}

IUnknown* CPC::LiveSystemOf(uint64_t identity) {
  if (!identity) return nullptr;
  std::lock_guard<std::mutex> hold(S().liveLock);
  auto found = S().live.find(identity);
  return found == S().live.end() ? nullptr : found->second.system;
}

namespace {
constexpr char kTokenTag[] = "BrenikMotionCtrl system ";
std::string TokenPrefix() {
  char prefix[64];
  std::snprintf(prefix, sizeof prefix, "%s%016llx-", kTokenTag, static_cast<unsigned long long>(S().moduleNonce));
  return prefix;
}
}  // namespace

std::string CPC::SystemToken(uint64_t identity) {
  char digits[24];
  std::snprintf(digits, sizeof digits, "%016llx", static_cast<unsigned long long>(identity));
  return TokenPrefix() + digits;
}

bool CPC::IsSystemToken(const std::string& token) { return token.rfind(kTokenTag, 0) == 0; }

uint64_t CPC::IdentityFromToken(const std::string& token) {
  const std::string prefix = TokenPrefix();
  if (token.size() != prefix.size() + 16 || token.compare(0, prefix.size(), prefix) != 0) return 0;
  uint64_t identity = 0;
  const char* digits = token.data() + prefix.size();
  const auto [end, error] = std::from_chars(digits, token.data() + token.size(), identity, 16);
  if (error != std::errc() || end != token.data() + token.size()) return 0;
  return identity;
}

IUnknown* CPC::AddRefLiveSystem(IUnknown* system, uint64_t identity) {
  if (!system || !identity) return nullptr;
  std::lock_guard<std::mutex> hold(S().liveLock);
  auto found = S().live.find(identity);
  if (found == S().live.end() || found->second.system != system) return nullptr;
  return found->second.tryAddRef(system) ? system : nullptr;
}
