#include "server/systemholder.h"

#include <new>
#include <utility>

#include "server/pc.h"

namespace bmc {

SystemHolder::~SystemHolder() {
  if (held_) held_->Release();
}

SystemKey SystemHolder::KeyOf(IUnknown* value) {
  SystemKey key;
  if (!value) return key;
  key.system = value;
  // Only the address is compared: a live system there is that system, as
  // the caller holds this reference alive.
  key.identity = CPC::SystemIdentity(value);
  return key;
}

namespace {

// What an object is, asked through the system interface, so that a proxy
// from another apartment answers for the system behind it.
struct Behind {
  enum Kind { kOther, kOurSystem, kAnotherCopysSystem } kind = kOther;
  uint64_t identity = 0;         // for kOurSystem
  IUnknown* asSystem = nullptr;  // compared, never used
};

Behind WhatIsBehind(IUnknown* value) {
  Behind behind;
  TolvaControlSystem* system = nullptr;
  if (FAILED(value->QueryInterface(TolvaControlSystem::Iid(), reinterpret_cast<void**>(&system))) || !system)
    return behind;
  BSTR token = nullptr;
  if (SUCCEEDED(system->get_SystemIdentity(&token))) {
    try {
      const std::string text = NarrowFromBstr(token).value_or("");
      behind.identity = CPC::IdentityFromToken(text);
      if (behind.identity)
        behind.kind = Behind::kOurSystem;
      else if (CPC::IsSystemToken(text))
        behind.kind = Behind::kAnotherCopysSystem;
    } catch (const std::bad_alloc&) {
      behind = Behind{};
    }
  }
  SysFreeString(token);
  behind.asSystem = system;
  system->Release();
  return behind;
}

}  // namespace

void SystemHolder::Set(IUnknown* value) {
  SystemKey key = KeyOf(value);
  IUnknown* held = nullptr;
  if (value && !key.identity) {
    const Behind behind = WhatIsBehind(value);
    if (behind.kind == Behind::kOurSystem) {
      // One of this module's systems, seen through another object: a proxy,
      // or a system going away right now. The system itself is known by its
      // identity alone; a proxy is held, as it is what System get hands back.
      key.identity = behind.identity;
      key.system = CPC::LiveSystemOf(behind.identity);  // none once gone: as if never set
      key.proxied = key.system && key.system != behind.asSystem;
      if (key.proxied) held = value;
    } else if (behind.kind == Behind::kAnotherCopysSystem) {
      // The system of another copy of the library (another module in this
      // process, or another process): nothing here can tell whether it still
      // lives, and a counted reference would keep it for good through its own
      // registry, which holds this object. As if none was set.
      key = SystemKey{};
    } else {
      held = value;  // a foreign object, held so that it is never handed out dangling
    }
    if (held) held->AddRef();
  }
  IUnknown* dropped;
  {
    std::lock_guard<std::mutex> hold(lock_);
    key_ = key;
    dropped = std::exchange(held_, held);
  }
  if (dropped) dropped->Release();  // outside the lock: its release may call back
}

IUnknown* SystemHolder::Get() const {
  std::lock_guard<std::mutex> hold(lock_);
  if (key_.identity && !held_) return CPC::AddRefLiveSystem(key_.system, key_.identity);
  if (!held_ || (key_.identity && !CPC::IsLive(key_.identity))) return nullptr;
  held_->AddRef();
  return held_;
}

SystemKey SystemHolder::Current() const {
  std::lock_guard<std::mutex> hold(lock_);
  if (key_.identity && !CPC::IsLive(key_.identity)) return SystemKey{};  // gone: as if never set
  return key_;
}

}  // namespace bmc
