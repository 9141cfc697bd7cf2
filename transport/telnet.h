// The telnet layer of an RFC 2217 line, without I/O: what goes to the
// server (data with IAC doubled, COM-PORT commands) and what comes from it
// (data bytes taken out of the stream, the option negotiation answered, the
// server's reports of its line settings kept). The network port moves the
// bytes.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <vector>

namespace bmc::telnet {

constexpr uint8_t kIac = 255, kDont = 254, kDo = 253, kWont = 252, kWill = 251, kSb = 250, kSe = 240;
constexpr uint8_t kBinary = 0, kSuppressGoAhead = 3, kComPort = 44;

// COM-PORT commands; the server answers each with the code plus 100.
namespace comport {
constexpr uint8_t kSetBaudRate = 1, kSetDataSize = 2, kSetParity = 3, kSetStopSize = 4, kSetControl = 5;
constexpr uint8_t kSetLineStateMask = 10, kSetModemStateMask = 11, kPurgeData = 12;
constexpr uint8_t kServerOffset = 100;
constexpr uint8_t kParityNone = 1, kOneStopBit = 1, kNoFlowControl = 1;
constexpr uint8_t kPurgeBoth = 3;  // the server's receive and transmit buffers
}  // namespace comport

// A COM-PORT subnegotiation, its value's IAC bytes doubled.
void AppendComPort(std::vector<uint8_t>* out, uint8_t command, std::initializer_list<uint8_t> value);
// The rate with 8 data bits, no parity, one stop bit and no flow control.
void AppendLineSettings(std::vector<uint8_t>* out, uint32_t rate);

// What the server last reported of its line; a report replaces the value.
struct LineReport {
  std::optional<uint32_t> rate;
  std::optional<uint8_t> dataSize, parity, stopSize;
};

class Session {
 public:
  // RFC 1143's states, without the queue bits: we never ask twice.
  enum class Q : uint8_t { No, Yes, WantYes };

  // A new connection: nothing agreed, nothing pending. The options we ask
  // for (binary both ways, no go-ahead, COM-PORT) go in *out.
  void Start(std::vector<uint8_t>* out);

  // Bytes from the server, in any pieces: data bytes are appended to *data
  // while it holds fewer than limit (the excess is dropped, as a full
  // driver queue drops it); commands are handled.
  void Receive(const uint8_t* bytes, size_t count, std::vector<uint8_t>* data, size_t limit);

  // Data for the server: IAC doubled, and CR as CR NUL outside binary mode.
  void AppendData(std::vector<uint8_t>* out, const uint8_t* data, size_t count) const;

  // Answers to the server's negotiation, owed to it; sent with the next
  // bytes that go out. A server that asks about an option again before the
  // answer went out is owed one answer, the latest: what is owed stays
  // within one answer per option and side, however much the server asks.
  std::vector<uint8_t> TakeReplies();
  bool RepliesOwed() const { return !owedOrder_.empty(); }

  Q ComPort() const { return us_[kComPort]; }
  LineReport& Report() { return report_; }

 private:
  enum class In : uint8_t { Data, Iac, Option, Sub, SubIac };
  void HandleOption(uint8_t verb, uint8_t option);
  void HandleSubnegotiation();

  In state_ = In::Data;
  uint8_t verb_ = 0;
  bool lastWasCr_ = false;
  void Owe(bool ours, uint8_t verb, uint8_t option);

  std::vector<uint8_t> sb_;
  // The verb owed per option (0: none), ours and the server's side, and the
  // order in which they became owed (side << 8 | option).
  std::array<uint8_t, 256> owedUs_{}, owedHim_{};
  std::vector<uint16_t> owedOrder_;
  std::array<Q, 256> us_{}, him_{};
  LineReport report_;
};

}  // namespace bmc::telnet
