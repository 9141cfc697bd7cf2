/*
 * Replaces the global operator new and delete so that a test can make one chosen allocation fail.
 * FailAllocationAfter arms a countdown, each allocation on that thread passes through ShouldFail,
 * and StopFailingAllocations disarms it and tells whether the failure struck.
 */
#include "support/failing_alloc.h"

#include <cstdlib>
#include <new>

namespace {

thread_local size_t t_countdown = 0;  // 0: not armed
thread_local bool t_struck = false;

bool ShouldFail() {
  if (t_countdown == 0) return false;
  // Armed with 3, two allocations pass and the third fails. The counter is then 0, which means not
  // armed, so later ones succeed again.
  if (--t_countdown != 0) return false;
  t_struck = true;
  return true;
}

void* Allocate(size_t size) {
  if (ShouldFail()) return nullptr;
  // malloc(0) may return null, which would look like a failed allocation.
  return std::malloc(size ? size : 1);
}

}  // namespace

namespace bmc::test {

void FailAllocationAfter(size_t nth) {
  t_struck = false;
  t_countdown = nth;
}

bool StopFailingAllocations() {
  t_countdown = 0;
  return t_struck;
}

}  // namespace bmc::test

// The replaceable global allocation functions, all on malloc and free.
void* operator new(size_t size) {
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new[](size_t size) {
  if (void* p = Allocate(size)) return p;
  throw std::bad_alloc();
}
void* operator new(size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void* operator new[](size_t size, const std::nothrow_t&) noexcept { return Allocate(size); }
void operator delete(void* p) noexcept { std::free(p); }
void operator delete[](void* p) noexcept { std::free(p); }
void operator delete(void* p, size_t) noexcept { std::free(p); }
void operator delete[](void* p, size_t) noexcept { std::free(p); }
void operator delete(void* p, const std::nothrow_t&) noexcept { std::free(p); }
void operator delete[](void* p, const std::nothrow_t&) noexcept { std::free(p); }
