// POSIX only: how creation by ProgID finds a class without a system registry.
#pragma once

#include <functional>
#include <string>

#include "runtime/com.h"

namespace bmc::posix {

using ClassCreator = std::function<HRESULT(REFIID iid, void** out)>;

// A class that takes precedence over the module's own table for its ProgID
// and CLSID; tests use it to stand in for a class, hosts to add their own.
void RegisterClassOverride(const std::string& progId, const CLSID& clsid, ClassCreator create);
void UnregisterClassOverride(const std::string& progId);

}  // namespace bmc::posix

namespace bmc::module {
// The module's class table: the CLSID registered under a ProgID.
bool ClsidFromProgId(const std::string& progId, CLSID* clsid);
}  // namespace bmc::module

extern "C" HRESULT DllGetClassObject(REFCLSID clsid, REFIID iid, void** out);
