// Frames as brenikctl trace shows them: from the library's frame tap, from
// a simulator's frame log or a recording ("T rx|tx RATE HH ..." a line, rx
// host to device), decoded (command name, address and words), and written
// as a recording that brenik-sim --replay answers from.
#pragma once

#include <BrenikMotionCtrl.h>

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brenikctl {

struct LoggedFrame {
  uint64_t timeUs = 0;
  bool toDevice = true;
  int32_t rate = 0;
  std::vector<uint8_t> bytes;
};

// One line of a frame log or a recording; its time counts usPerUnit
// microseconds a unit (1000 for a frame log's milliseconds).
std::optional<LoggedFrame> ParseLogLine(const std::string& line, uint64_t usPerUnit);
// Whether the line is the header that starts a recording (times in
// microseconds); a frame log has none.
bool IsRecordingHeader(const std::string& line);

LoggedFrame FromTap(const bmc::TappedFrame& frame);

// The recording: its header, then a line per frame, times from the first
// frame on.
std::string RecordingText(const std::vector<LoggedFrame>& frames);

// The command's name ("Echo"), or "" for a code without one.
std::string CommandName(uint8_t cmd);

// One line for the frame; request is the last request seen (a reply names
// the command it answers). Times are shown in microseconds from startUs on.
std::string DecodeFrame(const LoggedFrame& frame, const LoggedFrame* request, uint64_t startUs);

// Every frame on stdout, a line each, times from the first frame's on.
void PrintFrames(const std::vector<LoggedFrame>& frames);

}  // namespace brenikctl
