// Every description text the library reports, and how a failing member
// records one for the calling thread.
#pragma once

#include <cstdint>

#include "protocol/errors.h"
#include "runtime/com.h"

namespace bmc {

// The catalogue of texts (protocol/errors.h), as the classes name them.
using protocol::ErrorText;
using protocol::kAxisNotSpecified;
using protocol::kErrorParameter;
using protocol::kHomeBroken;
using protocol::kNoEnoughMemory;

// Records message as the calling thread's error description. When the
// platform cannot make the error object nothing is recorded; the member
// still fails.
// Never throws.
void ReportError(const char* message) noexcept;

// How many descriptions the calling thread has recorded so far: a member
// that failed without adding one clears the thread's error object.
uint64_t ReportCount() noexcept;

// Removes the thread's error object, for members that fail without a text:
// the host must not read an earlier failure's text as this one's.
void ClearError();

}  // namespace bmc
