/*
 * Holds the registered type-information lookup in one atomic pointer and forwards requests.
 */
#include "runtime/inproc.h"

#include <atomic>

namespace bmc {
namespace {

std::atomic<TypeInfoLookup> g_typeInfo{nullptr};

}  // namespace

void RegisterTypeInfoLookup(TypeInfoLookup lookup) { g_typeInfo = lookup; }

bool HasTypeInfo() { return g_typeInfo.load() != nullptr; }

HRESULT ModuleTypeInfo(REFGUID guid, ITypeInfo** info) {
  if (!info) return E_POINTER;
  *info = nullptr;
  // Read once, so the null test and the call see the same pointer.
  const TypeInfoLookup lookup = g_typeInfo.load();
  return lookup ? lookup(guid, info) : TYPE_E_CANTLOADLIBRARY;
}

}  // namespace bmc
