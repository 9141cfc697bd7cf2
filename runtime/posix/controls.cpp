// No container model on POSIX: an object is never embedded, so it offers no
// control interface and never makes any aspects.
#include "runtime/controls.h"

namespace bmc {

class ControlAspects {};

HRESULT QueryControlAspect(ControlAspects** /*aspects*/, const ControlIdentity& /*identity*/, REFIID /*riid*/,
                           void** ppv) {
  if (!ppv) return E_POINTER;
  *ppv = nullptr;
  return E_NOINTERFACE;
}

void DestroyControlAspects(ControlAspects* aspects) { delete aspects; }

void ReleaseControlResources() {}

}  // namespace bmc
