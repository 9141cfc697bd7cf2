// POSIX only: a session recorded through the frame tap on a served line,
// written in the recording format, answers the same script the same way when
// replayed.
#ifndef _WIN32

#include "sim/replay.h"

#include <gtest/gtest.h>

#include <cstdio>
#include <sstream>
#include <string>
#include <vector>

#include "runtime/portmap.h"
#include "sim/pty_server.h"
#include "transport/linetap.h"
#include "transport/rs232interface.h"

namespace bmc::sim {
namespace {

// Both runs map this one port number to their own pty, so RunScript opens the same name live and
// in replay.
constexpr int kCom = 4;

// One script step as the host saw it. The steps that open the port and search the rate leave msg,
// p1 and p2 at zero, so only ok counts there.
struct Result {
  bool ok;
  uint16_t msg, p1, p2;
  bool operator==(const Result& o) const { return ok == o.ok && msg == o.msg && p1 == o.p1 && p2 == o.p2; }
};
// gtest prints the elements with this when the two result vectors differ.
std::ostream& operator<<(std::ostream& os, const Result& r) {
  return os << (r.ok ? "ok " : "failed ") << r.msg << " " << r.p1 << " " << r.p2;
}

// What a host script does: a rate search, a parameter written and read back,
// a move and its status polls, and an exchange whose reply is corrupt.
std::vector<Result> RunScript(ControllerModel* live) {
  CRS232Interface rs;
  rs.SetTimeout(150);
  std::vector<Result> results;
  auto call = [&](uint16_t address, uint16_t cmd, uint16_t p1, uint16_t p2) {
    Result r{false, 0, 0, 0};
    r.ok = rs.SendCommand(address, cmd, p1, p2, &r.msg, &r.p1, &r.p2);
    results.push_back(r);
  };
  results.push_back({rs.SetPortName("COM" + std::to_string(kCom)), 0, 0, 0});
  // Rate 0 starts the search. Its result lands at index 1, where the test looks for it.
  results.push_back({rs.SetBaudRate(0), 0, 0, 0});
  call(1, 150, 47, 1234);
  call(1, 149, 47, 0);
  call(1, 40, 0, 1000);
  call(1, 50, 0, 0);
  for (int i = 0; i < 3; ++i) call(1, 100, 0, 0);
  // Armed just before the exchange it should spoil and used up by it, so the last result but one
  // fails and the closing call succeeds. The replay passes null: there the recorded bytes alone
  // must cause the same failure.
  if (live) live->SetFaultOnce({FaultKind::BadCheck});
  call(1, 5, 0, 0);
  call(1, 14, 0, 0);
  return results;
}

std::string Hex(const uint8_t* bytes, size_t n) {
  std::string s;
  // Holds a space, two digits and the terminator. The leading space also parts the first byte from
  // the rate: 01 0E becomes " 01 0E".
  char b[4];
  for (size_t i = 0; i < n; ++i) {
    std::snprintf(b, sizeof b, " %02X", bytes[i]);
    s += b;
  }
  return s;
}

TEST(Replay, RecordedSessionAnswersTheSameScriptTheSameWay) {
  std::string recording = "# brenik recording 1: times in microseconds\n";
  std::vector<Result> live;
  {
    ControllerModel model;
    // Differs from the 9600 of the replay's model, so the replayed search can only end the same
    // way through the recording.
    model.SetPresentRate(19200);
    PtyServer server(model);
    ASSERT_TRUE(server.Start());
    SetComPortPath(kCom, server.LinePath());
    uint64_t start = 0;
    // Times count from the first frame. The direction is written from the device's side: a frame
    // to the device is rx, its reply tx.
    SetFrameTap([&](const TappedFrame& f) {
      if (start == 0) start = f.microseconds;
      recording += std::to_string(f.microseconds - start) + (f.toDevice ? " rx " : " tx ") +
                   std::to_string(f.lineRate) + Hex(f.bytes.data(), f.bytes.size()) + "\n";
    });
    live = RunScript(&model);
    // The tap refers to start, which ends with this block, and the replay must not add to the
    // recording.
    SetFrameTap({});
  }
  // Two runs that failed alike would also compare equal, so the live results are checked on their
  // own first.
  ASSERT_TRUE(live[1].ok) << "the search found the controller";
  ASSERT_FALSE(live[live.size() - 2].ok) << "the corrupt reply";
  ASSERT_TRUE(live.back().ok);

  std::istringstream in(recording);
  std::string error;
  auto exchanges = ParseRecording(in, &error);
  ASSERT_TRUE(exchanges) << error;
  Replay replay(std::move(*exchanges));
  ControllerModel model;  // at 9600: only the recording answers
  model.SetResponder(replay.Responder());
  PtyServer server(model);
  ASSERT_TRUE(server.Start());
  SetComPortPath(kCom, server.LinePath());
  EXPECT_EQ(RunScript(nullptr), live) << recording;
  SetComPortPath(kCom, "");
}

TEST(Replay, RepeatedRequestsAndFormatErrors) {
  // Two exchanges with equal requests but different replies, then a request that no tx follows.
  // The comment and the empty line must not count as exchanges.
  std::istringstream in(
      "# two polls recorded\n"
      "0 rx 9600 01 64 00 00 00 00 01 64\n"
      "10 tx 9600 01 64 00 00 00 00 01 64\n"
      "\n"
      "20 rx 9600 01 64 00 00 00 00 01 64\n"
      "30 tx 9600 01 64 00 00 01 00 01 65\n"
      "40 rx 9600 01 0E 00 00 00 00 01 0E\n");
  std::string error;
  auto exchanges = ParseRecording(in, &error);
  ASSERT_TRUE(exchanges) << error;
  ASSERT_EQ(exchanges->size(), 3u);
  EXPECT_TRUE(exchanges->back().reply.empty()) << "the echo went unanswered";
  Replay replay(std::move(*exchanges));
  const uint8_t poll[8] = {0x01, 0x64, 0, 0, 0, 0, 0x01, 0x64};
  const uint8_t echo[8] = {0x01, 0x0E, 0, 0, 0, 0, 0x01, 0x0E};
  const uint8_t other[8] = {0x02, 0x0E, 0, 0, 0, 0, 0x02, 0x0E};
  EXPECT_EQ(replay.Answer(poll)[5], 0x00);
  EXPECT_EQ(replay.Answer(poll)[5], 0x00) << "the second recorded poll";
  // Byte 4 is 00 in the first recorded reply and 01 in the second, so 01 shows that the replay
  // moved on and did not start over.
  EXPECT_EQ(replay.Answer(poll)[4], 0x01);
  EXPECT_EQ(replay.Answer(poll)[4], 0x01) << "a poll more than recorded gets the latest reply";
  EXPECT_TRUE(replay.Answer(echo).empty());
  EXPECT_TRUE(replay.Answer(other).empty()) << "never recorded";

  // In turn: too few bytes, a time that is no number, an unknown direction, and a byte that is not
  // hex.
  for (const char* bad : {"0 rx 9600 01 0E 00\n", "x rx 9600 01\n", "0 up 9600 01 0E 00 00 00 00 01 0E\n",
                          "0 rx 9600 01 0E 00 00 00 00 01 ZZ\n"}) {
    std::istringstream text(std::string("# ok\n") + bad);
    EXPECT_FALSE(ParseRecording(text, &error)) << bad;
    // The comment line put in front makes the bad line the second, so comment lines must be
    // counted too.
    EXPECT_EQ(error.compare(0, 7, "line 2 "), 0) << error;
  }
}

}  // namespace
}  // namespace bmc::sim

#endif  // _WIN32
