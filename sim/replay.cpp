/*
 * Turns a text recording into request and reply pairs and answers live requests from them. Parsing
 * gives a request the first reply that follows it and drops further ones. Answering moves a shared
 * cursor past the exchange it used, so the result depends on the order of the calls.
 */
#include "sim/replay.h"

#include <algorithm>

#include "transport/frame.h"

namespace bmc::sim {

std::optional<std::vector<RecordedExchange>> ParseRecording(std::istream& in, std::string* error) {
  std::vector<RecordedExchange> exchanges;
  std::string line;
  for (size_t number = 1; std::getline(in, line); ++number) {
    const size_t first = line.find_first_not_of(" \t\r");
    if (first == std::string::npos || line[first] == '#') continue;
    const std::optional<LogEntry> entry = ParseLogEntry(line);
    const bool request = entry && entry->dir == LogEntry::Dir::ToDevice;
    if (!entry || entry->bytes.empty() || (request && entry->bytes.size() != frame::kSize)) {
      *error = "line " + std::to_string(number) + " is not \"TIME rx|tx RATE HH ...\" with a whole frame: " + line;
      return std::nullopt;
    }
    if (request) {
      exchanges.push_back(RecordedExchange{entry->bytes, {}});
    } else if (!exchanges.empty() && exchanges.back().reply.empty()) {
      exchanges.back().reply = entry->bytes;
    }
    // A reply with no request before it is something the device sent
    // unasked; a replay has nothing to answer with it.
  }
  return exchanges;
}

std::vector<uint8_t> Replay::Answer(const uint8_t* request) {
  // Reads as many bytes as the recorded request holds, so the caller's buffer must be a whole
  // frame.
  auto same = [&](const RecordedExchange& e) { return std::equal(e.request.begin(), e.request.end(), request); };
  const auto ahead = std::find_if(exchanges_.begin() + static_cast<std::ptrdiff_t>(next_), exchanges_.end(), same);
  if (ahead != exchanges_.end()) {
    next_ = static_cast<size_t>(ahead - exchanges_.begin()) + 1;
    return ahead->reply;
  }
  // Starts just behind the cursor: with 5 exchanges and next_ at 3 it skips 2 and tests index 2
  // first. The cursor stays put.
  const auto before = std::find_if(exchanges_.rbegin() + static_cast<std::ptrdiff_t>(exchanges_.size() - next_),
                                   exchanges_.rend(), same);
  return before != exchanges_.rend() ? before->reply : std::vector<uint8_t>{};
}

ControllerModel::Responder Replay::Responder() {
  // Captures this, so the Replay must outlive the responder and stay at its address.
  return [this](const uint8_t* request) { return Answer(request); };
}

}  // namespace bmc::sim
