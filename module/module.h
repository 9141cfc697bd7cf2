// The module: the class table and the entry points hosts call.
#pragma once

#include <cstddef>
#include <string>

#include "runtime/com.h"
#include "runtime/controls.h"
#include "runtime/export.h"

namespace bmc::module {

// One row of the class table. Registration writes the names; the help
// strings are the type library's, and a test holds the two together.
struct ClassEntry {
  const CLSID* clsid;
  const char* progId;                    // "BrenikMotionCtrl.TolAxis.1"
  const char* versionIndependentProgId;  // "BrenikMotionCtrl.TolAxis"
  const char* friendlyName;              // "CTolAxis Object"
  const char* classHelp;                 // "BrenikMCAxis Class"
  const char* interfaceHelp;             // "TolAxis Interface"
  ControlKind kind;
  // A new object; outer is the controlling unknown when aggregated.
  HRESULT (*create)(IUnknown* outer, REFIID iid, void** out);
};

// A row for class C: the CLSID, the control kind and the creation come from
// the class itself.
template <class C>
ClassEntry Row(const char* progId, const char* versionIndependentProgId, const char* friendlyName,
               const char* classHelp, const char* interfaceHelp) {
  return {&C::ClassId(), progId,        versionIndependentProgId, friendlyName,
          classHelp,     interfaceHelp, C::kControlKind,          &C::Create};
}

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
