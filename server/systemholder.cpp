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

// The identity a system object of this module serves, asked through its
// interface, so that a proxy from another apartment answers for the system
// behind it; 0 for any other object.
uint64_t IdentityBehind(IUnknown* value, IUnknown** asSystem) {
  *asSystem = nullptr;
  TolvaControlSystem* system = nullptr;
  if (FAILED(value->QueryInterface(TolvaControlSystem::Iid(), reinterpret_cast<void**>(&system))) || !system) return 0;
  BSTR token = nullptr;
  uint64_t identity = 0;
  if (SUCCEEDED(system->get_SystemIdentity(&token))) {
    try {
      identity = CPC::IdentityFromToken(NarrowFromBstr(token).value_or(""));
    } catch (const std::bad_alloc&) {
      identity = 0;
    }
  }
  SysFreeString(token);
  *asSystem = system;  // compared, never used
  system->Release();
  return identity;
}

}  // namespace

void SystemHolder::Set(IUnknown* value) {
  SystemKey key = KeyOf(value);
  IUnknown* held = nullptr;
  if (value && !key.identity) {
    IUnknown* asSystem = nullptr;
    if (const uint64_t identity = IdentityBehind(value, &asSystem)) {
      // One of this module's systems, seen through another object: a proxy,
      // or a system going away right now. The system itself is known by its
      // identity alone; a proxy is held, as it is what System get hands back.
      key.identity = identity;
      key.system = CPC::LiveSystemOf(identity);  // none once gone: as if never set
      key.proxied = key.system && key.system != asSystem;
      if (key.proxied) held = value;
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
