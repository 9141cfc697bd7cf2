// A simulated controller on a real serial line, for wire tests.
//
// POSIX: a pty server in this process, its line mapped to a COM port name.
// Windows (the suite under Wine): the harness's `brenik-sim --control`, whose
// line and control ptys the harness maps to the ports named by
// BRENIK_SIM_LINE_PORT and BRENIK_SIM_CONTROL_PORT. Either way the test
// drives the device through the control protocol (sim/control.h), so one test
// body serves both platforms.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "sim/controller_model.h"

namespace bmc::test {

class SimLine {
 public:
  // nullptr when no simulator is reachable (why says so). The device starts
  // in its reset state.
  static std::unique_ptr<SimLine> Start(std::string* why, int comNumber = 8);
  virtual ~SimLine() = default;

  // The port name a transport opens to reach the simulator, e.g. "COM8".
  const std::string& PortName() const { return portName_; }

  // One control command; the answer lines, the last "ok..." or "err ...".
  virtual std::vector<std::string> Command(const std::string& line) = 0;
  bool Ok(const std::string& line);

  std::vector<sim::LogEntry> Log();
  // The frames that went to the device, in order.
  std::vector<std::vector<uint8_t>> Requests();
  // Waits until the log holds at least count entries.
  virtual bool WaitForLog(size_t count, uint32_t deadlineMs);

 protected:
  std::string portName_;
};

}  // namespace bmc::test

// Skips the test when the platform offers no simulator line.
#define BMC_START_SIM_LINE(var)                       \
  std::string var##_why;                              \
  auto var = ::bmc::test::SimLine::Start(&var##_why); \
  if (!var) GTEST_SKIP() << var##_why
