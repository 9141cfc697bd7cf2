// The axes brenikctl sets moving. When a wait for one of them runs out, or
// SIGINT, SIGTERM or SIGHUP ends the program, every one of them is sent
// Stop first, and the user is told so. A signal that comes while the library
// is busy is acted on at the next axis call, which never reaches the line,
// so no motion starts after it; a second signal ends the program at once.
#pragma once

#include <BrenikMotionCtrl.h>

#include <cstdint>
#include <functional>
#include <string>

namespace brenikctl {

class Motions {
 public:
  // The signal handlers; once, before anything runs.
  static void Install();
  // The axis is about to move; name is what messages call it ("axis 1").
  static void Started(bmc::Ref<TolAxis> axis, const std::string& name);
  // Stop to every axis started, each tried; what was done, in words.
  static std::string StopAll();
  // Reads Done every pollMs until it is set. When waitMs runs out first,
  // every axis started is stopped and a Failure says so.
  static void WaitDone(TolAxis* axis, const std::string& name, int32_t waitMs, int32_t pollMs);
  // When a signal came in: every axis started is stopped, the last words
  // are said, and the program ends with 128 + the signal's number.
  // Otherwise nothing.
  static void HonourSignal();
  // What to do after the Stop frames when a signal ends the program (a
  // trace shows its frames); it must not call into the library. Empty:
  // nothing.
  static void SetLastWords(std::function<void()> lastWords);
};

}  // namespace brenikctl
