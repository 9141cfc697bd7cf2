// Creation by ProgID over the in-process server the runtime was told of,
// with the overrides hosts and tests register before it.
#include "runtime/posix/com.h"

#include <atomic>
#include <map>
#include <mutex>
#include <string>

#include "runtime/com.h"
#include "runtime/inproc.h"
#include "runtime/posix/overrides.h"

namespace {

// An override is stored under its ProgID, but CoCreateInstance is given only a CLSID, so the entry
// carries that too.
struct Override {
  CLSID clsid;
  bmc::posix::ClassCreator create;
};

// Built on first use, as the table is, so a registration made during static initialisation finds
// both already constructed.
std::mutex& OverrideLock() {
  static std::mutex m;
  return m;
}
std::map<std::string, Override>& Overrides() {
  static std::map<std::string, Override> table;
  return table;
}

// The table is ordered by ProgID, so a CLSID needs a scan; if two ProgIDs share one, the first in
// name order wins. The creator is copied out so that it runs after the lock is dropped: one that
// creates or registers another class would otherwise block on this non-recursive mutex.
bool FindOverride(const CLSID& clsid, bmc::posix::ClassCreator* create) {
  std::lock_guard<std::mutex> hold(OverrideLock());
  for (auto& [name, o] : Overrides()) {
    if (o.clsid == clsid) {
      *create = o.create;
      return true;
    }
  }
  return false;
}

}  // namespace

namespace bmc::posix {

void RegisterClassOverride(const std::string& progId, const CLSID& clsid, ClassCreator create) {
  std::lock_guard<std::mutex> hold(OverrideLock());
  // Registering a ProgID again replaces both its CLSID and its creator.
  Overrides()[progId] = Override{clsid, std::move(create)};
}

void UnregisterClassOverride(const std::string& progId) {
  std::lock_guard<std::mutex> hold(OverrideLock());
  Overrides().erase(progId);
}

}  // namespace bmc::posix

namespace {
// Only the address is kept, so the registered server must outlive every creation call.
std::atomic<const bmc::InprocServer*> g_server{nullptr};
}  // namespace

void bmc::RegisterInprocServer(const InprocServer& server) { g_server = &server; }

HRESULT CLSIDFromProgID(LPCOLESTR progId, CLSID* clsid) {
  if (!progId || !clsid) return E_INVALIDARG;
  std::string name;
  for (const OLECHAR* p = progId; *p; ++p) name.push_back(static_cast<char>(*p));
  {
    // The lock covers the table lookup only and is released before the server is called.
    std::lock_guard<std::mutex> hold(OverrideLock());
    auto it = Overrides().find(name);
    if (it != Overrides().end()) {
      *clsid = it->second.clsid;
      return S_OK;
    }
  }
  const bmc::InprocServer* server = g_server.load();
  if (server && server->clsidFromProgId(name.c_str(), clsid)) return S_OK;
  *clsid = GUID_NULL;
  return CO_E_CLASSSTRING;
}

HRESULT CoGetClassObject(REFCLSID clsid, DWORD context, void* /*reserved*/, REFIID iid, void** out) {
  if (!out) return E_INVALIDARG;
  *out = nullptr;
  // The context is a set of bits: others may be present as long as the in-process one is.
  if (!(context & CLSCTX_INPROC_SERVER)) return REGDB_E_CLASSNOTREG;
  const bmc::InprocServer* server = g_server.load();
  if (!server) return REGDB_E_CLASSNOTREG;
  const HRESULT hr = server->getClassObject(clsid, iid, out);
  return hr == CLASS_E_CLASSNOTAVAILABLE ? REGDB_E_CLASSNOTREG : hr;
}

HRESULT CoCreateInstance(REFCLSID clsid, IUnknown* outer, DWORD context, REFIID iid, void** out) {
  if (!out) return E_POINTER;
  *out = nullptr;
  bmc::posix::ClassCreator create;
  // Overrides are tried before the context is looked at, so they answer whatever context is asked
  // for.
  if (FindOverride(clsid, &create)) {
    if (outer) return CLASS_E_NOAGGREGATION;
    return create(iid, out);
  }
  IClassFactory* factory = nullptr;
  HRESULT hr = CoGetClassObject(clsid, context, nullptr, IID_IClassFactory, reinterpret_cast<void**>(&factory));
  if (FAILED(hr)) return hr;
  hr = factory->CreateInstance(outer, iid, out);
  // The factory is released whether or not it made an object; the result in hr is returned
  // unchanged.
  factory->Release();
  return hr;
}
