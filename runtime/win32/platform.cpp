// The shared helpers over the real Windows APIs.
#include <string>

#include "runtime/com.h"
#include "runtime/inproc.h"
#include "runtime/messages.h"

namespace bmc {

// The caller frees the result with SysFreeString; null means the allocation failed, while empty
// text gives a non-null BSTR of length 0.
BSTR AllocBstr(const std::string& text) {
  // Measures first; with an explicit length, n counts no terminator and embedded NULs survive.
  const int n = MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), nullptr, 0);
  BSTR out = SysAllocStringLen(nullptr, static_cast<UINT>(n));
  if (out && n > 0) MultiByteToWideChar(CP_ACP, 0, text.data(), static_cast<int>(text.size()), out, n);
  return out;
}

// A null BSTR gives nullopt, so callers can tell it from an empty one.
std::optional<std::string> NarrowFromBstr(BSTR text) {
  if (!text) return std::nullopt;
  const int len = static_cast<int>(SysStringLen(text));
  if (len == 0) return std::string();
  const int n = WideCharToMultiByte(CP_ACP, 0, text, len, nullptr, 0, nullptr, nullptr);
  std::string out(static_cast<size_t>(n), '\0');
  WideCharToMultiByte(CP_ACP, 0, text, len, out.data(), n, nullptr, nullptr);
  return out;
}

// Creation by ProgID goes through the system registry, where DllRegisterServer
// put the classes.
void RegisterInprocServer(const InprocServer&) {}

// False means an empty queue or a waiting WM_QUIT, which the first, non-removing peek detects.
bool PumpOneWindowMessage() {
  MSG msg;
  if (!PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE)) return false;
  if (msg.message == WM_QUIT) return false;  // left for the host's own loop
  if (!PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) return false;
  TranslateMessage(&msg);
  DispatchMessageA(&msg);
  return true;
}

// Unlike PumpOneWindowMessage, this also removes WM_QUIT and returns true for it.
bool DispatchOneWaitingMessage() {
  MSG msg;
  if (!PeekMessageA(&msg, nullptr, 0, 0, PM_NOREMOVE)) return false;
  if (!PeekMessageA(&msg, nullptr, 0, 0, PM_REMOVE)) return false;
  TranslateMessage(&msg);
  DispatchMessageA(&msg);
  return true;
}

}  // namespace bmc
