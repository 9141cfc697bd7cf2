// The telnet layer of an RFC 2217 line on its own: what the server's bytes
// leave for the host, in whatever pieces they come, and what goes out.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "transport/telnet.h"

namespace bmc::telnet {
namespace {

using Bytes = std::vector<uint8_t>;

// Puts prepared byte streams through a telnet session and compares what comes out: data for the
// host, replies owed to the server and the line report. Feed() takes a fresh session through
// Start(), Receive() piece by piece, then TakeReplies() and Report(); one session sees all the
// pieces, so a sequence cut between two of them has to be carried over. The tests of negotiation
// order and outgoing bytes drive a Session directly.
struct Outcome {
  Bytes data, replies;
  LineReport report;
};

// A session after our opening offers, fed the stream in pieces of `piece`
// bytes (0: all at once).
Outcome Feed(const Bytes& stream, size_t piece, size_t limit = 1024) {
  Session s;
  Bytes offers;
  s.Start(&offers);
  Outcome o;
  // Piece 0 makes the whole stream one step. An empty stream gives a step of 0, but then the loop
  // is not entered.
  const size_t step = piece ? piece : stream.size();
  for (size_t i = 0; i < stream.size(); i += step)
    s.Receive(stream.data() + i, std::min(step, stream.size() - i), &o.data, limit);
  o.replies = s.TakeReplies();
  o.report = s.Report();
  return o;
}

TEST(TelnetSession, WhatTheServerSendsLeavesTheSameDataInAnyPieces) {
  struct Case {
    const char* what;
    Bytes stream, data, replies;
  };
  const Case cases[] = {
      {"a doubled IAC is one data byte",
       {0x02, 0x28, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x38, 0x02, 0xEF},
       {0x02, 0x28, 0xFF, 0xFF, 0xFF, 0x38, 0x02, 0xEF},
       {}},
      {"answers to our offers need no answer; other options are refused",
       {0xFF, 0xFD, 0x2C, 0xFF, 0xFB, 0x01, 0x41, 0xFF, 0xFD, 0x18, 0x42},
       {0x41, 0x42},
       {0xFF, 0xFE, 0x01, 0xFF, 0xFC, 0x18}},
      {"a COM-PORT report is no data, an IAC in its value doubled",
       {0x41, 0xFF, 0xFA, 0x2C, 0x65, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0xFF, 0xF0, 0x42},
       {0x41, 0x42},
       {}},
      {"commands without options carry nothing", {0x41, 0xFF, 0xF1, 0x42, 0xFF, 0xF9, 0x43}, {0x41, 0x42, 0x43}, {}},
      {"outside binary mode CR NUL is CR", {0x0D, 0x00, 0x41, 0x00}, {0x0D, 0x41, 0x00}, {}},
      {"in binary mode a NUL after CR is data", {0xFF, 0xFB, 0x00, 0x0D, 0x00}, {0x0D, 0x00}, {}},
  };
  for (const Case& c : cases) {
    // Pieces of 1 cut every IAC sequence apart; 2 and 3 move the cuts so that they fall between
    // other bytes.
    for (size_t piece : {0, 1, 2, 3}) {
      const Outcome o = Feed(c.stream, piece);
      EXPECT_EQ(c.data, o.data) << c.what << ", pieces of " << piece;
      EXPECT_EQ(c.replies, o.replies) << c.what << ", pieces of " << piece;
    }
  }
  // The COM-PORT case is picked by its position, so a case inserted before it has to move this
  // index. Its value 00 00 FF FF 00 loses the doubled IAC and becomes 00 00 FF 00.
  EXPECT_EQ(0x0000FF00u, Feed(cases[2].stream, 1).report.rate.value_or(0));
}

TEST(TelnetSession, OversizedSubnegotiationAndFullQueueLoseNothingAfterThem) {
  Bytes stream = {0xFF, 0xFA, 0x2C, 0x65};
  // A rate has four value bytes. These 200 overrun it, and the parser must still find the closing
  // FF F0 for 41 42 43 to count as data again.
  stream.insert(stream.end(), 200, 0x07);
  stream.insert(stream.end(), {0xFF, 0xF0, 0x41, 0x42, 0x43});
  const Outcome o = Feed(stream, 1);
  EXPECT_EQ((Bytes{0x41, 0x42, 0x43}), o.data);
  EXPECT_FALSE(o.report.rate) << "a report of the wrong length is no rate";
  // With pieces of 1, a limit counted per call would let all four bytes in; two remain, so it
  // bounds what the vector already holds.
  EXPECT_EQ((Bytes{0x41, 0x42}), Feed({0x41, 0x42, 0x43, 0x44}, 1, 2).data) << "the queue keeps what fits";
}

TEST(TelnetSession, NegotiationNeverLoops) {
  Session s;
  Bytes offers, data;
  s.Start(&offers);
  EXPECT_EQ((Bytes{0xFF, 0xFB, 0x00, 0xFF, 0xFD, 0x00, 0xFF, 0xFB, 0x03, 0xFF, 0xFD, 0x03, 0xFF, 0xFB, 0x2C}), offers);
  EXPECT_EQ(Session::Q::WantYes, s.ComPort());
  const Bytes doComPort = {0xFF, 0xFD, 0x2C};
  s.Receive(doComPort.data(), doComPort.size(), &data, 64);
  EXPECT_EQ(Session::Q::Yes, s.ComPort());
  // The first DO answered our own WILL, and this one finds the option on. Nothing is taken in
  // between, so the check below covers both.
  s.Receive(doComPort.data(), doComPort.size(), &data, 64);
  EXPECT_TRUE(s.TakeReplies().empty()) << "an option already on is not agreed to again";
  const Bytes dontComPort = {0xFF, 0xFE, 0x2C, 0xFF, 0xFE, 0x2C};
  s.Receive(dontComPort.data(), dontComPort.size(), &data, 64);
  EXPECT_EQ((Bytes{0xFF, 0xFC, 0x2C}), s.TakeReplies()) << "switched off once, acknowledged once";
  EXPECT_EQ(Session::Q::No, s.ComPort());
  EXPECT_TRUE(data.empty());
}

// A server that asks again and again before our answers went out (a storm
// of questions about options nobody supports, or one switched on and off)
// is owed one answer per option and side: the one to its last question.
TEST(TelnetSession, RepeatedQuestionsOweOneAnswerEach) {
  Bytes storm;
  // 600,000 bytes in all. 4096 is no multiple of three, so many of the three-byte questions are
  // split between two Receive() calls.
  for (int i = 0; i < 100000; ++i) storm.insert(storm.end(), {kIac, kDo, 99, kIac, kWill, 98});
  // Binary mode is refused twice but ends on DO, so the one answer owed is WILL, without the WONTs
  // of the earlier turns.
  const Bytes flipped = {kIac, kDont, kBinary, kIac, kDo, kBinary, kIac, kDont, kBinary, kIac, kDo, kBinary};
  storm.insert(storm.end(), flipped.begin(), flipped.end());
  const Outcome o = Feed(storm, 4096);
  EXPECT_EQ((Bytes{kIac, kWont, 99, kIac, kDont, 98, kIac, kWill, kBinary}), o.replies);
  EXPECT_TRUE(o.data.empty());
}

TEST(TelnetSession, OutgoingDataAndCommands) {
  Session s;
  Bytes offers, out;
  s.Start(&offers);
  const Bytes frame = {0x02, 0x28, 0xFF, 0xFF, 0xFF, 0x38, 0x0D, 0xEF};
  s.AppendData(&out, frame.data(), frame.size());
  EXPECT_EQ((Bytes{0x02, 0x28, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x38, 0x0D, 0x00, 0xEF}), out)
      << "before the server agrees to binary mode a CR goes as CR NUL";
  Bytes data;
  const Bytes doBinary = {0xFF, 0xFD, 0x00};
  s.Receive(doBinary.data(), doBinary.size(), &data, 64);
  out.clear();
  s.AppendData(&out, frame.data(), frame.size());
  EXPECT_EQ((Bytes{0x02, 0x28, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0xFF, 0x38, 0x0D, 0xEF}), out);

  out.clear();
  AppendLineSettings(&out, 0x0001C200);  // 115200
  EXPECT_EQ((Bytes{0xFF, 0xFA, 0x2C, 0x01, 0x00, 0x01, 0xC2, 0x00, 0xFF, 0xF0, 0xFF, 0xFA, 0x2C,
                   0x02, 0x08, 0xFF, 0xF0, 0xFF, 0xFA, 0x2C, 0x03, 0x01, 0xFF, 0xF0, 0xFF, 0xFA,
                   0x2C, 0x04, 0x01, 0xFF, 0xF0, 0xFF, 0xFA, 0x2C, 0x05, 0x01, 0xFF, 0xF0}),
            out);
  out.clear();
  // The FF inside this rate has to be doubled, or the server would take it for the start of a
  // command.
  AppendComPort(&out, comport::kSetBaudRate, {0x00, 0x00, 0xFF, 0x00});
  EXPECT_EQ((Bytes{0xFF, 0xFA, 0x2C, 0x01, 0x00, 0x00, 0xFF, 0xFF, 0x00, 0xFF, 0xF0}), out);
}

}  // namespace
}  // namespace bmc::telnet
