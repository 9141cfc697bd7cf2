/*
 * Counts holds on the module in one atomic, so threads need no lock.
 */
#include "server/lifetime.h"

#include <atomic>

namespace bmc::lifetime {
namespace {
std::atomic<long> g_count{0};
}  // namespace

void Lock() { ++g_count; }
void Unlock() { --g_count; }
long Count() { return g_count.load(); }

}  // namespace bmc::lifetime
