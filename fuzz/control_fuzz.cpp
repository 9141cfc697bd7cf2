// The simulator's control-line parser: any text, one command a line.
#include <cstddef>
#include <cstdint>
#include <string>

#include "sim/control.h"
#include "sim/controller_model.h"
#include "sim/manual_clock.h"

// Runs each line of the input as a control command on a fresh model and traps unless the last
// answer line starts with "ok" or "err ".
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  bmc::sim::ManualClock clock;
  bmc::sim::ControllerModel model(clock);
  const std::string text(reinterpret_cast<const char*>(data), size);
  size_t start = 0;
  // With <=, empty input still runs one empty command, and "a\n" runs "a" and then "". The last
  // piece leaves start at size + 1, which ends the loop.
  while (start <= text.size()) {
    size_t end = text.find('\n', start);
    if (end == std::string::npos) end = text.size();
    const auto answer = bmc::sim::RunControlCommand(model, text.substr(start, end - start),
                                                    [](const std::vector<uint8_t>&) { return true; });
    if (answer.empty()) __builtin_trap();  // every command is answered
    const std::string& last = answer.back();
    if (last.compare(0, 2, "ok") != 0 && last.compare(0, 4, "err ") != 0) __builtin_trap();
    start = end + 1;
  }
  return 0;
}
