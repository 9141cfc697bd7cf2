// The class reference (server/reference.md with the IDL's signatures), which
// the shared library serves (on POSIX) so that the help of brenikctl and of
// the Python module shows the same text as the rendered page.
#pragma once

#include "runtime/export.h"

#ifdef __cplusplus
extern "C" {
#endif

// The text of a member of a class (names compared without regard to case),
// or of the class itself for an empty or null member; null when there is none.
BMC_API const char* bmc_reference_doc(const char* cls, const char* member);

#ifdef __cplusplus
}
#endif
