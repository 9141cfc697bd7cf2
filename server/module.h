// The module: lock count, class table, type library, entry points.
#pragma once

#include <string>

#include "runtime/com.h"

namespace bmc::module {

struct ClassEntry {
  const CLSID* clsid;
  const char* progId;                  // "BrenikMotionCtrl.TolAxis.1"
  const char* versionIndependentProgId;
  const char* friendlyName;            // "CTolAxis Object"
  HRESULT (*create)(REFIID iid, void** out);
};

// Living objects plus explicit server locks.
void Lock();
void Unlock();
long LockCount();

// The CLSID registered under a ProgID (either form) in the class table.
bool ClsidFromProgId(const std::string& progId, CLSID* clsid);

// The module's classes in registration order.
const ClassEntry* Classes(size_t* count);

#ifdef _WIN32
// Type information of an interface or coclass from the module's own type
// library (resource TYPELIB 1), loaded once.
HRESULT TypeInfoFor(REFGUID guid, ITypeInfo** info);
#endif

}  // namespace bmc::module

extern "C" {
HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, void** out);
HRESULT STDMETHODCALLTYPE DllCanUnloadNow();
#ifdef _WIN32
HRESULT STDMETHODCALLTYPE DllRegisterServer();
HRESULT STDMETHODCALLTYPE DllUnregisterServer();
#endif
}
