// The one place where the transport reaches the operating system. The
// exchange algorithms live in CRS232Interface and talk only to this, so they
// can be driven by a scripted port, the in-process simulator or a real line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "runtime/clock.h"

namespace bmc {

class SerialPort {
 public:
  virtual ~SerialPort() = default;

  // Opens the named port ("COM1".."COM9") for exclusive read/write access.
  // Every failed open, configuration, write or read writes one trace line
  // with the operating system's reason (see TakePortFailure).
  virtual bool Open(const std::string& name) = 0;
  // Puts the line's settings back as Open found them, then closes it.
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;

  // Driver queue sizes (1024 each way for this device family).
  virtual bool SetupQueues(uint32_t inBytes, uint32_t outBytes) = 0;

  // The line at this rate, 8 data bits, no parity, 1 stop bit, flow control
  // off; false when the port cannot run at it (nothing is then changed).
  virtual bool SetRate(int32_t rate) = 0;

  // Discards received-but-unread bytes, then queued-but-unsent bytes (one
  // call, as every purge of this device family does both, in this order).
  virtual void Purge() = 0;

  // Writes all count bytes; true when the OS accepted them. A line that
  // will not take them by the deadline fails the write.
  virtual bool Write(const uint8_t* data, size_t count, const Deadline& deadline) = 0;

  // Number of received bytes waiting to be read (never blocks).
  virtual size_t QueuedBytes() = 0;

  // Reads exactly count bytes that are already queued; false on a short read.
  virtual bool Read(uint8_t* data, size_t count) = 0;

  // Gives up the processor while a reply is awaited: returns once more than
  // `queued` bytes are waiting, after at most maxWaitMs milliseconds (0 =
  // just yield), or earlier (a signal): the caller holds the deadline and
  // asks again with the time left. Never consumes input. False when the line
  // has hung up or reports an error: nothing more will arrive.
  virtual bool WaitForInput(size_t queued, uint32_t maxWaitMs) = 0;

  // True for a port whose wait takes what arrives off the line into its own
  // buffer (QueuedBytes then only counts it): what came in a wait that ended
  // at the deadline is counted after it. Otherwise QueuedBytes is the look.
  virtual bool TakesInputWhileWaiting() const { return false; }

  // A line that went away under an open port (an adapter unplugged, a
  // connection dropped) fails every use until its device is there again.
  // Then this opens it anew with the rate and queues it had, and says true.
  // False when there is nothing to reopen or the device is not back.
  virtual bool ReopenIfBack() { return false; }

  // Whether a port name means a local line or a device server is known only
  // when it is opened, from what the port map holds then: a port of the
  // other kind for name, which the transport opens instead of this one;
  // null when this one serves it.
  virtual std::unique_ptr<SerialPort> ReplacementFor(const std::string& /*name*/) const { return nullptr; }
};

// The library's side of linetap.h, for the transport and its ports.
namespace linetap {
bool Enabled();  // one cheap check before a frame is handed out
void Deliver(bool toDevice, int32_t lineRate, const std::string& port, const uint8_t* bytes) noexcept;
void SetPortFailure(std::string sentence) noexcept;
void ClearPortFailure() noexcept;
}  // namespace linetap

// The platform's real serial port (termios on POSIX, Win32 comm on Windows).
std::unique_ptr<SerialPort> MakeSystemSerialPort();

}  // namespace bmc
