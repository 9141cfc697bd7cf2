// The module: the class table and the entry points hosts call.
#pragma once

#include <cstddef>
#include <string>

#include "runtime/com.h"
#include "runtime/export.h"

namespace bmc::module {

struct ClassEntry {
  const CLSID* clsid;
  const char* progId;                  // "BrenikMotionCtrl.TolAxis.1"
  const char* versionIndependentProgId;
  const char* friendlyName;            // "CTolAxis Object"
  HRESULT (*create)(REFIID iid, void** out);
};

// The CLSID registered under a ProgID (either form) in the class table.
bool ClsidFromProgId(const std::string& progId, CLSID* clsid);

// The module's classes in registration order.
const ClassEntry* Classes(size_t* count);

}  // namespace bmc::module

// Registration entry points exist where the platform has a registry.
extern "C" {
BMC_API HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, void** out);
BMC_API HRESULT STDMETHODCALLTYPE DllCanUnloadNow();
HRESULT STDMETHODCALLTYPE DllRegisterServer();
HRESULT STDMETHODCALLTYPE DllUnregisterServer();
}
