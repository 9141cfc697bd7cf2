// A SerialPort whose input arrives on a script (after so many polls of the
// queued-byte count) and whose waits move a manual clock, so the reply wait
// can be tested without real time.
#pragma once

#include <cstdint>
#include <deque>
#include <string>
#include <vector>

#include "sim/manual_clock.h"
#include "transport/serialport.h"

namespace bmc::test {

class ScriptedPort final : public SerialPort {
 public:
  explicit ScriptedPort(sim::ManualClock& clock) : clock_(clock) {}

  // bytes become queued at the given poll (1 = the first); for a port that
  // takes input while it waits, at the given wait.
  void ArriveAtPoll(int poll, std::vector<uint8_t> bytes) { arrivals_.push_back({poll, std::move(bytes)}); }
  bool takesInput = false;
  uint32_t msPerWait = 1;
  uint32_t msPerWrite = 0;

  int polls = 0;
  std::vector<uint32_t> waits;  // maxWaitMs of every WaitForInput
  std::vector<std::string> calls;

  bool Open(const std::string&) override { return open_ = true; }
  void Close() override { open_ = false; }
  bool IsOpen() const override { return open_; }
  bool SetupQueues(uint32_t, uint32_t) override { return true; }
  bool SetRate(int32_t rate) override {
    calls.push_back("rate " + std::to_string(rate));
    return true;
  }
  void Purge() override {
    calls.push_back("purge-rx");
    rx_.clear();
    calls.push_back("purge-tx");
  }
  bool Write(const uint8_t* data, size_t count, const Deadline&) override {
    calls.push_back("write");
    clock_.Advance(msPerWrite);
    written.insert(written.end(), data, data + count);
    return writeOk;
  }
  size_t QueuedBytes() override {
    ++polls;
    if (!takesInput) Release(polls);
    return rx_.size();
  }
  bool Read(uint8_t* data, size_t count) override {
    calls.push_back("read");
    if (rx_.size() < count) return false;
    for (size_t i = 0; i < count; ++i) {
      data[i] = rx_.front();
      rx_.pop_front();
    }
    return true;
  }
  bool WaitForInput(size_t, uint32_t maxWaitMs) override {
    waits.push_back(maxWaitMs);
    clock_.Advance(msPerWait);
    if (takesInput) Release(static_cast<int>(waits.size()));
    return !hungUp;
  }
  bool TakesInputWhileWaiting() const override { return takesInput; }
  bool hungUp = false;  // the line reports a hang-up to every wait

  std::vector<uint8_t> written;
  bool writeOk = true;

 private:
  void Release(int look) {
    for (auto it = arrivals_.begin(); it != arrivals_.end();) {
      if (it->poll <= look) {
        rx_.insert(rx_.end(), it->bytes.begin(), it->bytes.end());
        it = arrivals_.erase(it);
      } else {
        ++it;
      }
    }
  }
  struct Arrival {
    int poll;
    std::vector<uint8_t> bytes;
  };
  sim::ManualClock& clock_;
  bool open_ = false;
  std::deque<uint8_t> rx_;
  std::vector<Arrival> arrivals_;
};

}  // namespace bmc::test
