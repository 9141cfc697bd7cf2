// The registry's lock: a critical section on Windows, a mutex elsewhere.
#pragma once

#ifdef _WIN32
#include <windows.h>
#else
#include <mutex>
#endif

namespace bmc {

class CriticalSection {
 public:
#ifdef _WIN32
  CriticalSection() { InitializeCriticalSection(&cs_); }
  ~CriticalSection() { DeleteCriticalSection(&cs_); }
  void Enter() { EnterCriticalSection(&cs_); }
  void Leave() { LeaveCriticalSection(&cs_); }
#else
  CriticalSection() = default;
  void Enter() { m_.lock(); }
  void Leave() { m_.unlock(); }
#endif
  CriticalSection(const CriticalSection&) = delete;
  CriticalSection& operator=(const CriticalSection&) = delete;

 private:
#ifdef _WIN32
  CRITICAL_SECTION cs_;
#else
  std::recursive_mutex m_;  // property puts made under the lock may look up again
#endif
};

class Hold {
 public:
  explicit Hold(CriticalSection& cs) : cs_(cs) { cs_.Enter(); }
  ~Hold() { cs_.Leave(); }
  Hold(const Hold&) = delete;
  Hold& operator=(const Hold&) = delete;

 private:
  CriticalSection& cs_;
};

}  // namespace bmc
