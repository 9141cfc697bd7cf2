// The aspects that let a container embed an object as a control: in-place
// activation, drawing, persistence of the extent, class information. Every
// automation object carries them where the platform has a container model
// (the OLE interfaces on Windows); elsewhere they answer nothing. The objects
// see only this header; each platform's implementation is its own file.
#pragma once

#include "runtime/com.h"

namespace bmc {

// Basic controls paint the module's bitmap; the full control draws its own
// face and also persists to storage, lists property pages, activates
// quickly and hands out its picture.
enum class ControlKind { Basic, Full };

struct ControlIdentity {
  IUnknown* controlling;  // the object's identity (its outer unknown when aggregated)
  const CLSID* clsid;
  const IID* defaultIid;  // the object's automation interface
  ControlKind kind;
};

class ControlAspects;  // one per object, made when a container first asks

// When riid is a control interface of the kind: that interface, counted on
// the controlling unknown, with the aspects made on first use (*aspects
// holds them). Otherwise E_NOINTERFACE and nothing made.
HRESULT QueryControlAspect(ControlAspects** aspects, const ControlIdentity& identity, REFIID riid, void** ppv);

// Drops the container's references the aspects hold (client site, sinks)
// and frees them. Null is fine.
void DestroyControlAspects(ControlAspects* aspects);

// What the aspects keep for the module as a whole (a window class), given
// back when the module is unloaded.
void ReleaseControlResources();

}  // namespace bmc
