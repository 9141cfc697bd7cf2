// brenikctl's path axis: the values a dry run reads (the XY table computes
// its path from them before anything moves), and the calls it hands on to a
// real axis, which must fail without a stale out-value once aborted.
#include "tools/path_axis.h"

#include <gtest/gtest.h>

#include <functional>
#include <string>
#include <type_traits>

namespace {

using brenikctl::PathAxis;

// An axis whose every member succeeds with 7 in each out-value; on the
// stack, its count never reaches zero.
class Sevens final : public bmc::Forwarder<TolAxis, Sevens, bmc::CountedVtable<TolAxis>> {
 public:
  // Counts the calls that reached this axis, so a test can tell a call handed on from one stopped
  // before it.
  int calls = 0;
  // The member pointer has no name because it makes no difference which member was called; only
  // the arguments are looked at. The fold passes them to Seven one by one, and for a member
  // without arguments, such as Stop, it does nothing.
  template <typename... P, typename... A>
  HRESULT Forward(HRESULT (STDMETHODCALLTYPE TolAxis::*)(P...), A... args) {
    ++calls;
    (Seven(args), ...);
    return S_OK;
  }

 private:
  template <typename A>
  static void Seven(A arg) {
    // Only a pointer to a number counts as an out-value. Inputs passed by value and pointers to
    // interfaces are skipped at compile time. There is no null check, so a caller must pass real
    // storage.
    if constexpr (std::is_pointer_v<A> && std::is_arithmetic_v<std::remove_pointer_t<A>>) *arg = 7;
  }
};

struct Read {
  const char* name;
  std::function<HRESULT(TolAxis*, double*)> read;  // its out-value, as a double
  // What a dry axis answers, and also what the reads outside the path itself leave behind once
  // aborted.
  double dry;
};

// T must be the member's exact out type. The value starts at 99 and is copied out even when the
// call fails, so a read that never wrote shows up as 99; the abort test relies on this.
template <typename T, typename F>
std::function<HRESULT(TolAxis*, double*)> One(F f) {
  return [f](TolAxis* a, double* out) {
    T v = 99;
    const HRESULT hr = f(a, &v);
    *out = static_cast<double>(v);
    return hr;
  };
}

// The second of two out-values must come out as the first does.
template <typename F>
std::function<HRESULT(TolAxis*, double*)> Two(F f) {
  return [f](TolAxis* a, double* out) {
    // The two start out different, so a member that writes neither, or only one, gives -1000
    // instead of passing for a good read: with 0 written to the first alone, 0 is compared with
    // 98.
    LONG first = 99, second = 98;
    const HRESULT hr = f(a, &first, &second);
    *out = first == second ? first : -1000;
    return hr;
  };
}

// The names are more than labels: the abort test searches them for "Position" and "Done" to choose
// what it expects, so renaming a row can change its result. "isPositiveLimit" does not match. The
// two 250s are the start position given to Dry in the first test.
const Read kReads[] = {
    {"Address", One<ULONG>([](TolAxis* a, ULONG* v) { return a->get_Address(v); }), 0},
    {"AxisNumber", One<ULONG>([](TolAxis* a, ULONG* v) { return a->get_AxisNumber(v); }), 0},
    {"Enable", One<ULONG>([](TolAxis* a, ULONG* v) { return a->get_Enable(v); }), 1},
    {"Parameter", One<LONG>([](TolAxis* a, LONG* v) { return a->get_Parameter(68, v); }), 0},
    {"MaxVelocity", One<FLOAT>([](TolAxis* a, FLOAT* v) { return a->get_MaxVelocity(v); }), 0},
    {"MaxAcceleration", One<FLOAT>([](TolAxis* a, FLOAT* v) { return a->get_MaxAcceleration(v); }), 0},
    {"MaxJerk", One<FLOAT>([](TolAxis* a, FLOAT* v) { return a->get_MaxJerk(v); }), 0},
    {"Brake", One<ULONG>([](TolAxis* a, ULONG* v) { return a->get_Brake(1, 2, 3, v); }), 0},
    {"Halls", One<ULONG>([](TolAxis* a, ULONG* v) { return a->get_Halls(v); }), 0},
    {"isNegativeLimit", One<LONG>([](TolAxis* a, LONG* v) { return a->get_isNegativeLimit(v); }), 0},
    {"isPositiveLimit", One<LONG>([](TolAxis* a, LONG* v) { return a->get_isPositiveLimit(v); }), 0},
    {"isIndexPulse", One<LONG>([](TolAxis* a, LONG* v) { return a->get_isIndexPulse(v); }), 0},
    {"ErrorDescription", Two([](TolAxis* a, LONG* x, LONG* y) { return a->get_ErrorDescription(x, y); }), 0},
    {"VelocityData", Two([](TolAxis* a, LONG* x, LONG* y) { return a->get_VelocityData(x, y); }), 0},
    {"CurrentData", Two([](TolAxis* a, LONG* x, LONG* y) { return a->get_CurrentData(x, y); }), 0},
    {"EncoderPosition", One<LONG>([](TolAxis* a, LONG* v) { return a->get_EncoderPosition(v); }), 250},
    {"PositionSetpoint", One<LONG>([](TolAxis* a, LONG* v) { return a->get_PositionSetpoint(v); }), 250},
    {"Done", One<LONG>([](TolAxis* a, LONG* v) { return a->get_Done(v); }), 1},
    {"NearlyDone", One<LONG>([](TolAxis* a, LONG* v) { return a->get_NearlyDone(v); }), 1},
};

TEST(PathAxis, DryReadsGiveTheValuesAPathIsComputedFrom) {
  PathAxis* axis = PathAxis::Dry(250);
  for (const Read& r : kReads) {
    double v = 0;
    EXPECT_EQ(r.read(axis, &v), S_OK) << r.name;
    EXPECT_EQ(v, r.dry) << r.name;
  }
  // A null out-pointer is refused even on a dry axis, for members with one out-value and with two.
  EXPECT_EQ(axis->get_Halls(nullptr), E_POINTER);
  EXPECT_EQ(axis->get_ErrorDescription(nullptr, nullptr), E_POINTER);
  axis->Release();
}

TEST(PathAxis, DryMovesAreNotedAndMoveTheReportedPosition) {
  PathAxis* axis = PathAxis::Dry(5);
  // A relative move is accepted but must not appear among the targets checked at the end.
  EXPECT_EQ(axis->MoveRelative(100, 0), S_OK);
  EXPECT_EQ(axis->Go(1), S_OK);
  EXPECT_EQ(axis->put_MaxVelocity(3.5f), S_OK);
  EXPECT_EQ(axis->MoveAbsolute(-40, 0), S_OK);
  EXPECT_EQ(axis->MoveAbsolute(60, 0), S_OK);
  LONG p = 0;
  EXPECT_EQ(axis->get_EncoderPosition(&p), S_OK);
  // The last absolute move decides the position: 60, not the sum of the moves.
  EXPECT_EQ(p, 60);
  EXPECT_EQ(axis->ResetEncoderPosition(), S_OK);
  EXPECT_EQ(axis->get_PositionSetpoint(&p), S_OK);
  EXPECT_EQ(p, 0);
  // Only the absolute targets are listed, in call order, and resetting the position to 0 has not
  // cleared them.
  EXPECT_EQ(axis->Targets(), (std::vector<LONG>{-40, 60}));
  axis->Release();
}

TEST(PathAxis, OverARealAxisEveryCallGoesThroughUntilAborted) {
  Sevens real;
  std::atomic<bool> abort{false};
  int through = 0;
  // The runner passed here wraps the calls to the real axis, so counting in it shows that none
  // went around it. The flag is passed by address, which lets the test abort the same axis later.
  PathAxis* axis = PathAxis::Over(
      &real,
      [&](const std::function<HRESULT()>& call) {
        ++through;
        return call();
      },
      &abort, 0);
  for (const Read& r : kReads) {
    double v = 0;
    EXPECT_EQ(r.read(axis, &v), S_OK) << r.name;
    EXPECT_EQ(v, 7) << r.name;
  }
  EXPECT_EQ(axis->MoveAbsolute(12, 0), S_OK);
  EXPECT_EQ(axis->Stop(), S_OK);
  // One call per row plus the move and the stop: 19 + 2 = 21. A read with two out-values is still
  // one call.
  const int calls = static_cast<int>(std::size(kReads)) + 2;
  EXPECT_EQ(real.calls, calls);
  EXPECT_EQ(through, calls);

  abort = true;
  for (const Read& r : kReads) {
    double v = 0;
    EXPECT_EQ(r.read(axis, &v), brenikctl::kAborted) << r.name;
    // The reads the path itself uses keep the caller's value; the rest hold
    // their dry value.
    const bool path = std::string(r.name).find("Position") != std::string::npos ||
                      std::string(r.name).find("Done") != std::string::npos;
    // 99 is the start value from One, left untouched. Enable, for example, must give 1 here and
    // not the 7 read earlier from the real axis.
    EXPECT_EQ(v, path ? 99 : r.dry) << r.name;
  }
  // Still 21: an aborted call never reaches the real axis.
  EXPECT_EQ(real.calls, calls);
  // Released while the real axis and the flag, both passed by address, are still in scope.
  axis->Release();
}

}  // namespace
