// BrenikMotionCtrl for C++ hosts: the five automation interfaces, creation by
// ProgID, automation strings (bmc::Bstr owns one) and variants, error
// descriptions, and (on POSIX) the port map, the trace sink, the frame tap and
// the reasons of port failures, and the message pump.
//
//   bmc::SetComPortPath(1, "/dev/ttyUSB0");       // COM1 is the USB adapter
//   bmc::Ref<TolvaControlSystem> sys;
//   bmc::CreateInstanceByProgID("BrenikMotionCtrl.TolvaControlSystem.1",
//                               TolvaControlSystem::Iid(), (void**)sys.put());
#pragma once

#include "runtime/bstr.h"
#include "runtime/com.h"
#include "runtime/messages.h"
#include "runtime/portmap.h"
#include "runtime/ref.h"
#include "runtime/trace_sink.h"
#include "runtime/waitcheck.h"
#include "server/interfaces.h"
#include "transport/linetap.h"
