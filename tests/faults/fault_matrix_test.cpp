// Every fault the line can have, crossed with one member of each kind: the
// description it gives, the frames it sent (a list stops where it should),
// how long it waited, and that the next exchange is clean. Runs on both
// platforms against the simulator on a real line.
#include <gtest/gtest.h>

#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "runtime/clock.h"
#include "support/com_helpers.h"
#include "support/sim_line.h"
#include "support/system_on_line.h"

namespace bmc::test {
namespace {

constexpr LONG kTimeoutMs = 400;
constexpr uint32_t kLateMs = 900;  // after the time-out: the reply comes too late
// A wait of the time-out plus the host's and the simulator's own latency,
// which under a sanitizer or Wine may be a few hundred milliseconds.
constexpr uint32_t kMarginMs = 1500;

class Rig;
using Call = std::function<HRESULT(Rig&)>;

struct Member {
  const char* name;
  Call call;
  std::string failText;  // the description when its first frame fails
  size_t frames;         // frames of a clean run
  Call setup = nullptr;  // makes the device ready for a clean run
};

struct Fault {
  const char* kind;
  bool fails;  // whether the member fails when its first frame gets it
  bool waits;  // whether it fails only when the time-out has passed
};

const Fault kFaults[] = {
    {"noreply", true, true},   {"short", true, true},    {"long", false, false},
    {"badcheck", true, false}, {"late:900", true, true},  // kLateMs
    {"garbage", true, false},  {"hangup", true, false},
};

class Rig : public SystemOnLine {
 protected:
  void SetUp() override {
    if (!StartSystem(kTimeoutMs)) return;
    axis_ = NewAxis(1, 1);
    ASSERT_EQ(S_OK, sys_->get_MotionController(1, controller_.put())) << LastError();
    auto y = NewAxis(2, 2);
    ASSERT_EQ(S_OK, sys_->CreateXYTable(axis_.get(), y.get(), table_.put())) << LastError();
    ASSERT_TRUE(sim_->Ok("motion 1"));  // a move ends at the first poll of its done flag
  }

  bool Reopen() {
    Bstr name(sim_->PortName());
    return SUCCEEDED(net_->put_PortName(name.get()));
  }

  // One cell: the member with its first frame faulted, then clean. frames 0
  // leaves the length of a clean run unchecked (a rate search or a path).
  void Cell(const Member& m, const Fault& f) {
    SCOPED_TRACE(std::string(m.name) + " x " + f.kind);
    ASSERT_TRUE(sim_->Ok("fault clear"));
    if (m.setup) {
      ASSERT_EQ(S_OK, m.setup(*this)) << LastError();
    }
    ASSERT_TRUE(sim_->Ok("clear"));
    ASSERT_TRUE(sim_->Ok(std::string("fault once ") + f.kind));
    Clock& clock = SystemClock();
    const uint32_t start = clock.Ticks();
    const HRESULT hr = m.call(*this);
    const uint32_t waited = clock.Ticks() - start;
    const std::string text = FAILED(hr) ? LastError() : "";
    const size_t sent = sim_->Requests().size();
    if (f.fails) {
      EXPECT_EQ(E_FAIL, hr);
      EXPECT_EQ(m.failText, text);
      EXPECT_EQ(1u, sent) << "the list stops at the failed frame";
    } else {
      EXPECT_EQ(S_OK, hr) << text;
      if (m.frames) {
        EXPECT_EQ(m.frames, sent);
      }
    }
    // The wait of a failure: the time-out where the reply never comes whole,
    // none where the line shows the fault at once.
    if (f.fails) {
      if (f.waits) {
        EXPECT_GE(waited + 20, static_cast<uint32_t>(kTimeoutMs)) << "gave up before the time-out";
        EXPECT_LE(waited, kTimeoutMs + kMarginMs) << "waited past the time-out";
      } else {
        EXPECT_LT(waited, static_cast<uint32_t>(kTimeoutMs)) << "a fault that shows at once";
      }
    }

    // A late reply must be on the line before the next exchange, whose purge
    // then drops it (one that comes after the purge is taken as the next
    // reply). The device sends it kLateMs after the request came in: wait
    // for that moment on our own clock, asking the simulator meanwhile.
    if (std::string(f.kind).compare(0, 4, "late") == 0) {
      while (clock.Ticks() - start < kLateMs + 300) ASSERT_TRUE(sim_->Ok("ping"));
    }
    if (std::string(f.kind) == "hangup") {
      EXPECT_EQ(E_FAIL, m.call(*this)) << "the line stays down until it is opened again";
      ASSERT_TRUE(Reopen()) << LastError();
      // An open leaves the port at 9600; an earlier Reset cell left the
      // device at 115200.
      ASSERT_EQ(S_OK, net_->put_BaudRate(0)) << LastError();
    }
    if (m.setup) {
      ASSERT_EQ(S_OK, m.setup(*this)) << LastError();
    }
    ASSERT_TRUE(sim_->Ok("clear"));
    EXPECT_EQ(S_OK, m.call(*this)) << "the next exchange is clean: " << LastError();
    if (m.frames) {
      EXPECT_EQ(m.frames, sim_->Requests().size());
    }
  }

 public:
  Ref<TolAxis> axis_;
  Ref<TolvaController> controller_;
  Ref<TolXYTable> table_;
};

std::vector<Member> Members() {
  return {
      {"SendCommand",
       [](Rig& r) {
         USHORT msg = 0, p1 = 0, p2 = 0;
         return r.net_->SendCommand(1, 14, 0, 0, &msg, &p1, &p2);
       },
       "CTolvaControlSystem: Network interface SendCommand error(00000005)", 1},
      {"MoveAbsolute", [](Rig& r) { return r.axis_->MoveAbsolute(1000, 0); }, Internal(0x2B), 1},
      {"NegativeLimitEnable", [](Rig& r) { return r.axis_->NegativeLimitEnable(1, 2, 1); }, Internal(0x31), 3},
      {"SerialNumber",
       [](Rig& r) {
         ULONG serial = 0;
         return r.controller_->get_SerialNumber(&serial);
       },
       Internal(0x09), 1},
      {"DiffOutput put", [](Rig& r) { return r.controller_->put_DiffOutput(6, 1, 20, 30, 1); }, Internal(0x0D), 4},
      // The rate search in the middle moves the line to 115200; the clean run
      // starts from the rate the device is at.
      {"Reset", [](Rig& r) { return r.controller_->Reset(); }, Internal(0x16), 0,
       [](Rig& r) { return r.net_->put_BaudRate(0); }},
      // The encoder reads come first: a failed one stops the line before it moves.
      {"LineTo", [](Rig& r) { return r.table_->LineTo(300, 200); }, Internal(0x39), 0,
       [](Rig& r) { return r.table_->ResetEncoderPosition(); }},
      // Home starts with the limit seek, a relative move.
      {"Home", [](Rig& r) { return r.table_->Home(0, 500, 0, 500); }, Internal(0x2A), 0},
  };
}

TEST_F(Rig, EveryFaultAgainstEveryKindOfMember) {
  const char* only = std::getenv("BMC_MATRIX_ONLY");
  for (const Member& m : Members()) {
    for (const Fault& f : kFaults) {
      if (!only || std::string(only) == std::string(m.name) + " " + f.kind) Cell(m, f);
    }
  }
}

// Through a USB adapter a reply comes late and in pieces: every fault still
// ends the same way, and a clean reply is still taken. Not the faults that
// send more than a frame (12 bytes, or 3 stray ones first): the last piece
// comes after the 8 bytes were taken, and may land after the next request's
// purge, where it is that request's reply.
TEST_F(Rig, RepliesInPiecesFailAndSucceedAsWholeOnes) {
  ASSERT_TRUE(sim_->Ok("split 4 1500"));
  ASSERT_TRUE(sim_->Ok("latency 4000"));
  for (const Member& m : Members()) {
    if (std::string(m.name) != "SendCommand" && std::string(m.name) != "LineTo") continue;
    for (const Fault& f : kFaults)
      if (std::string(f.kind) != "long" && std::string(f.kind) != "garbage") Cell(m, f);
  }
}

// A fault part-way through a list or a path: the steps before it took
// effect, none after it was sent.
TEST_F(Rig, AFaultPartWayStopsTheListThere) {
  struct Case {
    const char* what;
    Call call;
    unsigned after;  // frames answered cleanly before the faulted one
    std::string text;
  };
  const Case cases[] = {
      {"DiffOutput put, third step", [](Rig& r) { return r.controller_->put_DiffOutput(6, 1, 20, 30, 1); }, 2,
       Internal(0x0D)},
      {"NegativeLimitEnable, second parameter", [](Rig& r) { return r.axis_->NegativeLimitEnable(1, 2, 1); }, 1,
       Internal(0x31)},
      {"LineTo, first move of Y", [](Rig& r) { return r.table_->LineTo(300, 200); }, 5, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    ASSERT_TRUE(sim_->Ok("fault clear"));
    ASSERT_EQ(S_OK, table_->ResetEncoderPosition()) << LastError();
    ASSERT_TRUE(sim_->Ok("clear"));
    ASSERT_TRUE(sim_->Ok("fault after " + std::to_string(c.after) + " noreply"));
    EXPECT_EQ(E_FAIL, c.call(*this));
    const std::string text = LastError();
    if (!c.text.empty()) {
      EXPECT_EQ(c.text, text);
    }
    EXPECT_EQ(c.after + 1, sim_->Requests().size()) << "nothing is sent after the failed frame";
  }
}

}  // namespace
}  // namespace bmc::test
