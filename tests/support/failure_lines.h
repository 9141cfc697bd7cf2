// The trace lines that report a port failure with its reason
// ("PosixSerialPort::Read() failed: the line has hung up"), collected while
// the object lives.
#pragma once

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "runtime/trace.h"

namespace bmc::test {

class FailureLines {
 public:
  FailureLines() {
    trace::SetSink([this](const std::string& line) {
      if (line.find(" failed: ") == std::string::npos) return;
      {
        std::lock_guard<std::mutex> hold(mu_);
        lines_.push_back(line.substr(line.find(" : ") + 3));
      }
      grew_.notify_all();
    });
  }
  ~FailureLines() { trace::SetSink({}); }
  FailureLines(const FailureLines&) = delete;
  FailureLines& operator=(const FailureLines&) = delete;

  std::vector<std::string> Take() {
    std::lock_guard<std::mutex> hold(mu_);
    return std::exchange(lines_, {});
  }

  // Waits until a line says what (from any thread), at most timeout.
  bool WaitFor(const std::string& what, std::chrono::milliseconds timeout) {
    std::unique_lock<std::mutex> hold(mu_);
    return grew_.wait_for(hold, timeout, [&] {
      return std::any_of(lines_.begin(), lines_.end(),
                         [&](const std::string& l) { return l.find(what) != std::string::npos; });
    });
  }

 private:
  std::condition_variable grew_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

inline bool OneLineSaying(const std::vector<std::string>& lines, const std::string& what) {
  return lines.size() == 1 && lines[0].find(what) != std::string::npos;
}

inline bool SomeLineSaying(const std::vector<std::string>& lines, const std::string& what) {
  return std::any_of(lines.begin(), lines.end(),
                     [&](const std::string& l) { return l.find(what) != std::string::npos; });
}

}  // namespace bmc::test
