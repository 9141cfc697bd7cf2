#include "server/systemholder.h"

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

void SystemHolder::Set(IUnknown* value) {
  SystemKey key = KeyOf(value);
  IUnknown* held = nullptr;
  if (value && !key.identity) {
    held = value;
    held->AddRef();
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
  if (held_) {
    held_->AddRef();
    return held_;
  }
  return CPC::AddRefLiveSystem(key_.system, key_.identity);
}

SystemKey SystemHolder::Current() const {
  std::lock_guard<std::mutex> hold(lock_);
  if (key_.identity && !CPC::IsLive(key_.identity)) return SystemKey{};  // gone: as if never set
  return key_;
}

}  // namespace bmc
