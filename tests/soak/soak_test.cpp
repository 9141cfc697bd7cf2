// A long run of mixed members from all five classes against the simulator
// on a real line, with random faults. Every fault that must fail a member
// fails exactly the member whose frame it hit, a 12-byte reply fails none,
// and nothing else fails; every member comes back within the time-out plus
// a margin. One minute by default; BMC_SOAK_SECONDS sets the length (see
// tests/soak/README.md). A summary line goes to stdout at the end.
//
// Attribution: the simulator counts the faults it applies; the counts read
// before and after a member are the faults that hit its frames. A member
// stops at its first failed exchange, so a failed member carries exactly one
// failing fault (on its last frame) and a member that succeeded carries
// none.
#include <gtest/gtest.h>

#include <array>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <random>
#include <string>
#include <vector>

#include "runtime/clock.h"
#include "support/com_helpers.h"
#include "support/sim_line.h"
#include "support/system_on_line.h"

namespace bmc::test {
namespace {

using sim::FaultKind;
using sim::kFaultKinds;

constexpr LONG kTimeoutMs = 400;
// Well after the time-out, so a late reply always fails its exchange even
// when the host is slow to poll; the soak waits it out before the next
// member, whose purge then drops it.
constexpr uint32_t kLateMs = 700;
// Beyond the time-out: the host's and the simulator's own latency under a
// sanitizer or Wine, and the clean exchanges of a member's other frames.
constexpr uint32_t kMarginMs = 1500;

unsigned long EnvNumber(const char* name, unsigned long fallback) {
  const char* v = std::getenv(name);
  if (!v || !*v) return fallback;
  char* end = nullptr;
  const unsigned long n = std::strtoul(v, &end, 10);
  return *end == '\0' ? n : fallback;
}

bool Fails(FaultKind kind) { return kind != FaultKind::None && kind != FaultKind::Long; }

const char* KindName(size_t k) {
  static const char* const names[kFaultKinds] = {"none",     "noreply", "short",   "long",
                                                 "badcheck", "late",    "garbage", "hangup"};
  return names[k];
}

struct Stats {
  uint64_t frames = 0;
  std::array<uint64_t, kFaultKinds> byKind{};
};

class Soak : public SystemOnLine {
 protected:
  void SetUp() override {
    if (!StartSystem(kTimeoutMs)) return;
    x_ = NewAxis(1, 1);
    y_ = NewAxis(2, 2);
    ASSERT_EQ(S_OK, sys_->get_MotionController(1, controller_.put())) << LastError();
    ASSERT_EQ(S_OK, sys_->CreateXYTable(x_.get(), y_.get(), table_.put())) << LastError();
    ASSERT_TRUE(sim_->Ok("motion 1"));  // a move ends at the first poll of its done flag
  }

  Stats ReadStats() {
    const std::vector<std::string> lines = sim_->Command("fault stats");
    Stats s;
    EXPECT_EQ(lines.size(), kFaultKinds + 1) << (lines.empty() ? "" : lines.back());
    if (lines.size() != kFaultKinds + 1) return s;
    s.frames = std::strtoull(lines[0].c_str() + lines[0].find(' ') + 1, nullptr, 10);
    for (size_t k = 1; k < kFaultKinds; ++k)
      s.byKind[k] = std::strtoull(lines[k].c_str() + lines[k].find(' ') + 1, nullptr, 10);
    return s;
  }

  Ref<TolAxis> x_, y_;
  Ref<TolvaController> controller_;
  Ref<TolXYTable> table_;
};

struct Member {
  const char* name;
  std::function<HRESULT(std::mt19937&)> call;
};

TEST_F(Soak, RandomFaultsFailExactlyTheMembersTheyHit) {
  const unsigned long seconds = EnvNumber("BMC_SOAK_SECONDS", 60);
  const unsigned long seed = EnvNumber("BMC_SOAK_SEED", 1);

  auto point = [](std::mt19937& rng) { return static_cast<LONG>(rng() % 1001) - 500; };
  const std::vector<Member> members = {
      {"System MotionController get",
       [&](std::mt19937&) {
         Ref<TolvaController> c;
         return sys_->get_MotionController(1, c.put());
       }},
      {"NetInterface SendCommand",
       [&](std::mt19937&) {
         USHORT msg = 0, p1 = 0, p2 = 0;
         return net_->SendCommand(1, 14, 0, 0, &msg, &p1, &p2);
       }},
      {"Controller SerialNumber get",
       [&](std::mt19937&) {
         ULONG serial = 0;
         return controller_->get_SerialNumber(&serial);
       }},
      {"Controller DiffOutput put", [&](std::mt19937&) { return controller_->put_DiffOutput(6, 1, 20, 30, 1); }},
      {"Axis MoveAbsolute", [&](std::mt19937& rng) { return x_->MoveAbsolute(point(rng) * 10, 0); }},
      {"Axis EncoderPosition get",
       [&](std::mt19937&) {
         LONG position = 0;
         return y_->get_EncoderPosition(&position);
       }},
      {"Axis NegativeLimitEnable", [&](std::mt19937&) { return x_->NegativeLimitEnable(1, 2, 1); }},
      {"XYTable MoveTo", [&](std::mt19937& rng) { return table_->MoveTo(point(rng), point(rng)); }},
      {"XYTable LineTo", [&](std::mt19937& rng) { return table_->LineTo(point(rng), point(rng)); }},
  };

  ASSERT_TRUE(sim_->Ok("fault random 0.01 " + std::to_string(seed) +
                       " noreply,short,long,badcheck,late:" + std::to_string(kLateMs) + ",garbage,hangup"));
  std::mt19937 rng(static_cast<uint32_t>(seed));
  Clock& clock = SystemClock();
  const Stats first = ReadStats();
  Stats before = first;
  uint64_t calls = 0, errors = 0, hangs = 0, crashes = 0, mismatches = 0, reopens = 0;
  const uint32_t begin = clock.Ticks();
  while (clock.Ticks() - begin < seconds * 1000u) {
    const Member& m = members[rng() % members.size()];
    const uint32_t start = clock.Ticks();
    const HRESULT hr = m.call(rng);
    const uint32_t waited = clock.Ticks() - start;
    const std::string text = FAILED(hr) ? LastError() : "";
    const Stats after = ReadStats();
    ++calls;

    std::string hit;
    uint64_t failing = 0;
    for (size_t k = 1; k < kFaultKinds; ++k) {
      const uint64_t n = after.byKind[k] - before.byKind[k];
      if (n == 0) continue;
      if (Fails(static_cast<FaultKind>(k))) failing += n;
      hit += std::string(hit.empty() ? "" : ",") + KindName(k) + (n > 1 ? "x" + std::to_string(n) : "");
    }
    if (FAILED(hr)) ++errors;
    // An exception that reached the interface comes back as another code.
    if (hr != S_OK && hr != E_FAIL) ++crashes;
    if (waited > static_cast<uint32_t>(kTimeoutMs) + kMarginMs) {
      ++hangs;
      ADD_FAILURE() << m.name << " took " << waited << " ms (faults: " << (hit.empty() ? "none" : hit) << ")";
    }
    if (failing != (FAILED(hr) ? 1u : 0u)) {
      if (++mismatches <= 10)
        ADD_FAILURE() << "call " << calls << ", " << m.name << ": "
                      << (FAILED(hr) ? "failed (" + text + ")" : "succeeded")
                      << " with faults: " << (hit.empty() ? "none" : hit);
    } else if (FAILED(hr) && text.empty()) {
      ADD_FAILURE() << m.name << " failed without a description";
    }

    // A late reply must be on the line before the next member's purge.
    if (after.byKind[size_t(FaultKind::Late)] != before.byKind[size_t(FaultKind::Late)]) {
      const uint32_t end = clock.Ticks();
      while (clock.Ticks() - end < kLateMs + 200) ASSERT_TRUE(sim_->Ok("ping"));
    }
    if (after.byKind[size_t(FaultKind::HangUp)] != before.byKind[size_t(FaultKind::HangUp)]) {
      Bstr name(sim_->PortName());
      ++reopens;
      EXPECT_EQ(S_OK, net_->put_PortName(name.get())) << "reopen after a hang-up: " << LastError();
    }
    // The log would grow without end over an hour.
    ASSERT_TRUE(sim_->Ok("clear"));
    before = ReadStats();
    if (before.frames != after.frames) {
      ++mismatches;
      ADD_FAILURE() << "frames between members (" << before.frames - after.frames << "), after " << m.name;
    }
  }
  ASSERT_TRUE(sim_->Ok("fault clear"));

  uint64_t injected = 0, mustFail = 0;
  std::string byKind;
  for (size_t k = 1; k < kFaultKinds; ++k) {
    const uint64_t n = before.byKind[k] - first.byKind[k];
    injected += n;
    if (Fails(static_cast<FaultKind>(k))) mustFail += n;
    byKind += std::string(byKind.empty() ? "" : " ") + KindName(k) + "=" + std::to_string(n);
  }
  std::printf(
      "soak: %lu s, seed %lu, members %llu, exchanges %llu, faults %llu (%s), errors %llu, "
      "hangs %llu, crashes %llu, mismatches %llu, reopens %llu\n",
      seconds, seed, static_cast<unsigned long long>(calls),
      static_cast<unsigned long long>(before.frames - first.frames), static_cast<unsigned long long>(injected),
      byKind.c_str(), static_cast<unsigned long long>(errors), static_cast<unsigned long long>(hangs),
      static_cast<unsigned long long>(crashes), static_cast<unsigned long long>(mismatches),
      static_cast<unsigned long long>(reopens));
  std::fflush(stdout);
  EXPECT_EQ(mustFail, errors) << "errors reported against the faults that must fail a member";
  EXPECT_EQ(0u, hangs);
  EXPECT_EQ(0u, crashes);
  EXPECT_EQ(0u, mismatches);
  if (seconds >= 30) {
    EXPECT_GT(mustFail, 0u) << "a soak that injected no fault proves nothing";
  }
}

}  // namespace
}  // namespace bmc::test
