// POSIX only: the simulator on a pseudo-terminal. The host opens LinePath()
// (map it to a port name with bmc::SetComPortPath) and talks to the model as
// to a controller on a serial line. The server reads the line's termios
// speed for every frame, so the model answers only when the host runs at the
// device's present rate. An optional second pty carries the control protocol
// (sim/control.h).
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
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
    // Each frame takes its time on a real line at the line's rate, 10 bits a
    // byte (start, 8 data, stop): a request is taken only once its last byte
    // would have arrived, and a reply's bytes come when its last byte would.
    bool wireTiming = false;
    // A hang-up resets the line's settings to the tty defaults (cooked,
    // 38400). A host that configures the line when it opens it (ours on
    // POSIX) needs nothing more. Wine's serial layer leaves the modes as it
    // finds them, so for it the simulator puts the line back in raw mode
    // after a hang-up; that read-modify-write races a host reconfiguring at
    // the same moment, which is why it is off by default.
    bool rawAfterHangUp = false;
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

  // The adapter pulled out: the line's pty goes away (the host's side hangs
  // up and its device node disappears). The control pty stays, unserved.
  void Unplug();
  // Plugged back in: a new pty, whose path may differ (LinePath()).
  bool Replug();

  // Bytes sent on the line unasked (from any thread).
  bool InjectUnsolicited(const std::vector<uint8_t>& bytes);

  // The speed the host side has set on the line (0 if unknown).
  int32_t LineRate() const;

  // With wire timing: what the server adds to an exchange beyond the two
  // frame times, from a request's last byte on the line to its reply's last
  // byte handed to the host, less the reply's frame time. Summed over the
  // replies so far (late faults left out).
  struct Turnaround {
    uint64_t replies = 0;
    int64_t totalNs = 0;
  };
  Turnaround TurnaroundSoFar() const;

 private:
  // Times on the steady clock, in nanoseconds.
  struct Pending {
    int64_t due;
    std::vector<uint8_t> bytes;
    int64_t requestEnd;  // the request's last byte on the line; < 0 for none
  };
  struct Incoming {
    int64_t due;  // when the byte has crossed the line
    uint8_t byte;
  };

  void Run();
  void HandleLineInput();
  void TakeArrivedBytes(int64_t now);
  void WriteDueReplies(int64_t now);
  int64_t ByteTimeNs() const;  // 0 without wire timing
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

  std::atomic<uint64_t> replies_{0};
  std::atomic<int64_t> turnaroundNs_{0};

  // Server thread only.
  std::deque<Incoming> incoming_;
  int64_t rxLineFree_ = 0, txLineFree_ = 0;
  std::vector<uint8_t> rxBuf_;
  int64_t lastByte_ = 0;
  std::vector<Pending> pending_;
  std::string controlBuf_;
};

}  // namespace bmc::sim
