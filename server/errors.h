// Every description text the library reports, and how a failing member
// records one for the calling thread.
#pragma once

#include <cstdint>

#include "runtime/com.h"

namespace bmc {

// The texts that carry a code, looked up by that code. Codes outside the
// catalogue have no text (nullptr): they are not used.
const char* ErrorText(uint32_t code);

// The texts without a code.
inline constexpr const char kErrorParameter[] = "CTolvaControlSystem: Error parameter";
inline constexpr const char kAxisNotSpecified[] = "CTolvaControlSystem: TolXYTable -- Axis(s) not specified";
inline constexpr const char kNoEnoughMemory[] = "CTolvaControlSystem: TolXYTable -- No enough memory";
inline constexpr const char kHomeBroken[] = "CTolvaControlSystem: TolXYTable -- Home";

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
