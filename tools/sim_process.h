// brenik-sim as a child process of brenikctl --sim: started with the options
// asked for, its pty paths read from its first lines of output, ended by its
// process id.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <string>
#include <vector>

namespace brenikctl {

class SimProcess {
 public:
  SimProcess() = default;
  ~SimProcess() { Stop(); }
  SimProcess(const SimProcess&) = delete;
  SimProcess& operator=(const SimProcess&) = delete;

  // Runs `exe args...` and waits for the line pty's path. On failure error
  // says why (the simulator's own message included).
  bool Start(const std::string& exe, const std::vector<std::string>& args, std::string* error);
  // SIGTERM, then SIGKILL if it has not ended within two seconds.
  void Stop();

  const std::string& LinePath() const { return linePath_; }
  // The control pty (when started with --control), else "".
  const std::string& ControlPath() const { return controlPath_; }

  // The simulator next to this program, or "" when there is none.
  static std::string NextToSelf();

  // The files (a file, then its folder) that CleanUpForSignal removes.
  static void RemoveOnSignal(const std::string& file, const std::string& folder);
  // Ends the running simulator and removes those files; async-signal-safe,
  // for a process about to end by a signal.
  static void CleanUpForSignal();

 private:
  pid_t pid_ = -1;
  std::string linePath_, controlPath_;
};

}  // namespace brenikctl
