// The abstract transport that a network interface object drives. It owns the
// port, the port and network type names, the current rate and the reply
// time-out; the concrete transport supplies opening, the port-name rule, the
// rates and the frame exchange.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "transport/serialport.h"

namespace bmc {

class CNetworkInterface {
 public:
  static constexpr int32_t kDefaultRate = 9600;
  static constexpr int32_t kDefaultTimeout = 5000;  // ms; -1 waits without limit

  explicit CNetworkInterface(std::unique_ptr<SerialPort> port);
  CNetworkInterface(const CNetworkInterface&) = delete;
  CNetworkInterface& operator=(const CNetworkInterface&) = delete;

  // Virtual operations, in the order of their slots.
  virtual ~CNetworkInterface();
  virtual void Open() = 0;
  virtual void Close();
  virtual bool SetPortName(const std::string& name) = 0;
  virtual std::optional<std::string> GetPortName();
  virtual bool SetBaudRate(int32_t rate) = 0;
  virtual int32_t GetBaudRate();
  virtual bool SendCommand(uint16_t Address, uint16_t Cmd, uint16_t CmdParameter1, uint16_t CmdParameter2,
                           uint16_t* Msg, uint16_t* MsgParameter1, uint16_t* MsgParameter2) = 0;

  bool SetTypeName(const std::string& name);
  std::optional<std::string> GetTypeName();
  bool SetTimeout(int32_t milliseconds);
  int32_t GetTimeout();

  bool IsOpen();

 protected:
  // Taken by every operation. The first on a thread takes the line's lock,
  // for the operation's whole length (purge, write, wait and read of an
  // exchange; every probe of a rate search), and with Clear starts with no
  // port failure noted, so that what TakePortFailure reports belongs to it.
  // An operation another one runs (an opening's rate, a search's probes)
  // finds the line held by its thread already, so exchanges from several
  // threads never interleave and no operation needs a lock-free twin.
  class LineHold {
   public:
    enum Failures { Keep, Clear };
    explicit LineHold(CNetworkInterface& line, Failures failures = Keep);
    ~LineHold();
    LineHold(const LineHold&) = delete;
    LineHold& operator=(const LineHold&) = delete;

   private:
    CNetworkInterface* taken_ = nullptr;  // null when the thread held the line already
    const CNetworkInterface* previous_;
  };

  // Fields in their documented order.
  std::optional<std::string> typeName_;
  std::optional<std::string> portName_;
  int32_t currentRate_ = kDefaultRate;
  int32_t timeout_ = kDefaultTimeout;
  std::unique_ptr<SerialPort> port_;

 private:
  std::mutex lock_;  // one per line, taken through LineHold
};

}  // namespace bmc
