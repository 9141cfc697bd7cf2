// Inside the library only: the one way its layers set a failure's
// description. Not exported, so it stays out of the public headers.
#pragma once

#include <string>

namespace bmc {

// Gives the calling thread an error object carrying text as its description,
// the way every failed call of the library says why; nothing when no object
// can be made.
void SetErrorDescription(const std::string& text) noexcept;

}  // namespace bmc
