// The serial transport: a port named COM1..COM9, the rate table with the
// search for the controller's rate, and the 8-byte frame exchange.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <string>

#include "runtime/clock.h"
#include "transport/networkinterface.h"
#include "transport/serialport.h"

namespace bmc {

class CRS232Interface : public CNetworkInterface {
 public:
  static constexpr int32_t kFastRate = 115200;  // where a rate search leaves the line
  static constexpr uint32_t kQueueBytes = 1024;

  // Tests pass a scripted or simulated port and a clock they drive.
  explicit CRS232Interface(std::unique_ptr<SerialPort> port = MakeSystemSerialPort(), Clock& clock = SystemClock());
  ~CRS232Interface() override;

  void Open() override;
  bool SetPortName(const std::string& name) override;
  bool SetBaudRate(int32_t rate) override;
  bool SendCommand(uint16_t Address, uint16_t Cmd, uint16_t CmdParameter1, uint16_t CmdParameter2, uint16_t* Msg,
                   uint16_t* MsgParameter1, uint16_t* MsgParameter2) override;

  bool TestBaudRate(int32_t rate);
  bool ScanBaudRate();

  // frame: bytes 0-5 filled; bytes 6 and 7 are overwritten with the check bytes.
  bool Send(uint8_t* frame);
  // frame receives what was read, even when the check bytes do not match.
  bool Recv(uint8_t* frame);

  // COM1..COM9 exactly: four characters, upper-case "COM", digit 1..9.
  static bool IsValidPortName(const std::string& name);

  const std::array<int32_t, 5>& RateTable() const { return rates_; }

 private:
  // The request out and the reply in, with the line held; they write no
  // trace lines of their own.
  bool SendFrame(uint8_t* frame, const Deadline& deadline);
  bool RecvFrame(uint8_t* frame, const Deadline& deadline);

  // A line that went away and is back is opened again, at the rate it had.
  void ReopenIfBack();
  void Tap(bool toDevice, const uint8_t* frame) const;
  // Why an exchange failed where the port itself has nothing to say: no
  // reply, part of one, or one with wrong check bytes.
  void NoteReplyFailure(size_t arrived, bool checkBytesWrong) const noexcept;
  bool IsListedRate(int32_t rate) const;

  std::array<int32_t, 5> rates_;
  Clock& clock_;
  int32_t lineRate_ = 0;  // what the port was last set to (the frame tap shows it)
  uint8_t requestAddress_ = 0;  // the address byte of the last request, for the reasons a reply fails
};

}  // namespace bmc
