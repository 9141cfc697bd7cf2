// The controller object as a host drives it, with every frame checked on a
// real line to the simulator.
#include <gtest/gtest.h>

#include <cstdio>
#include <functional>
#include <optional>
#include <string>
#include <tuple>
#include <type_traits>
#include <vector>

#include "runtime/trace.h"
#include "support/com_helpers.h"
#include "support/sim_line.h"
#include "support/system_on_line.h"
#include "transport/frame.h"

namespace bmc::test {
namespace {

using Bytes = std::vector<uint8_t>;

// A request as the device sees it: bus address (byte 0), code (byte 1), words.
struct Sent {
  // The address and code are single bytes on the line but are widened here, because a uint8_t
  // would be streamed as a character in a failure message instead of a number.
  uint16_t address, cmd, p1, p2;
  // Compares the four fields so that gtest can match whole vectors of requests, which makes order
  // and count part of each expectation.
  friend bool operator==(const Sent& a, const Sent& b) {
    return a.address == b.address && a.cmd == b.cmd && a.p1 == b.p1 && a.p2 == b.p2;
  }
};
// gtest finds this through the type's namespace and uses it to print a mismatch, for example
// [1](149, 0, 0).
std::ostream& operator<<(std::ostream& os, const Sent& s) {
  return os << "[" << s.address << "](" << s.cmd << ", " << s.p1 << ", " << s.p2 << ")";
}

using Member = std::function<HRESULT(TolvaController*)>;

// The fixture asks the system for the controller at address 5, while its frames go to bus address
// 1 until an axis is requested. The two numbers differ, so a mix-up between them shows in the
// recorded requests.
class ControllerOnLine : public SystemOnLine {
 protected:
  // If the system does not start, this returns with ctl_ still empty. Clear comes last so that
  // set-up traffic does not count in a test's Requests().
  void SetUp() override {
    if (!StartSystem(150)) return;
    ASSERT_EQ(S_OK, sys_->get_MotionController(5, ctl_.put())) << LastError();
    Clear();
  }

  // Reduces each raw frame to address, code and two words. The frame 01 95 00 00 00 00 01 95
  // becomes {1, 149, 0, 0}; its last two bytes are not kept, so a test that needs them must
  // compare sim_->Requests() directly.
  std::vector<Sent> Requests() {
    std::vector<Sent> out;
    for (const Bytes& b : sim_->Requests()) {
      const frame::Words w = frame::GetWords(b.data());
      out.push_back(Sent{b[0], b[1], w.p1, w.p2});
    }
    return out;
  }
  // Forgets the requests recorded so far. The ASSERT here leaves just this helper: on failure the
  // calling test carries on, with the failure recorded.
  void Clear() { ASSERT_TRUE(sim_->Ok("clear")); }
  // Sends one command to the simulator and names that command if it is refused. Settings made this
  // way last beyond the next call, so a later case in the same test still sees them.
  void Sim(const std::string& line) { ASSERT_TRUE(sim_->Ok(line)) << line; }

  Ref<TolvaController> ctl_;
};

// Every member that talks to the bus, with the code of a failed exchange.
struct BusMember {
  // Names the row in failure messages, since the rows run in a loop and share one line of code.
  const char* what;
  Member call;
  // Passed to Internal() to build the text expected in LastError(). Several members share a code,
  // 0x09 for instance, so the code alone does not identify the member.
  uint32_t code;
};

// The pointers are captured by value, so the lambdas may outlive this function, but the variables
// pointed to must outlive the calls. The arguments are within range, which leaves the exchange or
// the node address as the cause of a failure. get_DataLogChannel is absent: it writes -1 on
// failure, while the users of this table expect the out values to stay untouched.
std::vector<BusMember> BusMembers(LONG* l, ULONG* u, USHORT* us, FLOAT* f) {
  return {
      {"SerialNumber", [=](TolvaController* c) { return c->get_SerialNumber(u); }, 0x09},
      {"SoftwareVersion", [=](TolvaController* c) { return c->get_SoftwareVersion(u); }, 0x0A},
      {"SoftwareDateTime", [=](TolvaController* c) { return c->get_SoftwareDateTime(l); }, 0x08},
      {"OperationMode get", [=](TolvaController* c) { return c->get_OperationMode(l); }, 0x09},
      {"OperationMode put", [](TolvaController* c) { return c->put_OperationMode(1); }, 0x09},
      {"ControlMode get", [=](TolvaController* c) { return c->get_ControlMode(us); }, 0x09},
      {"ControlMode put", [](TolvaController* c) { return c->put_ControlMode(1); }, 0x09},
      {"SaveParameters", [](TolvaController* c) { return c->SaveParameters(); }, 0x15},
      {"parameterRecovery", [](TolvaController* c) { return c->parameterRecovery(); }, 0x17},
      {"Reset", [](TolvaController* c) { return c->Reset(); }, 0x16},
      {"DigitalOutput get", [=](TolvaController* c) { return c->get_DigitalOutput(1, l); }, 0x0C},
      {"DigitalOutput put", [](TolvaController* c) { return c->put_DigitalOutput(1, 1); }, 0x0D},
      {"DigitalInput", [=](TolvaController* c) { return c->get_DigitalInput(1, l); }, 0x0E},
      {"DifferentialInput", [=](TolvaController* c) { return c->get_DifferentialInput(1, l); }, 0x0F},
      {"AnalogInput", [=](TolvaController* c) { return c->get_AnalogInput(1, f); }, 0x10},
      {"DiffOutput get", [=](TolvaController* c) { return c->get_DiffOutput(1, 0, 0, 0, l); }, 0x0C},
      {"DiffOutput put", [](TolvaController* c) { return c->put_DiffOutput(1, 0, 0, 0, 1); }, 0x0D},
      {"DataLogTime get", [=](TolvaController* c) { return c->get_DataLogTime(l); }, 0x18},
      {"DataLogTime put", [](TolvaController* c) { return c->put_DataLogTime(1); }, 0x19},
      {"DataLogAutoTrigger get", [=](TolvaController* c) { return c->get_DataLogAutoTrigger(u); }, 0x18},
      {"DataLogAutoTrigger put", [](TolvaController* c) { return c->put_DataLogAutoTrigger(1); }, 0x19},
      {"DataLogChannel put", [](TolvaController* c) { return c->put_DataLogChannel(0, 0, 1); }, 0x1F},
      {"TriggerDataLog", [](TolvaController* c) { return c->TriggerDataLog(); }, 0x1F},
      {"DataLog", [=](TolvaController* c) { return c->get_DataLog(0, 0, l); }, 0x20},
      {"ClearErrors", [](TolvaController* c) { return c->ClearErrors(); }, 0x0A},
      {"Error", [=](TolvaController* c) { return c->get_Error(l); }, 0x0C},
  };
}

// ------------------------------------------------------------ on the wire

TEST_F(ControllerOnLine, RegistryAddressIsNeverTheBusAddress) {
  // The address property reports 5, the number given to get_MotionController, although the serial
  // number request below goes to bus address 1.
  ULONG address = 0;
  ASSERT_EQ(S_OK, ctl_->get_Address(&address));
  EXPECT_EQ(5u, address);
  ULONG serial = 0;
  ASSERT_EQ(S_OK, ctl_->get_SerialNumber(&serial)) << LastError();
  // Compares the complete eight bytes, including the closing pair that Sent leaves out. 0x95 is
  // the code 149 seen in the other tests.
  EXPECT_EQ(std::vector<Bytes>{Bytes({0x01, 0x95, 0x00, 0x00, 0x00, 0x00, 0x01, 0x95})}, sim_->Requests());

  Clear();
  Ref<TolAxis> axis;
  ASSERT_EQ(S_OK, ctl_->get_Axis(3, axis.put())) << LastError();
  ASSERT_EQ(S_OK, ctl_->get_SerialNumber(&serial)) << LastError();
  // Asking for axis 3 sends a probe, code 14, to address 3 and also redirects the controller's own
  // requests there. The address property still answers 5 afterwards.
  EXPECT_EQ((std::vector<Sent>{{3, 14, 0, 0}, {3, 149, 0, 0}}), Requests());
  ASSERT_EQ(S_OK, ctl_->get_Address(&address));
  EXPECT_EQ(5u, address);
}

// Pins the exact requests of each member: code, both words, count and order. Boundary arguments
// are included to show how values are cut or mapped before they are sent.
TEST_F(ControllerOnLine, CommandsAndWords) {
  struct Case {
    const char* what;
    Member call;
    std::vector<Sent> sent;
  };
  // Out parameters shared by the getters below. The lambdas capture them by reference, so they
  // must live as long as the table; their values are not checked here.
  LONG l = 0;
  ULONG u = 0;
  USHORT us = 0;
  FLOAT f = 0;
  // put_OperationMode(65539) sends 3, the low word of 0x10003. For DiffOutput, outputs 1 to 4 map
  // to first words from 4 and outputs 5 to 8 to first words from 260, so output 6 gives 261. With
  // the second argument 1 and value 1, the two times are packed as 30 * 256 + 20 = 7700; with
  // value 0 the word is 256. With the second argument 0, the word is 1 for a nonzero value such as
  // 5, and 0 for zero. Log channels 0, 1 and 2 use parameters 53, 54 and 66, and signals 9 and -1
  // go out as 0.
  const std::vector<Case> cases = {
      {"SerialNumber", [&](TolvaController* c) { return c->get_SerialNumber(&u); }, {{1, 149, 0, 0}}},
      {"SoftwareVersion", [&](TolvaController* c) { return c->get_SoftwareVersion(&u); }, {{1, 9, 0, 0}}},
      {"SoftwareDateTime", [&](TolvaController* c) { return c->get_SoftwareDateTime(&l); }, {{1, 149, 16270, 512}}},
      {"OperationMode get", [&](TolvaController* c) { return c->get_OperationMode(&l); }, {{1, 149, 2, 0}}},
      {"OperationMode put 65539", [](TolvaController* c) { return c->put_OperationMode(65539); }, {{1, 150, 2, 3}}},
      {"ControlMode get", [&](TolvaController* c) { return c->get_ControlMode(&us); }, {{1, 149, 3, 0}}},
      {"ControlMode put 7", [](TolvaController* c) { return c->put_ControlMode(7); }, {{1, 150, 3, 7}}},
      {"SaveParameters", [](TolvaController* c) { return c->SaveParameters(); }, {{1, 151, 0, 0}}},
      {"parameterRecovery", [](TolvaController* c) { return c->parameterRecovery(); }, {{1, 254, 0, 0}}},
      {"DigitalOutput put (3, 1)", [](TolvaController* c) { return c->put_DigitalOutput(3, 1); }, {{1, 31, 3, 0}}},
      {"DigitalOutput put (3, 0)", [](TolvaController* c) { return c->put_DigitalOutput(3, 0); }, {{1, 31, 3, 1}}},
      {"DigitalOutput get", [&](TolvaController* c) { return c->get_DigitalOutput(3, &l); }, {{1, 32, 0, 0}}},
      {"DigitalInput get", [&](TolvaController* c) { return c->get_DigitalInput(3, &l); }, {{1, 32, 0, 0}}},
      {"DifferentialInput 1", [&](TolvaController* c) { return c->get_DifferentialInput(1, &l); }, {{1, 10, 15936, 0}}},
      {"DifferentialInput 6", [&](TolvaController* c) { return c->get_DifferentialInput(6, &l); }, {{1, 10, 15936, 0}}},
      {"DifferentialInput 7", [&](TolvaController* c) { return c->get_DifferentialInput(7, &l); }, {{1, 10, 15937, 0}}},
      {"AnalogInput 6", [&](TolvaController* c) { return c->get_AnalogInput(6, &f); }, {{1, 33, 6, 0}}},
      {"DiffOutput get 6", [&](TolvaController* c) { return c->get_DiffOutput(6, 1, 2, 3, &l); }, {{1, 10, 15940, 0}}},
      {"DiffOutput get 4", [&](TolvaController* c) { return c->get_DiffOutput(4, 0, 0, 0, &l); }, {{1, 10, 15939, 0}}},
      {"DiffOutput put (6, 1, 20, 30, 1)",
       [](TolvaController* c) { return c->put_DiffOutput(6, 1, 20, 30, 1); },
       {{1, 31, 261, 256}, {1, 31, 261, 7700}, {1, 16, 0, 0}, {1, 10, 14905, 0}}},
      {"DiffOutput put (2, 0, 0, 0, 0)",
       [](TolvaController* c) { return c->put_DiffOutput(2, 0, 0, 0, 0); },
       {{1, 31, 5, 256}, {1, 31, 5, 0}, {1, 16, 0, 0}, {1, 10, 14905, 0}}},
      {"DiffOutput put (1, 1, 0, 0, 0)",
       [](TolvaController* c) { return c->put_DiffOutput(1, 1, 0, 0, 0); },
       {{1, 31, 4, 256}, {1, 31, 4, 256}, {1, 16, 0, 0}, {1, 10, 14905, 0}}},
      {"DiffOutput put (8, 0, 9, 9, 5)",
       [](TolvaController* c) { return c->put_DiffOutput(8, 0, 9, 9, 5); },
       {{1, 31, 263, 256}, {1, 31, 263, 1}, {1, 16, 0, 0}, {1, 10, 14905, 0}}},
      {"DataLogTime get", [&](TolvaController* c) { return c->get_DataLogTime(&l); }, {{1, 149, 56, 0}}},
      {"DataLogTime put", [](TolvaController* c) { return c->put_DataLogTime(-1); }, {{1, 150, 56, 0xFFFF}}},
      {"DataLogAutoTrigger get", [&](TolvaController* c) { return c->get_DataLogAutoTrigger(&u); }, {{1, 149, 55, 0}}},
      {"DataLogAutoTrigger put 1", [](TolvaController* c) { return c->put_DataLogAutoTrigger(1); }, {{1, 150, 55, 1}}},
      {"DataLogChannel put (1, 7, 5)",
       [](TolvaController* c) { return c->put_DataLogChannel(1, 7, 5); },
       {{1, 150, 54, 5}}},
      {"DataLogChannel put (2, 0, 9)",
       [](TolvaController* c) { return c->put_DataLogChannel(2, 0, 9); },
       {{1, 150, 66, 0}}},
      {"DataLogChannel put (0, 0, -1)",
       [](TolvaController* c) { return c->put_DataLogChannel(0, 0, -1); },
       {{1, 150, 53, 0}}},
      {"DataLogChannel put (0, 3, 8)",
       [](TolvaController* c) { return c->put_DataLogChannel(0, 3, 8); },
       {{1, 150, 53, 8}}},
      {"DataLogChannel get (5, 0)",
       [&](TolvaController* c) { return c->get_DataLogChannel(5, 0, &l); },
       {{1, 149, 66, 0}}},
      {"DataLogChannel get (1, 9)",
       [&](TolvaController* c) { return c->get_DataLogChannel(1, 9, &l); },
       {{1, 149, 54, 0}}},
      {"TriggerDataLog", [](TolvaController* c) { return c->TriggerDataLog(); }, {{1, 200, 0, 0}}},
      {"DataLog (2, 1000)", [&](TolvaController* c) { return c->get_DataLog(2, 1000, &l); }, {{1, 13, 1000, 0}}},
      {"DataLog (0, 0)", [&](TolvaController* c) { return c->get_DataLog(0, 0, &l); }, {{1, 11, 0, 0}}},
      {"ClearErrors", [](TolvaController* c) { return c->ClearErrors(); }, {{1, 23, 0, 0}}},
      {"Error", [&](TolvaController* c) { return c->get_Error(&l); }, {{1, 61, 0, 0}}},
  };
  for (const Case& c : cases) {
    // Without this, each case would also see the requests of the cases before it.
    Clear();
    ASSERT_EQ(S_OK, c.call(ctl_.get())) << c.what << ": " << LastError();
    EXPECT_EQ(c.sent, Requests()) << c.what;
  }
}

// A getter's value as the host sees it, widened to compare across out types.
template <class... P, class... Leading>
std::function<HRESULT(TolvaController*, long long*)> Widened(HRESULT (STDMETHODCALLTYPE TolvaController::*get)(P...),
                                                           Leading... leading) {
  using Out = std::remove_pointer_t<std::tuple_element_t<sizeof...(P) - 1, std::tuple<P...>>>;
  // Out is the getter's last parameter without its pointer, so the widening to long long follows
  // the getter's own signedness: a ULONG of 0xFFFFFFFF becomes 4294967295, a LONG with the same
  // bits -1. The member pointer and leading arguments are copied into the lambda, which therefore
  // outlives this call.
  return [=](TolvaController* c, long long* v) {
    // Starting from zero gives the value a defined state even when the getter fails without
    // writing it.
    Out x = 0;
    const HRESULT hr = (c->*get)(leading..., &x);
    *v = static_cast<long long>(x);
    return hr;
  };
}

// The same sixteen-bit reply is widened differently by different members, and this test fixes
// which way each one goes. A change of sign handling in one getter shows up as a wrong value, not
// as an error code.
TEST_F(ControllerOnLine, ReplyWordsAreWidenedPerMember) {
  struct Case {
    const char* what;
    // Simulator commands that put the reply in place before the read.
    std::vector<std::string> device;
    std::function<HRESULT(TolvaController*, long long*)> read;
    long long expected;
  };
  // A stored 0xFFFF reads as 65535 through SerialNumber, OperationMode and DataLog, but
  // DataLogAutoTrigger extends the sign first and then returns it unsigned, giving 0xFFFFFFFF.
  // DataLogTime is signed, so 0xFFFE reads as -2. For two-word replies the first word is the high
  // half: 0x0001 and 0x0004 give 65536 + 4 = 65540.
  const std::vector<Case> cases = {
      {"SerialNumber zero-extended",
       {"param 1 0 0xFFFF"},
       Widened(&TolvaController::get_SerialNumber),
       65535},
      {"SoftwareVersion high word first",
       {"version 1 0x01020304"},
       Widened(&TolvaController::get_SoftwareVersion),
       16909060},
      {"SoftwareDateTime signed",
       {"datetime 1 0x80000001"},
       Widened(&TolvaController::get_SoftwareDateTime),
       -2147483647},
      {"OperationMode zero-extended",
       {"param 1 2 0xFFFF"},
       Widened(&TolvaController::get_OperationMode),
       65535},
      {"ControlMode",
       {"param 1 3 0x8001"},
       Widened(&TolvaController::get_ControlMode),
       0x8001},
      {"DataLogTime signed",
       {"param 1 56 0xFFFE"},
       Widened(&TolvaController::get_DataLogTime),
       -2},
      {"DataLogAutoTrigger sign-extended",
       {"param 1 55 0xFFFF"},
       Widened(&TolvaController::get_DataLogAutoTrigger),
       0xFFFFFFFFll},
      {"DataLogChannel 2",
       {"param 1 66 7"},
       Widened(&TolvaController::get_DataLogChannel, 2, 0),
       7},
      {"DataLog zero-extended",
       {"sample 1 2 1000 0xFFFF"},
       Widened(&TolvaController::get_DataLog, 2, 1000),
       65535},
      {"Error: MP2 high, MP1 low",
       {"faults 1 0x00010004"},
       Widened(&TolvaController::get_Error),
       65540},
      {"Error signed",
       {"faults 1 0xFFFF0000"},
       Widened(&TolvaController::get_Error),
       -65536},
  };
  for (const Case& c : cases) {
    // The device state has to be in place before the read. Where two rows set the same item, as
    // the faults rows do, the later command replaces the earlier value.
    for (const std::string& line : c.device) Sim(line);
    long long got = 0;
    ASSERT_EQ(S_OK, c.read(ctl_.get(), &got)) << c.what << ": " << LastError();
    EXPECT_EQ(c.expected, got) << c.what;
  }
}

TEST_F(ControllerOnLine, AnalogInputsScalePerChannel) {
  struct Case {
    ULONG channel;
    int raw;
    float expected;
  };
  // Channel 3 follows raw * 330 / 4096 - 50, so 2048 gives 165 - 50 = 115. Channels 1 and 2 divide
  // by 100, but channel 2 takes the raw word as signed: 0xFF9C is -100 and reads -1.0, while
  // channel 1 reads 0xFFFF as 655.35. Channels 4 to 6 return the raw number unscaled and unsigned.
  const Case cases[] = {
      {3, 0, -50.0f},        {3, 1241, 49.98291f}, {3, 4096, 280.0f}, {3, 2048, 115.0f},
      {2, 0xFF9C, -1.0f},    {2, 0x7FFF, 327.67f}, {1, 1234, 12.34f}, {1, 0xFFFF, 655.35f},
      {4, 0xFFFF, 65535.0f}, {5, 7, 7.0f},         {6, 0, 0.0f},
  };
  for (const Case& c : cases) {
    Sim("analog 1 " + std::to_string(c.channel) + " " + std::to_string(c.raw));
    FLOAT value = 0;
    ASSERT_EQ(S_OK, ctl_->get_AnalogInput(c.channel, &value)) << LastError();
    // The comparison allows a few units in the last place, because scaled values such as 49.98291
    // are not exact in single precision.
    EXPECT_FLOAT_EQ(c.expected, value) << "channel " << c.channel << " raw " << c.raw;
  }
}

TEST_F(ControllerOnLine, OptoBitsReadInverted) {
  // The first word is for outputs, the second for inputs. 0xFFFB has just bit 2 clear, so output 3
  // reads 1; 0x7FFF has just bit 15 clear, so input 16 reads 1.
  Sim("opto 1 0xFFFB 0x7FFF");
  for (LONG opto = 1; opto <= 16; ++opto) {
    // Neither 0 nor 1, so a getter that returns S_OK without writing its result fails the
    // comparison.
    LONG out = -1, in = -1;
    ASSERT_EQ(S_OK, ctl_->get_DigitalOutput(opto, &out)) << LastError();
    ASSERT_EQ(S_OK, ctl_->get_DigitalInput(static_cast<ULONG>(opto), &in)) << LastError();
    EXPECT_EQ(opto == 3 ? 1 : 0, out) << "output " << opto;
    EXPECT_EQ(opto == 16 ? 1 : 0, in) << "input " << opto;
  }
  // Outside the sixteen channels nothing is idle.
  LONG v = -1;
  // Channel numbers outside 1 to 16 are not rejected: the call succeeds and yields 1.
  ASSERT_EQ(S_OK, ctl_->get_DigitalInput(17, &v));
  EXPECT_EQ(1, v);
  ASSERT_EQ(S_OK, ctl_->get_DigitalOutput(0, &v));
  EXPECT_EQ(1, v);

  // What is written reads back.
  ASSERT_EQ(S_OK, ctl_->put_DigitalOutput(5, 1)) << LastError();
  // Output 5 read 0 in the loop above, so a 1 here can come only from the write.
  ASSERT_EQ(S_OK, ctl_->get_DigitalOutput(5, &v));
  EXPECT_EQ(1, v);
  // The opposite direction: output 3 was on from the opto command, and writing 0 has to set its
  // bit again.
  ASSERT_EQ(S_OK, ctl_->put_DigitalOutput(3, 0)) << LastError();
  ASSERT_EQ(S_OK, ctl_->get_DigitalOutput(3, &v));
  EXPECT_EQ(0, v);
}

TEST_F(ControllerOnLine, DifferentialBitsAreNotInverted) {
  // Inputs 1 to 6 are bits 7 to 12 of the first register, 7 to 12 of the next.
  Sim("register 1 15936 0x1080");
  Sim("register 1 15937 0x0100");
  // 0x1080 has bits 7 and 12 set, which are inputs 1 and 6. In the second register 0x0100 is bit
  // 8, which is input 8, so input 7 next to it must read 0.
  const std::pair<ULONG, LONG> inputs[] = {{1, 1}, {2, 0}, {5, 0}, {6, 1}, {7, 0}, {8, 1}, {12, 0}};
  for (const auto& [input, expected] : inputs) {
    LONG v = -1;
    ASSERT_EQ(S_OK, ctl_->get_DifferentialInput(input, &v)) << LastError();
    EXPECT_EQ(expected, v) << "input " << input;
  }
  // Outputs 1 to 4 are bits 4 to 7 of register 15939, 5 to 8 of 15940.
  Sim("register 1 15939 0x0020");
  Sim("register 1 15940 0x0080");
  // 0x0020 is bit 5 of the first register and so output 2; 0x0080 is bit 7 of the second and so
  // output 8. Each register also has a clear bit read back, to catch a shifted index.
  const std::pair<LONG, LONG> outputs[] = {{1, 0}, {2, 1}, {5, 0}, {8, 1}};
  for (const auto& [output, expected] : outputs) {
    LONG v = -1;
    ASSERT_EQ(S_OK, ctl_->get_DiffOutput(output, 0, 0, 0, &v)) << LastError();
    EXPECT_EQ(expected, v) << "output " << output;
  }
  // A written output reads back once latched.
  LONG v = -1;
  // Output 6 starts at 0 because its bit, 5, is clear in 0x0080. The read sees the new value after
  // the full four-request sequence of put_DiffOutput.
  ASSERT_EQ(S_OK, ctl_->put_DiffOutput(6, 0, 0, 0, 1)) << LastError();
  ASSERT_EQ(S_OK, ctl_->get_DiffOutput(6, 0, 0, 0, &v));
  EXPECT_EQ(1, v);
  // Output 8 starts at 1, so the write has to clear it. Here the second argument is 1, which
  // covers the other way of forming the output word.
  ASSERT_EQ(S_OK, ctl_->put_DiffOutput(8, 1, 0, 0, 0)) << LastError();
  ASSERT_EQ(S_OK, ctl_->get_DiffOutput(8, 0, 0, 0, &v));
  EXPECT_EQ(0, v);
}

// ------------------------------------------------------------- failures

TEST_F(ControllerOnLine, ArgumentChecksFailWithoutTraffic) {
  struct Case {
    const char* what;
    Member call;
    uint32_t code;
  };
  // The value 7 marks the out variables, so the checks after the loop can tell that rejected calls
  // left them alone.
  FLOAT f = 7;
  LONG l = 7;
  // The rows sit just past the accepted ranges: sample 1001 is refused while CommandsAndWords
  // reads sample 1000. Two setters use a different code for a bad argument than for a failed
  // exchange: DataLogChannel 0x1D against 0x1F, and DataLogAutoTrigger 0x1B against 0x19.
  const std::vector<Case> cases = {
      {"AnalogInput 0", [&](TolvaController* c) { return c->get_AnalogInput(0, &f); }, 0x10},
      {"AnalogInput 7", [&](TolvaController* c) { return c->get_AnalogInput(7, &f); }, 0x10},
      {"DataLog (2, 1001)", [&](TolvaController* c) { return c->get_DataLog(2, 1001, &l); }, 0x20},
      {"DataLog (3, 0)", [&](TolvaController* c) { return c->get_DataLog(3, 0, &l); }, 0x20},
      {"DataLog (-1, 0)", [&](TolvaController* c) { return c->get_DataLog(-1, 0, &l); }, 0x20},
      {"DataLogChannel put (3, 0, 1)", [](TolvaController* c) { return c->put_DataLogChannel(3, 0, 1); }, 0x1D},
      {"DataLogAutoTrigger put 2", [](TolvaController* c) { return c->put_DataLogAutoTrigger(2); }, 0x1B},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(E_FAIL, c.call(ctl_.get())) << c.what;
    EXPECT_EQ(Internal(c.code), LastError()) << c.what;
  }
  EXPECT_EQ(7.0f, f);
  EXPECT_EQ(7, l);
  // Nothing is cleared inside the loop, so this one check covers the traffic of every row.
  EXPECT_TRUE(Requests().empty());
}

TEST_F(ControllerOnLine, FailedExchangeReportsTheMembersOwnCode) {
  // The fault stays active for the whole test, so each member in the table meets it on its first
  // exchange.
  Sim("fault always badcheck");
  LONG l = 7;
  ULONG u = 7;
  USHORT us = 7;
  FLOAT f = 7;
  for (const BusMember& m : BusMembers(&l, &u, &us, &f)) {
    EXPECT_EQ(E_FAIL, m.call(ctl_.get())) << m.what;
    EXPECT_EQ(Internal(m.code), LastError()) << m.what;
  }
  // A failed getter must leave the caller's variable as it was; these still hold the 7 they
  // started with.
  EXPECT_EQ(7, l);
  EXPECT_EQ(7u, u);
  EXPECT_EQ(7, us);
  EXPECT_EQ(7.0f, f);

  // The channel's signal reads -1 after a failure.
  EXPECT_EQ(E_FAIL, ctl_->get_DataLogChannel(5, 0, &l));
  EXPECT_EQ(Internal(0x1F), LastError());
  // The exception to the rule above: this getter overwrites its out value even though it returns
  // E_FAIL.
  EXPECT_EQ(-1, l);
}

TEST_F(ControllerOnLine, UnusableNodeAddressFailsEveryBusMemberFirst) {
  Ref<TolAxis> axis;
  // The call fails, yet the number is still taken as the controller's node address. That leftover
  // state is what makes the members below fail.
  EXPECT_EQ(E_FAIL, ctl_->get_Axis(65535, axis.put()));
  EXPECT_EQ(Internal(0x21), LastError());
  EXPECT_FALSE(axis);
  LONG l = 7;
  ULONG u = 7;
  USHORT us = 7;
  FLOAT f = 7;
  for (const BusMember& m : BusMembers(&l, &u, &us, &f)) {
    EXPECT_EQ(E_FAIL, m.call(ctl_.get())) << m.what;
    // The node address is checked before the exchange, so the members' own codes from the table do
    // not appear here, just the common 0x07.
    EXPECT_EQ(Internal(0x07), LastError()) << m.what;
  }
  // These three calls combine a bad address with a bad argument to fix which check runs first.
  // Channel 0 and value 2 are reported as 0x07, but put_DataLogChannel reports its channel as
  // 0x1D.
  EXPECT_EQ(E_FAIL, ctl_->get_AnalogInput(0, &f));
  EXPECT_EQ(Internal(0x07), LastError()) << "before the channel check";
  EXPECT_EQ(E_FAIL, ctl_->put_DataLogChannel(3, 0, 1));
  EXPECT_EQ(Internal(0x1D), LastError()) << "the channel is checked before anything else";
  EXPECT_EQ(E_FAIL, ctl_->put_DataLogAutoTrigger(2));
  EXPECT_EQ(Internal(0x07), LastError()) << "before the value check";
  ULONG pointer = 0, mask = 0;
  EXPECT_EQ(S_OK, ctl_->GetDataLogInfo(1, 0, &l, &pointer, &mask)) << "no bus, no address check";
  // Covers the whole test so far, including the refused get_Axis: none of these calls put a frame
  // on the line.
  EXPECT_TRUE(Requests().empty());

  // The next axis asked for makes the controller usable again.
  ASSERT_EQ(S_OK, ctl_->get_Axis(1, axis.put())) << LastError();
  EXPECT_EQ(S_OK, ctl_->get_SerialNumber(&u)) << LastError();
  // The probe of axis 1 comes first, then the controller's own request, which now goes to address
  // 1.
  EXPECT_EQ((std::vector<Sent>{{1, 14, 0, 0}, {1, 149, 0, 0}}), Requests());
}

TEST_F(ControllerOnLine, ControllerMadeDirectlyHasNoSystem) {
  // Created by its program id instead of through the system, so no address and no system have been
  // set on it.
  auto direct = Create<TolvaController>("BrenikMotionCtrl.TolvaController.1");
  ULONG address = 7;
  ASSERT_EQ(S_OK, direct->get_Address(&address));
  EXPECT_EQ(0u, address);
  Ref<IUnknown> system;
  // A missing system is reported as S_OK with an empty reference, so a host has to test the
  // reference and not just the result.
  ASSERT_EQ(S_OK, direct->get_System(system.put()));
  EXPECT_FALSE(system);
  ULONG serial = 7;
  EXPECT_EQ(E_FAIL, direct->get_SerialNumber(&serial));
  // The code is the member's own 0x09 and not 0x07: the starting node address is usable, and it is
  // the lack of a system that fails the call.
  EXPECT_EQ(Internal(0x09), LastError());
  EXPECT_EQ(7u, serial);
  EXPECT_TRUE(Requests().empty());

  // Storing a system is enough to make the object work. Its requests go to bus address 1 although
  // its address property reads 0.
  ASSERT_EQ(S_OK, direct->put_System(sys_.get()));
  EXPECT_EQ(S_OK, direct->get_SerialNumber(&serial)) << LastError();
  EXPECT_EQ((std::vector<Sent>{{1, 149, 0, 0}}), Requests());
}

// ------------------------------------------------------------------ reset

TEST_F(ControllerOnLine, ResetMovesTheControllerTo115200AndRestartsIt) {
  // Reset runs in three stages: a list of requests to the controller, a rate search by the network
  // interface, and a second list to the controller. The checks below follow that order.
  ASSERT_EQ(S_OK, ctl_->Reset()) << LastError();
  LONG rate = 0;
  ASSERT_EQ(S_OK, net_->get_BaudRate(&rate));
  EXPECT_EQ(115200, rate);
  const std::vector<Sent> sent = Requests();
  // Ensures the slices taken from both ends lie inside the vector. The length of the rate search
  // is not fixed here, so the middle of the traffic is left unchecked.
  ASSERT_GE(sent.size(), 6u);
  EXPECT_EQ((std::vector<Sent>{{1, 14, 0, 0}, {1, 14, 0, 0}, {1, 8, 1032, 2048}}),
            std::vector<Sent>(sent.begin(), sent.begin() + 3));
  EXPECT_EQ((std::vector<Sent>{{1, 7, 3, 0}, {1, 20, 0, 0}}), std::vector<Sent>(sent.end() - 2, sent.end()));
  // Between the two lists, the rate search on bus address 0 ends with its switch and probe.
  EXPECT_EQ((std::vector<Sent>{{0, 8, 1032, 2048}, {0, 14, 0, 0}}), std::vector<Sent>(sent.end() - 4, sent.end() - 2));
  ULONG serial = 0;
  // A normal exchange after the reset shows that the host and the controller ended at the same
  // rate.
  EXPECT_EQ(S_OK, ctl_->get_SerialNumber(&serial)) << LastError();
}

TEST_F(ControllerOnLine, FailedFirstResetListSendsNoRateCommand) {
  // Drops the answer to one request, which is the first one that Reset sends.
  Sim("fault once noreply");
  EXPECT_EQ(E_FAIL, ctl_->Reset());
  EXPECT_EQ(Internal(0x16), LastError());
  // Reset stops at the unanswered probe. The request with code 8, third in a full reset, must not
  // go out, or the controller could change rate while the interface stays at the old one.
  EXPECT_EQ((std::vector<Sent>{{1, 14, 0, 0}}), Requests());
  LONG rate = 0;
  ASSERT_EQ(S_OK, net_->get_BaudRate(&rate));
  EXPECT_EQ(9600, rate) << "the network interface was not touched";
}

// ------------------------------------------------------------------- axes

TEST_F(ControllerOnLine, AxisIsMadeOnceAndProbedOnce) {
  Ref<TolAxis> first, second;
  ASSERT_EQ(S_OK, ctl_->get_Axis(2, first.put())) << LastError();
  ASSERT_EQ(S_OK, ctl_->get_Axis(2, second.put())) << LastError();
  // Pointer identity matters: the second call returns the stored object and not a new one for the
  // same number. The single request below shows that the probe is not repeated either.
  EXPECT_EQ(first.get(), second.get());
  EXPECT_EQ((std::vector<Sent>{{2, 14, 0, 0}}), Requests());
  ULONG address = 0, number = 0;
  ASSERT_EQ(S_OK, first->get_Address(&address));
  ASSERT_EQ(S_OK, first->get_AxisNumber(&number));
  EXPECT_EQ(2u, address);
  EXPECT_EQ(2u, number);

  // An axis asked for again still moves the controller's own frames.
  Ref<TolAxis> three;
  ASSERT_EQ(S_OK, ctl_->get_Axis(3, three.put()));
  // No new probe is sent for axis 2, but the controller's node address still moves from 3 back to
  // 2. Code that returns early for a known axis must keep that step.
  ASSERT_EQ(S_OK, ctl_->get_Axis(2, second.put()));
  Clear();
  ULONG serial = 0;
  ASSERT_EQ(S_OK, ctl_->get_SerialNumber(&serial));
  EXPECT_EQ((std::vector<Sent>{{2, 149, 0, 0}}), Requests());

  // The axis reaches its drive through the controller's system.
  Clear();
  // The axis uses its own address, 2, and the position 1000 appears in the second word.
  ASSERT_EQ(S_OK, first->MoveAbsolute(1000, 0)) << LastError();
  EXPECT_EQ((std::vector<Sent>{{2, 40, 0, 1000}}), Requests());
}

TEST_F(ControllerOnLine, AxisWhoseDriveIsSilentIsKeptWithoutAProbe) {
  // Silences address 4 alone, so the probe in get_Axis gets no answer.
  Sim("fault 4 noreply");
  Ref<TolAxis> axis;
  // The axis is put in the controller's table before the outcome of the probe is known, and it
  // stays there after the failure although the caller receives nothing.
  EXPECT_EQ(E_FAIL, ctl_->get_Axis(4, axis.put()));
  EXPECT_EQ(Internal(0x0C), LastError());
  EXPECT_FALSE(axis) << "no reference on failure";
  EXPECT_EQ((std::vector<Sent>{{4, 14, 0, 0}}), Requests());

  Sim("fault clear");
  Clear();
  ASSERT_EQ(S_OK, ctl_->get_Axis(4, axis.put())) << LastError();
  // The second request finds the stored axis and skips the probe, so success here does not show
  // that the drive answers.
  EXPECT_TRUE(Requests().empty());
  ULONG number = 0;
  ASSERT_EQ(S_OK, axis->get_AxisNumber(&number));
  EXPECT_EQ(4u, number);
}

TEST_F(ControllerOnLine, AxisNumberOutsideTheTableMovesTheAddressOnly) {
  Ref<TolAxis> axis;
  // 255 is refused as an axis with the same code as 65535, but it is still a usable node address.
  // The serial number request below therefore goes out to 255 instead of failing with 0x07.
  EXPECT_EQ(E_FAIL, ctl_->get_Axis(255, axis.put()));
  EXPECT_EQ(Internal(0x21), LastError());
  EXPECT_FALSE(axis);
  EXPECT_TRUE(Requests().empty());
  ULONG serial = 0;
  ASSERT_EQ(S_OK, ctl_->get_SerialNumber(&serial)) << LastError();
  EXPECT_EQ((std::vector<Sent>{{255, 149, 0, 0}}), Requests());
}

TEST_F(ControllerOnLine, ReleasingTheControllerLeavesAHeldAxisUsable) {
  auto direct = Create<TolvaController>("BrenikMotionCtrl.TolvaController.1");
  // A separate controller is used because the fixture keeps its own reference to ctl_, and this
  // test needs the last one to go.
  ASSERT_EQ(S_OK, direct->put_System(sys_.get()));
  Ref<TolAxis> axis, other;
  ASSERT_EQ(S_OK, direct->get_Axis(1, axis.put())) << LastError();
  ASSERT_EQ(S_OK, direct->get_Axis(7, other.put())) << LastError();
  other = Ref<TolAxis>();  // only the table holds axis 7 now
  // Drops the last reference to the controller. Axis 1 lives on through the host's reference and
  // must still reach the system without the controller; the fixture keeps that system alive.
  direct = Ref<TolvaController>();
  Clear();
  ASSERT_EQ(S_OK, axis->MoveAbsolute(1000, 0)) << LastError();
  EXPECT_EQ((std::vector<Sent>{{1, 40, 0, 1000}}), Requests());
}

// ---------------------------------------------------------------- system

TEST_F(ControllerOnLine, SystemIsStoredAndNeverHandedOutDangling) {
  auto direct = Create<TolvaController>("BrenikMotionCtrl.TolvaController.1");
  Ref<IUnknown> back;
  // Null is accepted and means no system; reading it back succeeds with an empty reference.
  ASSERT_EQ(S_OK, direct->put_System(nullptr));
  ASSERT_EQ(S_OK, direct->get_System(back.put()));
  EXPECT_FALSE(back);

  // Any other object is held while stored.
  {
    // The test's own reference ends with this block, so the object can be read back afterwards
    // only if the controller holds one.
    auto stored = Create<TolAxis>("BrenikMotionCtrl.TolAxis.1");
    ASSERT_EQ(S_OK, direct->put_System(stored.get()));
  }
  ASSERT_EQ(S_OK, direct->get_System(back.put()));
  ASSERT_TRUE(back);
  Ref<TolAxis> still;
  // Calls through the pointer and asks for the axis interface, which shows that the object is
  // alive and is of the kind that was stored.
  EXPECT_EQ(S_OK, back->QueryInterface(TolAxis::Iid(), reinterpret_cast<void**>(still.put())));
  // Both references are let go so that they play no part in the next section, which reuses the
  // variable.
  back = Ref<IUnknown>();
  still = Ref<TolAxis>();

  // A system object is not held, and is not handed out once it is gone.
  Ref<TolvaController> fromOther;
  {
    auto other = Create<TolvaControlSystem>("BrenikMotionCtrl.TolvaControlSystem.1");
    // The system hands out a controller that already refers back to it, so no put_System is
    // needed. Holding that system would form a reference cycle if the system also keeps its
    // controllers.
    ASSERT_EQ(S_OK, other->get_MotionController(1, fromOther.put())) << LastError();
    ASSERT_EQ(S_OK, fromOther->get_System(back.put()));
    EXPECT_EQ(static_cast<IUnknown*>(other.get()), back.get());
    // Must happen inside the block: otherwise this reference would keep the system alive and the
    // check below would not be looking at a system that is gone.
    back = Ref<IUnknown>();
  }
  // The controller outlives its system here. It answers S_OK with nothing, the same result as when
  // no system was stored.
  ASSERT_EQ(S_OK, fromOther->get_System(back.put()));
  EXPECT_FALSE(back);
}

TEST(ControllerObject, ErrorInfoOnlyForItsOwnInterface) {
  auto c = Create<TolvaController>("BrenikMotionCtrl.TolvaController.1");
  Ref<ISupportErrorInfo> info;
  ASSERT_EQ(S_OK, c->QueryInterface(IID_ISupportErrorInfo, reinterpret_cast<void**>(info.put())));
  EXPECT_EQ(S_OK, info->InterfaceSupportsErrorInfo(TolvaController::Iid()));
  // S_FALSE, not an error code, is how ISupportErrorInfo says no.
  EXPECT_EQ(S_FALSE, info->InterfaceSupportsErrorInfo(TolAxis::Iid()));
}

// ----------------------------------------------------- tables without a bus

TEST(ControllerObject, DataLogInfoLooksUpTheSignalTable) {
  auto c = Create<TolvaController>("BrenikMotionCtrl.TolvaController.1");
  struct Case {
    LONG signal, axis;
    LONG outAxis;
    ULONG pointer, mask;
  };
  // The returned axis is -1 for signals that do not belong to one, as with signal 13. Its mask
  // 0x80 in 15936 is bit 7, the bit of differential input 1; signal 15 gives bit 9. Some masks
  // depend on the axis: signal 19 with axis 3 gives 1 << 3 = 0x8. The axis is not range-checked,
  // so odd values are pinned too: signal 31 with axis 26 gives mask 0, and signal 40 with axis 16
  // gives 0x1.
  const Case cases[] = {
      {0, 4, 4, 0, 0},          {1, 2, 2, 16022, 0},       {2, 1, 1, 15639, 0},         {3, 3, 3, 15953, 0},
      {3, 4, 4, 15960, 0},      {3, -3, -3, 15935, 0},     {4, 0, 0, 15632, 0},         {5, 1, 1, 15638, 0},
      {6, 9, -1, 14915, 0},     {10, 0, -1, 15951, 0},     {11, 1, 1, 15646, 0},        {12, 2, 2, 16023, 0},
      {13, 0, -1, 15936, 0x80}, {15, 2, -1, 15936, 0x200}, {18, 0, -1, 15936, 0x1000},  {19, 3, 3, 14901, 0x8},
      {20, 0, 0, 15620, 0},     {21, 0, -1, 14900, 0x100}, {29, 0, -1, 14900, 0x10000}, {30, 5, -1, 14900, 0x20000},
      {31, 1, 1, 14901, 0x80},  {31, 26, 26, 14901, 0},    {32, 1, 1, 14900, 0x8},      {33, 1, -1, 14848, 0},
      {34, 0, -1, 15936, 0x1},  {37, 0, -1, 15936, 0x8},   {38, 1, 1, 15637, 0},        {39, 1, 1, 16019, 0},
      {40, 3, 3, 14900, 0x40},  {40, 16, 16, 14900, 0x1},  {41, 0, 0, 15625, 0},        {42, 1, 1, 16011, 0},
  };
  for (const Case& k : cases) {
    // 99 occurs nowhere in the table, so an out value that was not written cannot pass as a match.
    LONG outAxis = 99;
    ULONG pointer = 99, mask = 99;
    ASSERT_EQ(S_OK, c->GetDataLogInfo(k.signal, k.axis, &outAxis, &pointer, &mask)) << k.signal;
    EXPECT_EQ(k.outAxis, outAxis) << "signal " << k.signal << " axis " << k.axis;
    EXPECT_EQ(k.pointer, pointer) << "signal " << k.signal << " axis " << k.axis;
    EXPECT_EQ(k.mask, mask) << "signal " << k.signal << " axis " << k.axis;
  }
  // The nearest numbers outside the accepted signals, which run from 0 to 42 in the table above.
  for (LONG signal : {43, -1}) {
    LONG outAxis = 99;
    ULONG pointer = 99, mask = 99;
    EXPECT_EQ(E_FAIL, c->GetDataLogInfo(signal, 6, &outAxis, &pointer, &mask));
    EXPECT_EQ(Internal(0x1C), LastError());
    EXPECT_EQ(6, outAxis) << "written before the check";
    // Unlike the axis, the pointer and the mask are left untouched when the signal is refused.
    EXPECT_EQ(99u, pointer);
    EXPECT_EQ(99u, mask);
  }
}

TEST(ControllerObject, ErrorDescriptionJoinsTheFaultTextsInTheirOrder) {
  auto c = Create<TolvaController>("BrenikMotionCtrl.TolvaController.1");
  // The order is that of the text, not of the bits: bit 0 is the UART error in eighth place, and
  // bit 7 is the temperature fault at the end.
  const std::string all =
      "Error: Fatal System Error\n"
      "Error: Flash Parameter Checksum Error\n"
      "Error: Operation Time Out\n"
      "Error: Average Current Error\n"
      "Error: Temperature Warning\n"
      "Error: A2D Timed Out or DMA Fault\n"
      "Error: A2D Offset Fault\n"
      "Error: UART error\n"
      "Error: Invalid Parameter Table in Flash\n"
      "Error: Controller Start-up Incomplete\n"
      "Error: Excessive Velocity Error\n"
      "Error: Encoder fault\n"
      "Error: Excessive Following Error\n"
      "Error: Power Supply Under Voltage\n"
      "Error: Power Supply Over Voltage\n"
      "Error: Temperature Fault\n";
  // No known fault gives no string at all, which nullopt keeps apart from an empty one. Just the
  // low sixteen bits count: 0x10000 yields nothing, and 0xFFFFFFFF yields the same text as 0xFFFF.
  // 0x0181 combines bits 8, 7 and 0, and its three lines come out in text order.
  const std::pair<ULONG, std::optional<std::string>> cases[] = {
      {0, std::nullopt},
      {0x0080, "Error: Temperature Fault\n"},
      {0x0181, "Error: Fatal System Error\nError: UART error\nError: Temperature Fault\n"},
      {0x10000, std::nullopt},
      {0xFFFF, all},
      {0xFFFFFFFF, all},
  };
  for (const auto& [err, expected] : cases) {
    Bstr text;
    ASSERT_EQ(S_OK, c->get_ErrorDescription(err, text.put())) << err;
    EXPECT_EQ(expected, text.text()) << err;
  }
}

// ---------------------------------------------------------------- dispatch

TEST_F(ControllerOnLine, ScriptHostCallsByName) {
  // A property is found under its plain name and under its get_ or put_ form with the same id, and
  // case does not matter: axis here, Axis in the call below. Hosts may bind to the numbers
  // directly, so an id must not change.
  const std::vector<std::pair<const char*, DISPID>> names = {
      {"DigitalInput", 7}, {"get_DigitalInput", 7}, {"axis", 19},     {"parameterRecovery", 20},
      {"Error", 22},       {"System", 24},          {"put_Echo", 26}, {"GetDataLogInfo", 14},
  };
  for (const auto& [name, id] : names) EXPECT_EQ(id, IdOf(ctl_.get(), name)) << name;
  EXPECT_EQ(DISPID_UNKNOWN, IdOf(ctl_.get(), "OptoInput")) << "a help string is not a name";

  // c.GetDataLogInfo 15, 2, a, p, m
  VARIANT a, p, m;
  // The variants start out empty and are passed by reference, so the type they hold afterwards is
  // set by the call.
  VariantInit(&a);
  VariantInit(&p);
  VariantInit(&m);
  ASSERT_EQ(S_OK, Call(ctl_.get(), "GetDataLogInfo", DISPATCH_METHOD,
                       {Long(15), Long(2), RefTo(&a), RefTo(&p), RefTo(&m)}, nullptr));
  // Signal 15 does not belong to an axis, so the 2 passed in comes back as -1, as in the signal
  // table.
  EXPECT_EQ(-1, a.lVal);
  EXPECT_EQ(15936, p.lVal);
  EXPECT_EQ(0x200, m.lVal);

  // Set ax = c.Axis(1)
  VARIANT result;
  VariantInit(&result);
  ASSERT_EQ(S_OK, Call(ctl_.get(), "Axis", DISPATCH_PROPERTYGET, {Long(1)}, &result));
  EXPECT_EQ(VT_DISPATCH, result.vt);
  // Releases the axis reference held by the variant before the variable is used again.
  VariantClear(&result);

  // c.DataLogChannel(1, 0) = 4, c.ErrorDescription(1)
  ASSERT_EQ(S_OK, Call(ctl_.get(), "DataLogChannel", DISPATCH_PROPERTYPUT, {Long(1), Long(0), Long(4)}, nullptr));
  // The property put before this lists its two indexes first and the assigned value last, so 4 is
  // the signal and reaches the wire as the second word.
  ASSERT_EQ(S_OK, Call(ctl_.get(), "ErrorDescription", DISPATCH_PROPERTYGET, {Long(1)}, &result));
  ASSERT_EQ(VT_BSTR, result.vt);
  EXPECT_EQ("Error: UART error\n", NarrowFromBstr(result.bstrVal));
  VariantClear(&result);
  // Of the calls so far, just Axis and DataLogChannel use the bus; the signal lookup and the error
  // text leave no request.
  EXPECT_EQ((std::vector<Sent>{{1, 14, 0, 0}, {1, 150, 54, 4}}), Requests());

  // A failure reaches the host as an exception with the description.
  std::string description;
  // Channel 7 is refused by the member, and the text that a C++ caller reads through LastError()
  // arrives here as the exception's description.
  EXPECT_EQ(DISP_E_EXCEPTION, Call(ctl_.get(), "AnalogInput", DISPATCH_PROPERTYGET, {Long(7)}, &result, &description));
  EXPECT_EQ(Internal(0x10), description);
}

// ------------------------------------------------------------------ traces

// On Windows the objects come from the registered module, whose trace sink a
// test cannot set.
#ifndef _WIN32

class TraceCapture {
 public:
  // Collects trace lines while it lives. The sink keeps a pointer to this object, so the object
  // has to stay in place until its destructor has run.
  TraceCapture() {
    trace::SetSink([this](const std::string& line) {
      // Controller lines are all kept, but axis lines just for the final release, so other axis
      // traces do not disturb the expected lists.
      for (const char* cls : {" : CTolvaController::", " : CTolAxis::FinalRelease"}) {
        const size_t at = line.find(cls);
        // Skips the leading " : " and whatever stands before it, so a kept line starts with the
        // class name.
        if (at != std::string::npos) lines.push_back(line.substr(at + 3));
      }
    });
  }
  // Removes the sink before the vector goes away; a trace written later would otherwise reach a
  // destroyed object. It clears whichever sink is set, so two captures must not overlap.
  ~TraceCapture() { trace::SetSink({}); }
  std::vector<std::string> lines;
};

TEST_F(ControllerOnLine, TraceLines) {
  {
    // The inner block ends this capture before the second one below is made.
    TraceCapture capture;
    ULONG serial = 0;
    ASSERT_EQ(S_OK, ctl_->get_SerialNumber(&serial));
    FLOAT f = 0;
    EXPECT_EQ(E_FAIL, ctl_->get_AnalogInput(0, &f));
    // A refused call writes its entry line but no exit line, so the list ends with the entry of
    // get_AnalogInput.
    EXPECT_EQ((std::vector<std::string>{"CTolvaController::get_SerialNumber() - entry\n",
                                        "CTolvaController::get_SerialNumber() - exit\n",
                                        "CTolvaController::get_AnalogInput() - entry\n"}),
              capture.lines);
  }
  // The final release lets go of the axes in the table; an axis the host
  // holds stays.
  auto direct = Create<TolvaController>("BrenikMotionCtrl.TolvaController.1");
  ASSERT_EQ(S_OK, direct->put_System(sys_.get()));
  Ref<TolAxis> held, dropped;
  ASSERT_EQ(S_OK, direct->get_Axis(1, held.put()));
  ASSERT_EQ(S_OK, direct->get_Axis(2, dropped.put()));
  // Leaves the controller's table as the sole holder of axis 2, while axis 1 is also held by the
  // test.
  dropped = Ref<TolAxis>();
  // Made after the set-up so that just the release is recorded. Being declared last, it is also
  // destroyed first, before the held axis is released.
  TraceCapture capture;
  direct = Ref<TolvaController>();
  // One axis pair appears inside the controller's pair: axis 2 is released while the controller's
  // own final release is still running, and held axis 1 writes nothing.
  EXPECT_EQ(
      (std::vector<std::string>{"CTolvaController::FinalRelease() - entry\n", "CTolAxis::FinalRelease() - entry\n",
                                "CTolAxis::FinalRelease() - exit\n", "CTolvaController::FinalRelease() - exit\n"}),
      capture.lines);
}

#endif  // _WIN32

}  // namespace
}  // namespace bmc::test
