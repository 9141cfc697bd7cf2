// POSIX only: the simulator on a pseudo-terminal. The host opens LinePath()
// (map it to a port name with bmc::SetComPortPath) and talks to the model as
// to a controller on a serial line. The server reads the line's termios
// speed for every frame, so the model answers only when the host runs at the
// device's present rate. An optional second pty carries the control protocol
// (sim/control.h).
#pragma once

#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "sim/controller_model.h"
#include "runtime/posix/unique_fd.h"

namespace bmc::sim {

class PtyServer {
 public:
  struct Options {
    bool control = false;  // also open the control pty
  };

  explicit PtyServer(ControllerModel& model);
  PtyServer(ControllerModel& model, Options options);
  ~PtyServer();  // stops and joins
  PtyServer(const PtyServer&) = delete;
  PtyServer& operator=(const PtyServer&) = delete;

  bool Start();  // false when no pty could be made
  void Stop();

  const std::string& LinePath() const { return linePath_; }
  const std::string& ControlPath() const { return controlPath_; }  // empty without control

  // Bytes sent on the line unasked (from any thread).
  bool InjectUnsolicited(const std::vector<uint8_t>& bytes);

  // The speed the host side has set on the line (0 if unknown).
  int32_t LineRate() const;

 private:
  struct Pending {
    uint32_t due;
    std::vector<uint8_t> bytes;
  };

  void Run();
  void HandleLineInput();
  void HandleControlInput();
  void HangUp();
  void Wake();
  bool WriteAll(int fd, const uint8_t* data, size_t count);

  ControllerModel& model_;
  Options options_;
  posix::UniqueFd lineMaster_, lineHold_, controlMaster_, controlHold_;
  posix::UniqueFd wakeRead_, wakeWrite_;
  std::string linePath_, controlPath_;
  std::thread thread_;
  bool running_ = false;

  std::mutex injectMu_;
  std::vector<std::vector<uint8_t>> injected_;
  bool stopping_ = false;

  // Server thread only.
  std::vector<uint8_t> rxBuf_;
  uint32_t lastByteMs_ = 0;
  std::vector<Pending> pending_;
  std::string controlBuf_;
};

}  // namespace bmc::sim
