/*
 * Converts logged frames between text and LoggedFrame, and prints them decoded. ParseLogLine reads
 * a line of time, direction, rate and hex bytes, and RecordingText writes that same layout under a
 * header line. DecodeFrame renders one frame; PrintFrames walks a list and carries the latest host
 * frame along, so that a reply can be named after its request. The direction words take the
 * device's side: rx is host to device.
 */
#include "frames.h"

#include <cstdio>
#include <cstdlib>
#include <sstream>

#include "protocol/frame_layout.h"
#include "protocol/protocol.h"

namespace brenikctl {
namespace {

namespace cmd = bmc::protocol::cmd;
namespace controller = bmc::protocol::controller::cmd;

// CommandName looks up a single byte, so an entry with a code above 255 would never match.
struct Named {
  uint16_t code;
  const char* name;
};
// The codes stay in the library's device-facts header; only the names the
// trace shows are added here.
constexpr Named kNames[] = {
    {cmd::kPositionSetpoint, "PositionSetpoint"},
    {cmd::kEncoderPosition, "EncoderPosition"},
    {cmd::kRateSwitch, "RateSwitch"},
    {cmd::kReadRegister, "ReadRegister"},
    {cmd::kEcho, "Echo"},
    {cmd::kEnable, "Enable"},
    {cmd::kDisable, "Disable"},
    {cmd::kBrake, "Brake"},
    {cmd::kMoveAbsolute, "MoveAbsolute"},
    {cmd::kMoveRelative, "MoveRelative"},
    {cmd::kMaxVelocity, "MaxVelocity"},
    {cmd::kMaxAcceleration, "MaxAcceleration"},
    {cmd::kMaxJerk, "MaxJerk"},
    {cmd::kGo, "Go"},
    {cmd::kJog, "Jog"},
    {cmd::kStop, "Stop"},
    {cmd::kVelocityData, "VelocityData"},
    {cmd::kCurrentData, "CurrentData"},
    {cmd::kSeekIndex, "SeekIndex"},
    {cmd::kResetEncoder, "ResetEncoder"},
    {cmd::kStatus, "Status"},
    {cmd::kClearMotionFlags, "ClearMotionFlags"},
    {cmd::kVelocitySetpoint, "VelocitySetpoint"},
    {cmd::kCurrentSetpoint, "CurrentSetpoint"},
    {cmd::kParameterGet, "ParameterGet"},
    {cmd::kParameterPut, "ParameterPut"},
    {controller::kRestart, "Restart"},
    {controller::kSoftwareVersion, "SoftwareVersion"},
    {controller::kDataLogSample0, "DataLogSample0"},
    {controller::kDataLogSample0 + 1, "DataLogSample1"},
    {controller::kDataLogSample0 + 2, "DataLogSample2"},
    {controller::kLatchOutputs, "LatchOutputs"},
    {controller::kStart, "Start"},
    {controller::kClearErrors, "ClearErrors"},
    {controller::kSetOutput, "SetOutput"},
    {controller::kReadOptos, "ReadOptos"},
    {controller::kAnalogInput, "AnalogInput"},
    {controller::kErrorWord, "ErrorWord"},
    {controller::kSaveParameters, "SaveParameters"},
    {controller::kTriggerDataLog, "TriggerDataLog"},
    {controller::kRecoverParameters, "RecoverParameters"},
};

using bmc::protocol::kFrameParameter1;
using bmc::protocol::kFrameParameter2;
using bmc::protocol::kFrameWord0;

// Neither this nor ChecksMatch passes on a length, so the caller has to know the frame is whole;
// DecodeFrame tests for 8 bytes first.
uint16_t Word(const std::vector<uint8_t>& b, size_t at) { return bmc::protocol::FrameWord(b.data(), at); }

bool ChecksMatch(const std::vector<uint8_t>& b) { return bmc::protocol::FrameChecksMatch(b.data()); }

}  // namespace

namespace {
constexpr char kRecordingHeader[] = "# brenik recording 1: times in microseconds";
}

// rfind limited to position 0 is a prefix test, so text after the header does not matter.
bool IsRecordingHeader(const std::string& line) { return line.rfind(kRecordingHeader, 0) == 0; }

// With usPerUnit 1000, "12 rx 9600 01 0A" gives 12000 us, to the device, 9600 baud, bytes 1 and
// 10. A line that does not start with a number, such as the recording header, gives nothing.
std::optional<LoggedFrame> ParseLogLine(const std::string& line, uint64_t usPerUnit) {
  std::istringstream in(line);
  long long t = 0, rate = 0;
  std::string dir;
  if (!(in >> t >> dir >> rate) || t < 0 || (dir != "rx" && dir != "tx")) return std::nullopt;
  LoggedFrame f;
  f.timeUs = static_cast<uint64_t>(t) * usPerUnit;
  f.toDevice = dir == "rx";
  f.rate = static_cast<int32_t>(rate);
  for (std::string byte; in >> byte;) {
    char* end = nullptr;
    const unsigned long v = std::strtoul(byte.c_str(), &end, 16);
    // One bad byte rejects the whole line: "123" is too long, and "1G" leaves a tail that is not
    // hex.
    if (byte.size() > 2 || *end != '\0') return std::nullopt;
    f.bytes.push_back(static_cast<uint8_t>(v));
  }
  // A line with no bytes after the rate is still a frame, with bytes empty.
  return f;
}

std::string CommandName(uint8_t code) {
  for (const Named& n : kNames)
    if (n.code == code) return n.name;
  return "";
}

LoggedFrame FromTap(const bmc::TappedFrame& frame) {
  LoggedFrame f;
  // Already in microseconds, so there is no scaling as in ParseLogLine.
  f.timeUs = frame.microseconds;
  f.toDevice = frame.toDevice;
  f.rate = frame.lineRate;
  f.bytes.assign(frame.bytes.begin(), frame.bytes.end());
  return f;
}

std::string RecordingText(const std::vector<LoggedFrame>& frames) {
  std::string text = std::string(kRecordingHeader) + "\n";
  for (const LoggedFrame& f : frames) {
    // Times count from the first frame: 5000 and 5250 are written as 0 and 250. front() is reached
    // only inside the loop, so an empty list gives just the header.
    text += std::to_string(f.timeUs - frames.front().timeUs) + (f.toDevice ? " rx " : " tx ") + std::to_string(f.rate);
    for (uint8_t b : f.bytes) {
      char hex[4];
      std::snprintf(hex, sizeof hex, " %02X", b);
      text += hex;
    }
    text += "\n";
  }
  return text;
}

// startUs must not be later than the frame's time, as the difference is unsigned.
std::string DecodeFrame(const LoggedFrame& f, const LoggedFrame* request, uint64_t startUs) {
  char head[64];
  std::snprintf(head, sizeof head, "%10llu us %7d baud  %s", static_cast<unsigned long long>(f.timeUs - startUs),
                f.rate, f.toDevice ? "host -> device" : "device -> host");
  std::string hex;
  for (uint8_t b : f.bytes) {
    char h[4];
    std::snprintf(h, sizeof h, " %02X", b);
    hex += h;
  }
  char body[160];
  if (f.bytes.size() != 8) {
    std::snprintf(body, sizeof body, "  %zu bytes, not a frame", f.bytes.size());
  } else if (f.toDevice) {
    // Byte 0 is the address and byte 1 the command.
    const std::string name = CommandName(f.bytes[1]);
    std::snprintf(body, sizeof body, "  addr %3u  %-17s cmd %3u  p1 %5u  p2 %5u%s", f.bytes[0],
                  name.empty() ? "?" : name.c_str(), f.bytes[1], Word(f.bytes, kFrameParameter1),
                  Word(f.bytes, kFrameParameter2), ChecksMatch(f.bytes) ? "" : "  BAD CHECK");
  } else {
    std::string to;
    // A reply carries no command name of its own. Without a whole request before it, the name
    // column stays blank.
    if (request && request->bytes.size() == 8) {
      const std::string name = CommandName(request->bytes[1]);
      to = name.empty() ? "cmd " + std::to_string(request->bytes[1]) : name;
    }
    std::snprintf(body, sizeof body, "  reply     %-17s msg 0x%04X  p1 %5u  p2 %5u%s", to.c_str(),
                  Word(f.bytes, kFrameWord0), Word(f.bytes, kFrameParameter1), Word(f.bytes, kFrameParameter2),
                  ChecksMatch(f.bytes) ? "" : "  BAD CHECK");
  }
  return std::string(head) + body + "   |" + hex;
}

void PrintFrames(const std::vector<LoggedFrame>& frames) {
  const LoggedFrame* request = nullptr;
  for (const LoggedFrame& f : frames) {
    std::printf("%s\n", DecodeFrame(f, request, frames.front().timeUs).c_str());
    // Set after printing, and only by host frames, so several replies in a row are all named after
    // the same request. The pointer refers into the caller's vector, which does not change during
    // the walk.
    if (f.toDevice) request = &f;
  }
}

}  // namespace brenikctl
