// The module's class table is the one place that names every class.
#include "module/module.h"

#include <iterator>
#include <string>
#include <vector>

#include "axis/mcaxis.h"
#include "controller/motioncontroller.h"
#include "runtime/inproc.h"
#include "server/lifetime.h"
#include "server/mcnetinterface.h"
#include "server/motioncontrolsystem.h"
#include "xytable/mcxytable.h"

namespace bmc::module {
namespace {

// Registration order.
const ClassEntry kClasses[] = {
    Row<CTolAxis>("BrenikMotionCtrl.TolAxis.1", "BrenikMotionCtrl.TolAxis", "CTolAxis Object", "BrenikMCAxis Class",
                  "TolAxis Interface"),
    Row<CTolNetInterface>("BrenikMotionCtrl.TolNetInterface.1", "BrenikMotionCtrl.TolNetInterface",
                          "CTolNetInterface Object", "BrenikMCNetInterface Class", "TolNetInterface Interface"),
    Row<CTolXYTable>("BrenikMotionCtrl.TolXYTable.1", "BrenikMotionCtrl.TolXYTable", "CTolXYTable Object",
                     "BrenikMCXYTable Class", "TolXYTable Interface"),
    Row<CTolvaController>("BrenikMotionCtrl.TolvaController.1", "BrenikMotionCtrl.TolvaController",
                          "CTolvaController Object", "BrenikMotionController Class", "TolvaController Interface"),
    Row<CTolvaControlSystem>("BrenikMotionCtrl.TolvaControlSystem.1", "BrenikMotionCtrl.TolvaControlSystem",
                             "CTolvaControlSystem Object", "BrenikMotionControlSystem Class",
                             "TolvaControlSystem Interface"),
};

// One class factory per class, made on first request and kept. While a host
// holds one it keeps the module loaded.
class ClassFactory final : public IClassFactory {
 public:
  // The entry points into kClasses, which lives as long as the module, so the factory neither
  // copies nor frees it.
  explicit ClassFactory(const ClassEntry* entry) : entry_(entry) {}

  // The same pointer answers for both interfaces, so a query for IUnknown gives a host one stable
  // identity to compare.
  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID riid, void** ppv) override {
    if (!ppv) return E_POINTER;
    if (riid == IID_IUnknown || riid == IID_IClassFactory) {
      *ppv = static_cast<IClassFactory*>(this);
      // A successful query takes a module lock, which the caller gives back through Release. The
      // failing paths take none.
      AddRef();
      return S_OK;
    }
    *ppv = nullptr;
    return E_NOINTERFACE;
  }
  // There is no count per factory: references go straight to the module's lifetime count. The
  // returned 2, and the 1 from Release, are constants; Release never returns 0 because it never
  // destroys the factory.
  ULONG STDMETHODCALLTYPE AddRef() override {
    lifetime::Lock();
    return 2;
  }
  ULONG STDMETHODCALLTYPE Release() override {
    lifetime::Unlock();
    return 1;
  }
  HRESULT STDMETHODCALLTYPE CreateInstance(IUnknown* outer, REFIID riid, void** out) override {
    if (!out) return E_POINTER;
    *out = nullptr;
    // The outer unknown is passed on unchecked, so whether aggregation is accepted, and with which
    // iid, is decided by the class's own Create.
    return entry_->create(outer, riid, out);
  }
  // Uses the same count as AddRef and Release, so each TRUE needs a matching FALSE before the
  // module can report itself unloadable.
  HRESULT STDMETHODCALLTYPE LockServer(BOOL lock) override {
    if (lock)
      lifetime::Lock();
    else
      lifetime::Unlock();
    return S_OK;
  }

 private:
  const ClassEntry* entry_;
};

const ClassEntry* FindClass(REFCLSID clsid) {
  for (const ClassEntry& e : kClasses)
    if (*e.clsid == clsid) return &e;
  return nullptr;
}

// The entry must point into kClasses, as FindClass returns it, because its offset there is the
// factory's index: the fourth row, TolvaController, gives 3.
ClassFactory* FactoryFor(const ClassEntry* entry) {
  // Filled completely before any address is handed out, since later growth would move factories
  // that hosts hold. If filling throws, the static stays uninitialised and the next call tries
  // again.
  static std::vector<ClassFactory> factories = [] {
    std::vector<ClassFactory> made;
    for (const ClassEntry& e : kClasses) made.emplace_back(&e);
    return made;
  }();
  return &factories[static_cast<size_t>(entry - kClasses)];
}

}  // namespace

const ClassEntry* Classes(size_t* count) {
  *count = std::size(kClasses);
  return kClasses;
}

// Matching is exact and case-sensitive. On false, *clsid is left as the caller had it.
bool ClsidFromProgId(const std::string& progId, CLSID* clsid) {
  if (!clsid) return false;
  for (const ClassEntry& e : kClasses) {
    if (progId == e.progId || progId == e.versionIndependentProgId) {
      *clsid = *e.clsid;
      return true;
    }
  }
  return false;
}

namespace {

// The null test must come first, since building a std::string from a null pointer is undefined.
bool ClsidFromProgIdText(const char* progId, CLSID* clsid) { return progId && ClsidFromProgId(progId, clsid); }

// The runtime learns of the classes when the module loads.
const InprocServer kServer = {&ClsidFromProgIdText, &DllGetClassObject};
// The comma expression exists for its side effect: initialising this constant makes the
// registration call, and the value is just true.
const bool kRegistered = (RegisterInprocServer(kServer), true);

}  // namespace

}  // namespace bmc::module

using bmc::module::ClassEntry;

extern "C" HRESULT STDMETHODCALLTYPE DllGetClassObject(REFCLSID clsid, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  const ClassEntry* entry = bmc::module::FindClass(clsid);
  if (!entry) return CLASS_E_CLASSNOTAVAILABLE;
  try {
    // The reference that QueryInterface adds passes to the caller. An unsupported iid returns
    // E_NOINTERFACE with *out null.
    return bmc::module::FactoryFor(entry)->QueryInterface(iid, out);
  } catch (...) {
    return E_OUTOFMEMORY;  // the factories are made on first use; nothing escapes an entry point
  }
}

// Factory references and LockServer locks both hold this count above zero.
extern "C" HRESULT STDMETHODCALLTYPE DllCanUnloadNow() { return bmc::lifetime::Count() == 0 ? S_OK : S_FALSE; }
