// How the runtime reaches the in-process server it is linked with. The
// server tells the runtime about itself when it loads; the runtime names
// nothing of the server.
#pragma once

#include "runtime/com.h"

namespace bmc {

struct InprocServer {
  // The CLSID a ProgID (either form) is registered under.
  bool (*clsidFromProgId)(const char* progId, CLSID* clsid);
  // The class factory of a class, as DllGetClassObject gives it.
  HRESULT(STDMETHODCALLTYPE* getClassObject)(REFCLSID clsid, REFIID iid, void** out);
};

// Creation by ProgID answers from this server (on POSIX; on Windows the
// system registry does). Called once, at load.
void RegisterInprocServer(const InprocServer& server);

// Type information of an interface or coclass from the module's own type
// library. Without one (as on POSIX) the lookup answers
// TYPE_E_CANTLOADLIBRARY.
using TypeInfoLookup = HRESULT (*)(REFGUID guid, ITypeInfo** info);
void RegisterTypeInfoLookup(TypeInfoLookup lookup);
bool HasTypeInfo();
HRESULT ModuleTypeInfo(REFGUID guid, ITypeInfo** info);

}  // namespace bmc
