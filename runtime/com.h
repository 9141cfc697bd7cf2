// The component-object platform as the classes see it: the real COM and OLE
// Automation headers on Windows, our own equivalents elsewhere, plus the few
// helpers both share.
#pragma once

#ifdef _WIN32
#include <windows.h>
#include <ole2.h>
#include <oleauto.h>
#include <ocidl.h>
#else
#include "runtime/posix/com.h"
#endif

#include <optional>
#include <string>

#include "runtime/export.h"

namespace bmc {

// A new automation string from narrow text (UTF-8 on POSIX, the ANSI code
// page on Windows). Caller frees it.
BMC_API BSTR AllocBstr(const std::string& text);
// Narrow text of an automation string; a null string reads as none.
BMC_API std::optional<std::string> NarrowFromBstr(BSTR text);
// The same for a literal ProgID or member name (ASCII).
BMC_API std::u16string Utf16FromAscii(const char* text);

// CLSIDFromProgID for an ASCII ProgID.
BMC_API HRESULT ResolveProgID(const char* progId, CLSID* clsid);

// CLSIDFromProgID then CoCreateInstance (in-process), as every class that
// makes another one does. No object and a failure code when either fails.
BMC_API HRESULT CreateInstanceByProgID(const char* progId, REFIID iid, void** out);

// The description the calling thread's error object carries, taking the
// object like a host does; none when there is no error object.
BMC_API std::optional<std::string> TakeErrorDescription();

}  // namespace bmc
