// The one place where the transport reaches the operating system. The
// exchange algorithms live in CRS232Interface and talk only to this, so they
// can be driven by a scripted port, the in-process simulator or a real line.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

namespace bmc {

class SerialPort {
 public:
  virtual ~SerialPort() = default;

  // Opens the named port ("COM1".."COM9") for exclusive read/write access.
  // Every failed open, configuration, write or read writes one trace line
  // with the operating system's reason.
  virtual bool Open(const std::string& name) = 0;
  virtual void Close() = 0;
  virtual bool IsOpen() const = 0;

  // Driver queue sizes (1024 each way for this device family).
  virtual bool SetupQueues(uint32_t inBytes, uint32_t outBytes) = 0;

  // Applies a settings text of the form "baud=%d parity=N data=8 stop=1",
  // starting from the port's present settings; flow control ends up off.
  virtual bool ApplySettings(const std::string& text) = 0;

  // Discards received-but-unread bytes, then queued-but-unsent bytes.
  virtual void PurgeReceive() = 0;
  virtual void PurgeTransmit() = 0;

  // One synchronous write; true when the OS accepted it.
  virtual bool Write(const uint8_t* data, size_t count) = 0;

  // Number of received bytes waiting in the driver (never blocks).
  virtual size_t QueuedBytes() = 0;

  // Reads exactly count bytes that are already queued; false on a short read.
  virtual bool Read(uint8_t* data, size_t count) = 0;

  // Gives up the processor while a reply is awaited: returns when input may
  // have grown past `queued` bytes, or after at most maxWaitMs milliseconds
  // (0 = just yield). Never consumes input. False when the line has hung up
  // or reports an error: nothing more will arrive, so waiting is pointless.
  virtual bool WaitForInput(size_t queued, uint32_t maxWaitMs) = 0;
};

// The platform's real serial port (termios on POSIX, Win32 comm on Windows).
std::unique_ptr<SerialPort> MakeSystemSerialPort();

}  // namespace bmc
