// Type information served from the member tables, for platforms without the
// module's type library: what the tables know (ids, kinds, slots, parameter
// types from the member pointers) with the IDL's parameter names and help
// strings. Hosts read it as they read a type library's; only the reading
// half of ITypeInfo is there, the rest answers E_NOTIMPL.
#pragma once

#include "runtime/com.h"
#include "server/dispatch.h"

namespace bmc::dispatch {

// The member table that describes interface iid; every class registers its
// own, so that a reference to another interface leads to its description.
bool RegisterTable(REFIID iid, MemberTable (*members)());

// An ITypeInfo of the dispatch interface iid described by table.
HRESULT TableTypeInfo(REFIID iid, const MemberTable& table, ITypeInfo** out);
// The same for a registered interface.
HRESULT TableTypeInfo(REFIID iid, ITypeInfo** out);

}  // namespace bmc::dispatch
