// Static storage that is never destroyed. A host may end its process with
// objects alive (VB6 programs often do), or keep them in globals whose
// destructors run after the library's own statics would have gone: what
// those late calls touch (the registry's bookkeeping, the trace sink, the
// clock, the lines held) must still be intact.
#pragma once

#include <new>
#include <utility>

namespace bmc {

template <class T>
class Immortal {
 public:
  template <class... Args>
  explicit Immortal(Args&&... args) {
    new (storage_) T(std::forward<Args>(args)...);
  }
  Immortal(const Immortal&) = delete;
  Immortal& operator=(const Immortal&) = delete;
  T& get() { return *std::launder(reinterpret_cast<T*>(storage_)); }

 private:
  alignas(T) unsigned char storage_[sizeof(T)];
};

}  // namespace bmc
