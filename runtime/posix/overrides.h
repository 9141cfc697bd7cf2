// POSIX only: classes that creation by ProgID finds before the in-process
// server's own.
#pragma once

#include <functional>
#include <string>

#include "runtime/com.h"

namespace bmc::posix {

using ClassCreator = std::function<HRESULT(REFIID iid, void** out)>;

// A class that takes precedence over the module's own table for its ProgID
// and CLSID; tests use it to stand in for a class, hosts to add their own.
BMC_API void RegisterClassOverride(const std::string& progId, const CLSID& clsid, ClassCreator create);
BMC_API void UnregisterClassOverride(const std::string& progId);

}  // namespace bmc::posix
