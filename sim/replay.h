// A recording of a session on a line, and the simulator answering from it,
// so that a session on real hardware becomes a test or a bug report
// (`brenikctl trace --record FILE`, then `brenik-sim --replay FILE`).
//
// The recording is text, one frame a line, in the simulator's frame-log
// form (so a `brenik-sim --log` file replays too):
//
//   # brenik recording 1: times in microseconds
//   0 rx 9600 01 0E 00 00 00 00 01 0E
//   1432 tx 9600 01 0E 00 00 00 00 01 0E
//
//   TIME   microseconds since the recording began (the frame log's are
//          milliseconds; replay does not use them)
//   DIR    rx: a request, host to device; tx: a reply, device to host (the
//          words are the device's, as in the frame log)
//   RATE   the line's rate when the frame passed, 0 when unknown
//   HH     the frame's bytes in hexadecimal
//
// Lines starting with '#' and blank lines are skipped. A request not
// followed by a reply before the next request went unanswered.
#pragma once

#include <cstdint>
#include <istream>
#include <optional>
#include <string>
#include <vector>

#include "sim/controller_model.h"

namespace bmc::sim {

struct RecordedExchange {
  std::vector<uint8_t> request;
  std::vector<uint8_t> reply;  // empty: none came
};

// The exchanges of a recording in order; nullopt with *error naming the
// line that is not in the format.
std::optional<std::vector<RecordedExchange>> ParseRecording(std::istream& in, std::string* error);

// Answers each request with the reply it got in the recording: the next
// recorded exchange with the same request bytes, looking ahead from the last
// one used, so that the same script gets the same replies. A request asked
// more often than recorded (a status poll that ran longer) gets the latest
// reply recorded for it; one never recorded gets none.
class Replay {
 public:
  explicit Replay(std::vector<RecordedExchange> exchanges) : exchanges_(std::move(exchanges)) {}
  std::vector<uint8_t> Answer(const uint8_t* request);
  // For ControllerModel::SetResponder; the responder shares this replay.
  ControllerModel::Responder Responder();

 private:
  std::vector<RecordedExchange> exchanges_;
  size_t next_ = 0;
};

}  // namespace bmc::sim
