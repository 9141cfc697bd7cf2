#include "server/errors.h"

namespace bmc {
namespace {

struct Entry {
  uint32_t code;
  const char* text;
};

// The whole catalogue; every text exactly as the host sees it.
constexpr Entry kCatalogue[] = {
    {0x00000001, "CTolvaControlSystem: Internal Error(00000001)"},
    {0x00000002, "CTolvaControlSystem: Error network name(00000002)"},
    {0x00000003, "CTolvaControlSystem: Insufficient memory(00000003)"},
    {0x00000004, "CTolvaControlSystem: Network interface not created(00000004)"},
    {0x00000005, "CTolvaControlSystem: Network interface SendCommand error(00000005)"},
    {0x00000006, "CTolvaControlSystem: Network communatin error(00000006)"},
    {0x00000007, "CTolvaControlSystem: Internal Error(00000007)"},
    {0x00000008, "CTolvaControlSystem: Internal Error(00000008)"},
    {0x00000009, "CTolvaControlSystem: Internal Error(00000009)"},
    {0x0000000A, "CTolvaControlSystem: Internal Error(0000000A)"},
    {0x0000000C, "CTolvaControlSystem: Internal Error(0000000C)"},
    {0x0000000D, "CTolvaControlSystem: Internal Error(0000000D)"},
    {0x0000000E, "CTolvaControlSystem: Internal Error(0000000E)"},
    {0x0000000F, "CTolvaControlSystem: Internal Error(0000000F)"},
    {0x00000010, "CTolvaControlSystem: Internal Error(00000010)"},
    {0x00000015, "CTolvaControlSystem: Internal Error(00000015)"},
    {0x00000016, "CTolvaControlSystem: Internal Error(00000016)"},
    {0x00000017, "CTolvaControlSystem: Internal Error(00000017)"},
    {0x00000018, "CTolvaControlSystem: Internal Error(00000018)"},
    {0x00000019, "CTolvaControlSystem: Internal Error(00000019)"},
    {0x0000001B, "CTolvaControlSystem: Internal Error(0000001B)"},
    {0x0000001C, "CTolvaControlSystem: Internal Error(0000001C)"},
    {0x0000001D, "CTolvaControlSystem: Internal Error(0000001D)"},
    {0x0000001F, "CTolvaControlSystem: Internal Error(0000001F)"},
    {0x00000020, "CTolvaControlSystem: Internal Error(00000020)"},
    {0x00000021, "CTolvaControlSystem: Internal Error(00000021)"},
    {0x00000022, "CTolvaControlSystem: Internal Error(00000022)"},
    {0x00000023, "CTolvaControlSystem: Internal Error(00000023)"},
    {0x00000024, "CTolvaControlSystem: Internal Error(00000024)"},
    {0x00000025, "CTolvaControlSystem: Internal Error(00000025)"},
    {0x00000026, "CTolvaControlSystem: Internal Error(00000026)"},
    {0x00000027, "CTolvaControlSystem: Internal Error(00000027)"},
    {0x00000028, "CTolvaControlSystem: Internal Error(00000028)"},
    {0x0000002A, "CTolvaControlSystem: Internal Error(0000002A)"},
    {0x0000002B, "CTolvaControlSystem: Internal Error(0000002B)"},
    {0x0000002D, "CTolvaControlSystem: Internal Error(0000002D)"},
    {0x0000002E, "CTolvaControlSystem: Internal Error(0000002E)"},
    {0x0000002F, "CTolvaControlSystem: Internal Error(0000002F)"},
    {0x00000030, "CTolvaControlSystem: Internal Error(00000030)"},
    {0x00000031, "CTolvaControlSystem: Internal Error(00000031)"},
    {0x00000032, "CTolvaControlSystem: Internal Error(00000032)"},
    {0x00000033, "CTolvaControlSystem: Internal Error(00000033)"},
    {0x00000034, "CTolvaControlSystem: Internal Error(00000034)"},
    {0x00000035, "CTolvaControlSystem: Internal Error(00000035)"},
    {0x00000036, "CTolvaControlSystem: Internal Error(00000036)"},
    {0x00000037, "CTolvaControlSystem: Internal Error(00000037)"},
    {0x00000038, "CTolvaControlSystem: Internal Error(00000038)"},
    {0x00000039, "CTolvaControlSystem: Internal Error(00000039)"},
    {0x0000003A, "CTolvaControlSystem: Internal Error(0000003A)"},
    {0x00000042, "CTolvaControlSystem: Internal Error(00000042)"},
    {0x00000043, "CTolvaControlSystem: Internal Error(00000043)"},
    {0x00000044, "CTolvaControlSystem: Internal Error(00000044)"},
    {0x00000444, "CTolvaControlSystem: Internal Error(00000444)"},
};

}  // namespace

const char* ErrorText(uint32_t code) {
  for (const Entry& e : kCatalogue)
    if (e.code == code) return e.text;
  return nullptr;
}

namespace {
thread_local uint64_t t_reports = 0;
}  // namespace

uint64_t ReportCount() noexcept { return t_reports; }

void ReportError(const char* message) noexcept {
  ++t_reports;
  // Whatever cannot be made, the earlier failure's text must not stay.
  ClearError();
  BSTR text = nullptr;
  try {
    text = AllocBstr(message ? message : "");
  } catch (...) {
    return;
  }
  if (!text) return;
  ICreateErrorInfo* create = nullptr;
  if (SUCCEEDED(CreateErrorInfo(&create)) && create) {
    IErrorInfo* info = nullptr;
    if (SUCCEEDED(create->QueryInterface(IID_IErrorInfo, reinterpret_cast<void**>(&info))) && info) {
      create->SetDescription(text);
      SetErrorInfo(0, info);
      info->Release();
    }
    create->Release();
  }
  SysFreeString(text);
}

void ClearError() { SetErrorInfo(0, nullptr); }

}  // namespace bmc
