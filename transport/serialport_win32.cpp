// Win32 communications API serial port: synchronous handle, driver queues
// of 1024 bytes, settings by BuildCommDCBA, no driver time-outs (replies are
// polled for, so the driver's read time-outs never come into play).
#include <windows.h>

#include <string>
#include <utility>

#include "runtime/trace.h"
#include "transport/portsettings.h"
#include "transport/serialport_system.h"

namespace bmc {
namespace {

// The reason is the system's own words for the last error (FormatMessage).
void Failed(const char* file, int line, const std::string& port, const std::string& what, DWORD error) noexcept {
  try {
    char text[512] = {};
    DWORD n = FormatMessageA(FORMAT_MESSAGE_FROM_SYSTEM | FORMAT_MESSAGE_IGNORE_INSERTS, nullptr, error, 0, text,
                             sizeof text, nullptr);
    while (n > 0 && (text[n - 1] == '\r' || text[n - 1] == '\n' || text[n - 1] == ' ')) text[--n] = 0;
    const std::string reason = n ? std::string(text) : "error " + std::to_string(error);
    ReportPortFailure(file, line, "Win32SerialPort", what, reason, port + ": " + reason);
  } catch (...) {
  }
}

#define BMC_PORT_FAILURE(what)                           \
  do {                                                   \
    const DWORD bmcError = GetLastError();               \
    Failed(__FILE__, __LINE__, name_, (what), bmcError); \
  } while (0)

class Win32SerialPort final : public SerialPort {
 public:
  ~Win32SerialPort() override { Close(); }

  bool Open(const std::string& name) override {
    Close();
    name_ = name;
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL,
                           nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      BMC_PORT_FAILURE("Open(" + name + ")");
      return false;
    }
    handle_ = h;
    lineLost_ = false;
    return true;
  }

  void Close() override {
    if (handle_ == INVALID_HANDLE_VALUE) return;
    CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE));
  }

  bool IsOpen() const override { return handle_ != INVALID_HANDLE_VALUE; }

  bool SetupQueues(uint32_t inBytes, uint32_t outBytes) override {
    if (!IsOpen()) return false;
    if (SetupComm(handle_, inBytes, outBytes)) return true;
    BMC_PORT_FAILURE("SetupQueues()");
    return false;
  }

  bool SetRate(int32_t rate) override {
    if (!IsOpen()) return false;
    const std::string text = PortSettingsText(rate);
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    GetCommState(handle_, &dcb);  // the text's conversion starts from these
    if (!BuildCommDCBA(text.c_str(), &dcb) || !SetCommState(handle_, &dcb)) {
      BMC_PORT_FAILURE("SetRate(" + text + ")");
      return false;
    }
    return true;
  }

  void Purge() override {
    if (!IsOpen()) return;
    PurgeComm(handle_, PURGE_RXCLEAR);
    PurgeComm(handle_, PURGE_TXCLEAR);
  }

  // Synchronous, as the device family's hosts always wrote: the driver's
  // write time-outs are never set.
  bool Write(const uint8_t* data, size_t count, const Deadline&) override {
    if (!IsOpen()) return false;
    DWORD written = 0;
    if (WriteFile(handle_, data, static_cast<DWORD>(count), &written, nullptr)) return true;
    BMC_PORT_FAILURE("Write()");
    return false;
  }

  size_t QueuedBytes() override {
    if (!IsOpen()) return 0;
    DWORD errors = 0;
    COMSTAT stat{};
    // Only the queued count is used; but a port that cannot even say that
    // (a USB adapter pulled out) is gone, and the wait must end.
    if (!ClearCommError(handle_, &errors, &stat)) {
      if (!lineLost_) BMC_PORT_FAILURE("Read()");
      lineLost_ = true;
      return 0;
    }
    return stat.cbInQue;
  }

  bool Read(uint8_t* data, size_t count) override {
    if (!IsOpen()) return false;
    DWORD read = 0;
    if (!ReadFile(handle_, data, static_cast<DWORD>(count), &read, nullptr)) {
      BMC_PORT_FAILURE("Read()");
      return false;
    }
    if (read != count) {
      SetLastError(ERROR_HANDLE_EOF);
      BMC_PORT_FAILURE("Read()");
      return false;
    }
    return true;
  }

  bool WaitForInput(size_t, uint32_t) override {
    if (lineLost_) return false;
    Sleep(0);
    return true;
  }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
  std::string name_;
  bool lineLost_ = false;
};

}  // namespace

std::unique_ptr<SerialPort> MakeWin32SerialPort() { return std::make_unique<Win32SerialPort>(); }

}  // namespace bmc
