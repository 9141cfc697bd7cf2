// The frames of a simulator's frame log ("T rx|tx RATE HH ..." a line, rx
// host to device), decoded for brenikctl trace: command name, address and
// words.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace brenikctl {

struct LoggedFrame {
  uint32_t timeMs = 0;
  bool toDevice = true;
  int32_t rate = 0;
  std::vector<uint8_t> bytes;
};

std::optional<LoggedFrame> ParseLogLine(const std::string& line);

// The command's name ("Echo"), or "" for a code without one.
std::string CommandName(uint8_t cmd);

// One line for the frame; request is the last request seen (a reply names
// the command it answers). Times are shown from startMs on.
std::string DecodeFrame(const LoggedFrame& frame, const LoggedFrame* request, uint32_t startMs);

// Every frame on stdout, a line each, times from the first frame's on.
void PrintFrames(const std::vector<LoggedFrame>& frames);

}  // namespace brenikctl
