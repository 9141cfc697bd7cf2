// Small helpers for tests that drive the automation objects as a host does.
#pragma once

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdio>
#include <optional>
#include <string>

#include "runtime/bstr.h"
#include "runtime/com.h"
#include "server/comobject.h"
#include "server/interfaces.h"

namespace bmc::test {

using Bstr = bmc::Bstr;

template <class I>
Ref<I> Create(const char* progId) {
  Ref<I> made;
  EXPECT_EQ(S_OK, CreateInstanceByProgID(progId, I::Iid(), reinterpret_cast<void**>(made.put()))) << progId;
  return made;
}

inline std::string LastError() { return TakeErrorDescription().value_or("<none>"); }

// "CTolvaControlSystem: Internal Error(0000002B)" for 0x2B.
inline std::string Internal(uint32_t code) {
  char text[64];
  std::snprintf(text, sizeof text, "CTolvaControlSystem: Internal Error(%08X)", code);
  return text;
}

// A network interface with an RS232 transport on the given port.
inline Ref<TolNetInterface> OpenNetInterface(TolNetInterface* net, const std::string& port, LONG timeoutMs) {
  Bstr type("RS232"), name(port);
  EXPECT_EQ(S_OK, net->put_NetworkType(type.get()));
  EXPECT_EQ(S_OK, net->put_PortName(name.get())) << LastError();
  EXPECT_EQ(S_OK, net->put_Timeout(timeoutMs));
  net->AddRef();
  return Ref<TolNetInterface>(net);
}

// Dispatch calls as a script host makes them.
HRESULT Call(IDispatch* d, const char* name, WORD flags, std::initializer_list<VARIANT> args, VARIANT* result,
             std::string* description = nullptr);
DISPID IdOf(IDispatch* d, const char* name);
VARIANT Long(LONG v);
VARIANT Text(const char* s);  // caller clears
VARIANT Object(IUnknown* p);  // VT_UNKNOWN, not counted
VARIANT RefTo(VARIANT* target);

}  // namespace bmc::test
