// The interfaces as the IDL declares them, made from it at build time:
// parameter names and help strings for type information without a type
// library, and the IDL's own types and flags for the conformance check.
#pragma once

#include <cstddef>

#include "runtime/com.h"
#include "server/dispatch.h"

namespace bmc::dispatch::idl {

struct Param {
  const char* name;
  const char* type;       // as Member::signature() writes them: "I4", "PTR UI2", "PTR PTR USERDEFINED"
  const char* reference;  // the interface a USERDEFINED type names, else ""
  unsigned flags;         // PARAMFLAG_FIN, _FOUT, _FRETVAL as the IDL gives them
};

struct Function {
  DISPID id;
  Kind kind;
  const char* name;
  const char* help;
  const Param* params;
  size_t count;
  unsigned funcFlags;  // FUNCFLAG_FRESTRICTED, _FHIDDEN as the IDL gives them
};

struct Interface {
  GUID iid;
  const char* name;
  const char* help;
  const Function* functions;
  size_t count;
};

const Interface* Interfaces(size_t* count);

}  // namespace bmc::dispatch::idl
