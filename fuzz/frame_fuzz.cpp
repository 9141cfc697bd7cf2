// The frame decoder and the reply wait: any bytes the line may deliver, in
// any chunks, against a transport whose clock the harness drives.
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>

#include "sim/manual_clock.h"
#include "transport/frame.h"
#include "transport/rs232interface.h"

namespace {

// A line whose replies are the fuzz input, arriving a few bytes per poll.
class FuzzPort final : public bmc::SerialPort {
 public:
  FuzzPort(const uint8_t* data, size_t size, bmc::sim::ManualClock& clock) : data_(data), size_(size), clock_(clock) {}
  bool Open(const std::string&) override { return open_ = true; }
  void Close() override { open_ = false; }
  bool IsOpen() const override { return open_; }
  bool SetupQueues(uint32_t, uint32_t) override { return true; }
  bool SetRate(int32_t) override { return true; }
  void Purge() override {
    // Some of what is queued is dropped, as a purge racing the line would.
    if (!rx_.empty() && Next() & 1) rx_.clear();
  }
  bool Write(const uint8_t*, size_t, const bmc::Deadline&) override { return Next() != 0xFF; }
  size_t QueuedBytes() override {
    const unsigned chunk = Next() % 9;
    for (unsigned i = 0; i < chunk && pos_ < size_; ++i) rx_.push_back(data_[pos_++]);
    return rx_.size();
  }
  bool Read(uint8_t* out, size_t count) override {
    if (rx_.size() < count) return false;
    for (size_t i = 0; i < count; ++i) {
      out[i] = rx_.front();
      rx_.pop_front();
    }
    return true;
  }
  bool WaitForInput(size_t, uint32_t) override {
    clock_.Advance(1 + Next() % 4);
    return Next() != 0xFE;  // now and then the line hangs up
  }
  bool Exhausted() const { return pos_ >= size_; }

 private:
  uint8_t Next() { return pos_ < size_ ? data_[pos_++] : 0; }
  const uint8_t* data_;
  size_t size_;
  size_t pos_ = 0;
  bmc::sim::ManualClock& clock_;
  bool open_ = false;
  std::deque<uint8_t> rx_;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  // The pure decoder: every 8 bytes, check bytes and words agree with a re-encoding.
  for (size_t i = 0; i + bmc::frame::kSize <= size; i += bmc::frame::kSize) {
    const uint8_t* f = data + i;
    const bmc::frame::Words w = bmc::frame::GetWords(f);
    const bmc::frame::Bytes again = bmc::frame::Encode(w);
    for (size_t k = 0; k < 6; ++k)
      if (again[k] != f[k]) std::abort();
    const bool valid = again[6] == f[6] && again[7] == f[7];
    if (bmc::frame::CheckBytesValid(f) != valid) std::abort();
  }
  // The exchange over a line that delivers exactly these bytes.
  bmc::sim::ManualClock clock;
  auto port = std::make_unique<FuzzPort>(data, size, clock);
  FuzzPort* line = port.get();
  bmc::CRS232Interface rs(std::move(port), clock);
  if (!rs.SetPortName("COM1")) return 0;
  rs.SetTimeout(size > 0 ? data[0] % 50 : 0);
  for (int i = 0; i < 64 && !line->Exhausted(); ++i) {
    uint16_t msg = 0xAAAA, p1 = 0xAAAA, p2 = 0xAAAA;
    if (!rs.SendCommand(1, 14, 0, 0, &msg, &p1, &p2) && (msg != 0xAAAA || p1 != 0xAAAA || p2 != 0xAAAA))
      std::abort();  // a failed exchange wrote the caller's words
  }
  return 0;
}
