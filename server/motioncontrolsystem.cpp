#include "server/motioncontrolsystem.h"

#include "protocol/errors.h"
#include "runtime/messages.h"
#include "runtime/trace.h"
#include "server/pc.h"

namespace {
using bmc::protocol::kErrorNoObject;
}

CTolvaControlSystem::CTolvaControlSystem() {
  BMC_ENTRY("CTolvaControlSystem::CTolvaControlSystem()");
  identity_ = CPC::SystemCreated(Identity(), [](IUnknown* self) {
    return static_cast<CTolvaControlSystem*>(static_cast<TolvaControlSystem*>(self))->TryAddRef();
  });
  BMC_EXIT("CTolvaControlSystem::CTolvaControlSystem()");
}

CTolvaControlSystem::~CTolvaControlSystem() = default;

bmc::dispatch::MemberTable CTolvaControlSystem::Members() {
  static const bmc::dispatch::Member members[] = {BMC_IDL_TABLE_TolvaControlSystem};
  return bmc::dispatch::TableOf(members);
}

HRESULT CTolvaControlSystem::get_NetInterface(TolNetInterface** pVal) {
  return BMC_MEMBER({
    if (!pVal) return E_POINTER;
    CPC* registry = CPC::Instance();
    if (!registry) return Fail(kErrorNoObject);
    TolNetInterface* found = registry->GetNetInterface(Identity());
    // A null object with S_OK would only move the failure to the host's next call.
    if (!found) return Fail(kErrorNoObject);
    *pVal = found;
    return S_OK;
  });
}

HRESULT CTolvaControlSystem::get_MotionController(LONG Address, TolvaController** pVal) {
  return BMC_MEMBER({
    if (!pVal) return E_POINTER;
    CPC* registry = CPC::Instance();
    if (!registry) return Fail(kErrorNoObject);
    TolvaController* found = registry->GetMotionController(Identity(), static_cast<uint16_t>(Address));
    if (!found) return Fail(kErrorNoObject);
    *pVal = found;
    return S_OK;
  });
}

// No trace lines, on purpose: a host calls this in its wait loops.
HRESULT CTolvaControlSystem::PumpWinMessages() {
  return BMC_GUARDED({
    bmc::PumpOneWindowMessage();
    return S_OK;
  });
}

HRESULT CTolvaControlSystem::CreateXYTable(TolAxis* X, TolAxis* Y, TolXYTable** XYTable) {
  return BMC_MEMBER({
    if (!XYTable) return E_POINTER;
    *XYTable = nullptr;
    TolXYTable* table = nullptr;
    if (FAILED(bmc::CreateInstanceByProgID("BrenikMotionCtrl.TolXYTable.1", TolXYTable::Iid(),
                                           reinterpret_cast<void**>(&table))) ||
        !table)
      return Fail(kErrorNoObject);
    // A table that refuses an axis is still handed out; the host sees that
    // axis missing on the table's first motion.
    table->put_X(X);
    table->put_Y(Y);
    *XYTable = table;
    return S_OK;
  });
}

// No trace lines, on purpose: the library asks for it on every System put
// that is not given the system object itself, inside members whose lines
// are given in full.
HRESULT CTolvaControlSystem::get_SystemIdentity(BSTR* pVal) {
  return BMC_GUARDED({
    if (!pVal) return E_POINTER;
    *pVal = bmc::AllocBstr(CPC::SystemToken(identity_));
    return *pVal ? S_OK : E_OUTOFMEMORY;
  });
}

void CTolvaControlSystem::FinalRelease() {
  BMC_ENTRY("CTolvaControlSystem::FinalRelease()");
  // Only this system's entries go; the registry goes with the last system.
  CPC::SystemReleased(Identity());
  BMC_EXIT("CTolvaControlSystem::FinalRelease()");
}
