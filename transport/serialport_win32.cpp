// Win32 communications API serial port: synchronous handle, driver queues
// of 1024 bytes, settings by BuildCommDCBA, no driver time-outs (replies are
// polled for, so the driver's read time-outs never come into play).
#include <windows.h>

#include <utility>

#include "transport/serialport_system.h"

namespace bmc {
namespace {

class Win32SerialPort final : public SerialPort {
 public:
  ~Win32SerialPort() override { Close(); }

  bool Open(const std::string& name) override {
    Close();
    HANDLE h = CreateFileA(name.c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                           FILE_ATTRIBUTE_NORMAL, nullptr);
    if (h == INVALID_HANDLE_VALUE) return false;
    handle_ = h;
    return true;
  }

  void Close() override {
    if (handle_ == INVALID_HANDLE_VALUE) return;
    CloseHandle(std::exchange(handle_, INVALID_HANDLE_VALUE));
  }

  bool IsOpen() const override { return handle_ != INVALID_HANDLE_VALUE; }

  bool SetupQueues(uint32_t inBytes, uint32_t outBytes) override {
    return IsOpen() && SetupComm(handle_, inBytes, outBytes) != 0;
  }

  bool ApplySettings(const std::string& text) override {
    if (!IsOpen()) return false;
    DCB dcb{};
    dcb.DCBlength = sizeof dcb;
    GetCommState(handle_, &dcb);  // the text's conversion starts from these
    if (!BuildCommDCBA(text.c_str(), &dcb)) return false;
    return SetCommState(handle_, &dcb) != 0;
  }

  void PurgeReceive() override {
    if (IsOpen()) PurgeComm(handle_, PURGE_RXCLEAR);
  }
  void PurgeTransmit() override {
    if (IsOpen()) PurgeComm(handle_, PURGE_TXCLEAR);
  }

  bool Write(const uint8_t* data, size_t count) override {
    if (!IsOpen()) return false;
    DWORD written = 0;
    return WriteFile(handle_, data, static_cast<DWORD>(count), &written, nullptr) != 0;
  }

  size_t QueuedBytes() override {
    if (!IsOpen()) return 0;
    DWORD errors = 0;
    COMSTAT stat{};
    ClearCommError(handle_, &errors, &stat);
    return stat.cbInQue;
  }

  bool Read(uint8_t* data, size_t count) override {
    if (!IsOpen()) return false;
    DWORD read = 0;
    if (!ReadFile(handle_, data, static_cast<DWORD>(count), &read, nullptr)) return false;
    return read == count;
  }

  void WaitForInput(size_t, uint32_t) override { Sleep(0); }

 private:
  HANDLE handle_ = INVALID_HANDLE_VALUE;
};

}  // namespace

std::unique_ptr<SerialPort> MakeWin32SerialPort() { return std::make_unique<Win32SerialPort>(); }

}  // namespace bmc
