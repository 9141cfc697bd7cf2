// A SerialPort wired straight to a ControllerModel, for deterministic tests
// of the transport. Its line rate is whatever SetRate set last. Replies come
// as the model's Delivery says: in pieces, after a latency (rounded up to
// whole milliseconds, the tick count's unit).
//
// With a ManualClock, waiting for input moves that clock instead of sleeping,
// so time-outs and late replies cost no real time. Without one it waits on the
// system clock (a condition variable, never a spin).
#pragma once

#include <condition_variable>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include "sim/controller_model.h"
#include "sim/manual_clock.h"
#include "transport/serialport.h"

namespace bmc::sim {

class InProcessPort final : public SerialPort {
 public:
  explicit InProcessPort(ControllerModel& model, ManualClock* clock = nullptr);

  bool Open(const std::string& name) override;
  void Close() override;
  bool IsOpen() const override;
  bool SetupQueues(uint32_t inBytes, uint32_t outBytes) override;
  bool SetRate(int32_t rate) override;
  void Purge() override;
  bool Write(const uint8_t* data, size_t count, const Deadline& deadline) override;
  size_t QueuedBytes() override;
  bool Read(uint8_t* data, size_t count) override;
  bool WaitForInput(size_t queued, uint32_t maxWaitMs) override;

  // Test controls: make the next operations of that kind fail.
  void RefuseOpen(bool refuse);
  void RefuseQueues(bool refuse);
  void RefuseSettings(bool refuse);
  // Settings for this one rate fail (0: none), as a port that cannot run at it.
  void RefuseRate(int32_t rate);
  // Bytes arriving on the line unasked (logged as sent by the device).
  void InjectUnsolicited(const std::vector<uint8_t>& bytes);

  int32_t LineRate() const;          // 0 until a rate was set
  std::string LastSettings() const;  // the settings text of the last rate set
  std::string OpenedName() const;    // name of the last successful Open
  int OpenCount() const;
  bool HungUp() const;  // a hang-up fault struck; reopen clears it

 private:
  uint32_t Now() const;
  void ReleaseDue();  // lock held: moves late replies whose time has come

  struct Pending {
    uint32_t due;
    std::vector<uint8_t> bytes;
  };

  ControllerModel& model_;
  ManualClock* clock_;
  mutable std::mutex mu_;
  std::condition_variable arrived_;
  bool open_ = false;
  bool hungUp_ = false;
  bool refuseOpen_ = false, refuseQueues_ = false, refuseSettings_ = false;
  int32_t refusedRate_ = 0;
  int openCount_ = 0;
  int32_t rate_ = 0;
  std::string name_;
  std::vector<uint8_t> tx_;  // partial request
  std::deque<uint8_t> rx_;
  std::vector<Pending> pending_;
};

}  // namespace bmc::sim
