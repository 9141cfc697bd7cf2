#include "xytable/mcxytable.h"

#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <new>
#include <string>
#include <vector>

#include "runtime/messages.h"
#include "runtime/trace.h"
#include "protocol/errors.h"
#include "protocol/protocol.h"
#include "protocol/words.h"

namespace {

using bmc::xy::LineRoutine;
using bmc::xy::Point;

// Every motion command of the table goes out with these: an absolute move,
// and a Go that clears the motion flags so that Done reports this move.
constexpr LONG kAbsoluteMove = 1;
constexpr ULONG kClearMotionFlags = 1;
constexpr LONG kArmDone = 1;
// The speed of the index seek while homing, in the axis's velocity unit.
constexpr FLOAT kIndexSeekVelocity = 2000.0f;

// Keeps the calling thread's error description across calls that might
// replace it: the failure a host sees is the one that stopped the sequence.
class KeptError {
 public:
  KeptError() {
    if (GetErrorInfo(0, &info_) != S_OK) info_ = nullptr;
  }
  ~KeptError() {
    SetErrorInfo(0, info_);
    if (info_) info_->Release();
  }
  KeptError(const KeptError&) = delete;
  KeptError& operator=(const KeptError&) = delete;

 private:
  IErrorInfo* info_ = nullptr;
};

// The table as the caller holds it, for the length of a motion member: a
// message dispatched during a wait may run host code that drops the host's
// last reference.
class KeepAlive {
 public:
  explicit KeepAlive(IUnknown* object) : object_(object) { object_->AddRef(); }
  ~KeepAlive() { object_->Release(); }
  KeepAlive(const KeepAlive&) = delete;
  KeepAlive& operator=(const KeepAlive&) = delete;

 private:
  IUnknown* object_;
};

// What MaxVelocity get reports when it cannot read the drive.
using bmc::protocol::kErrorMaxVelocityGet;

// The velocity setter scales by the drive's single-precision factor and
// truncates, the getter divides and rounds to single precision: a value read
// and written back can come out one raw unit lower, so homing saves the raw
// value and puts back a velocity chosen to carry exactly that value.
using bmc::protocol::VelocityFactor;

int32_t RawWritten(FLOAT velocity) {
  const double product = static_cast<double>(velocity) * static_cast<double>(VelocityFactor());
  return static_cast<int32_t>(static_cast<uint32_t>(static_cast<uint64_t>(static_cast<int64_t>(product))));
}

FLOAT VelocityRead(int32_t raw) {
  return static_cast<FLOAT>(static_cast<double>(raw) / static_cast<double>(VelocityFactor()));
}

// The velocity whose put sends raw. Above about 2^23 raw units the singles
// lie further apart than one raw unit and some raw values have no velocity:
// then the nearest one that still reads as raw read, else the nearest.
FLOAT VelocityCarrying(int32_t raw) {
  const FLOAT read = VelocityRead(raw);
  FLOAT candidate = read;
  constexpr int kReach = 4;  // a few singles either side hold every answer
  for (int i = 0; i < kReach; ++i) candidate = std::nextafter(candidate, -HUGE_VALF);
  FLOAT best = read;
  int64_t bestCost = std::numeric_limits<int64_t>::max();
  for (int i = 0; i <= 2 * kReach; ++i, candidate = std::nextafter(candidate, HUGE_VALF)) {
    const int32_t written = RawWritten(candidate);
    int64_t cost = std::llabs(int64_t{written} - raw);
    if (cost != 0 && VelocityRead(written) != read) cost += int64_t{1} << 40;
    if (cost < bestCost) {
      bestCost = cost;
      best = candidate;
    }
  }
  return best;
}

// The raw maximum velocity, read the way MaxVelocity get reads it (its two
// parameters, the same frames), without the rounding to a single.
bool ReadRawVelocity(TolAxis* axis, int32_t* raw) {
  LONG hi = 0, lo = 0;
  if (FAILED(axis->get_Parameter(bmc::protocol::param::kMaxVelocityHigh, &hi)) ||
      FAILED(axis->get_Parameter(bmc::protocol::param::kMaxVelocityHigh + 1, &lo)))
    return false;
  *raw = bmc::protocol::Join(static_cast<uint16_t>(hi), static_cast<uint16_t>(lo));
  return true;
}

}  // namespace

CTolXYTable::CTolXYTable() = default;
CTolXYTable::~CTolXYTable() = default;

bmc::dispatch::MemberTable CTolXYTable::Members() {
  static const bmc::dispatch::Member members[] = {BMC_IDL_TABLE_TolXYTable};
  return bmc::dispatch::TableOf(members);
}

bool CTolXYTable::TakeAxes(Axes* axes) {
  if (!x_ || !y_) {
    bmc::ReportError(bmc::kAxisNotSpecified);
    return false;
  }
  axes->x = x_;
  axes->y = y_;
  return true;
}

// ------------------------------------------------------------ the axes

HRESULT CTolXYTable::get_X(TolAxis** pVal) {
  return BMC_MEMBER({
    if (!pVal) return E_POINTER;
    *pVal = bmc::Ref<TolAxis>(x_).detach();
    return S_OK;
  });
}

HRESULT CTolXYTable::put_X(TolAxis* newVal) {
  return BMC_MEMBER({
    if (newVal) newVal->AddRef();
    x_ = bmc::Ref<TolAxis>(newVal);
    return S_OK;
  });
}

HRESULT CTolXYTable::get_Y(TolAxis** pVal) {
  return BMC_MEMBER({
    if (!pVal) return E_POINTER;
    *pVal = bmc::Ref<TolAxis>(y_).detach();
    return S_OK;
  });
}

HRESULT CTolXYTable::put_Y(TolAxis* newVal) {
  return BMC_MEMBER({
    if (newVal) newVal->AddRef();
    y_ = bmc::Ref<TolAxis>(newVal);
    return S_OK;
  });
}

// --------------------------------------------------------------- steps

HRESULT CTolXYTable::get_XStep(LONG* pVal) {
  return BMC_MEMBER({
    if (!pVal) return E_POINTER;
    *pVal = xStep_;
    return S_OK;
  });
}

HRESULT CTolXYTable::put_XStep(LONG newVal) {
  return BMC_MEMBER({
    if (newVal < 0) return FailWith(bmc::kErrorParameter);
    xStep_ = newVal;
    return S_OK;
  });
}

HRESULT CTolXYTable::get_YStep(LONG* pVal) {
  return BMC_MEMBER({
    if (!pVal) return E_POINTER;
    *pVal = yStep_;
    return S_OK;
  });
}

HRESULT CTolXYTable::put_YStep(LONG newVal) {
  return BMC_MEMBER({
    if (newVal < 0) return FailWith(bmc::kErrorParameter);
    yStep_ = newVal;
    return S_OK;
  });
}

// ------------------------------------------------------ both axes at once

// A failing axis call stops every member here: going on would keep one axis
// moving along a path while the other is dead. The axis has recorded its
// own description; it stays the thread's.

HRESULT CTolXYTable::ResetEncoderPosition() {
  return BMC_MEMBER({
    Axes axes;
    if (!TakeAxes(&axes)) return E_FAIL;
    if (FAILED(axes.x->ResetEncoderPosition()) || FAILED(axes.y->ResetEncoderPosition())) return E_FAIL;
    return S_OK;
  });
}

HRESULT CTolXYTable::put_Enable(LONG newVal) {
  return BMC_MEMBER({
    Axes axes;
    if (!TakeAxes(&axes)) return E_FAIL;
    const ULONG value = static_cast<ULONG>(newVal);
    if (FAILED(axes.x->put_Enable(value)) || FAILED(axes.y->put_Enable(value))) return E_FAIL;
    return S_OK;
  });
}

HRESULT CTolXYTable::WaitDone(TolAxis* axis) {
  LONG done = 0;
  do {
    // A failed read ends the wait: the axis that no longer answers would
    // otherwise hold the host here for good.
    if (FAILED(axis->get_Done(&done))) return E_FAIL;
    bmc::DispatchOneWaitingMessage();
  } while (done == 0);
  return S_OK;
}

// No entry line: the exit line with the point is the one the trace carries.
HRESULT CTolXYTable::DoMove(const Axes& axes, LONG x, LONG y) {
  TolAxis* X = axes.x.get();
  TolAxis* Y = axes.y.get();
  // Both axes are started before either is waited for, so they run together.
  if (FAILED(X->MoveAbsolute(x, kAbsoluteMove)) || FAILED(X->Go(kClearMotionFlags)) ||
      FAILED(X->EnableDone(kArmDone)) || FAILED(Y->MoveAbsolute(y, kAbsoluteMove)) ||
      FAILED(Y->Go(kClearMotionFlags)) || FAILED(Y->EnableDone(kArmDone)))
    return E_FAIL;
  if (FAILED(WaitDone(X)) || FAILED(WaitDone(Y))) return E_FAIL;
  if (bmc::trace::Enabled()) {
    char line[80];
    std::snprintf(line, sizeof line, "CTolXYTable::DoMove(%d, %d) - exit\n", static_cast<int>(x), static_cast<int>(y));
    bmc::trace::Write(__FILE__, __LINE__, line);
  }
  return S_OK;
}

HRESULT CTolXYTable::MoveTo(LONG X, LONG Y) {
  return BMC_MEMBER({
    KeepAlive alive(Self());
    Axes axes;
    if (!TakeAxes(&axes)) return E_FAIL;
    return DoMove(axes, X, Y);
  });
}

// ---------------------------------------------------------------- lines

HRESULT CTolXYTable::BresenhamLine(const Axes& axes, LineRoutine routine, LONG x0, LONG y0, int64_t dx, int64_t dy) {
  // Each octant routine carries its own name in the trace; the staircase is
  // one algorithm for all eight.
  const bmc::trace::Site site = BMC_MEMBER_SITE("CTolXYTable", bmc::xy::LineRoutineName(routine));
  bmc::trace::Entry(site);
  HRESULT hr = S_OK;
  bmc::xy::BresenhamLine(routine, Point{x0, y0}, dx, dy, xStep_, yStep_, [&](const Point& p) {
    hr = DoMove(axes, p.x, p.y);
    return SUCCEEDED(hr);
  });
  if (FAILED(hr)) return hr;
  bmc::trace::Exit(site);
  return S_OK;
}

HRESULT CTolXYTable::LineTo(LONG X, LONG Y) {
  return BMC_MEMBER({
    KeepAlive alive(Self());
    Axes axes;
    if (!TakeAxes(&axes)) return E_FAIL;
    // The line starts where the axes stand, not at the last commanded point;
    // without both positions there is no start, and nothing moves.
    LONG x0 = 0, y0 = 0;
    if (FAILED(axes.x->get_EncoderPosition(&x0)) || FAILED(axes.y->get_EncoderPosition(&y0))) return E_FAIL;
    // Distances over the whole 32-bit range need 33 bits.
    const int64_t dx = int64_t{X} - x0, dy = int64_t{Y} - y0;
    const LineRoutine routine = bmc::xy::ChooseLineRoutine(dx, dy);
    if (routine == LineRoutine::None) return DoMove(axes, X, Y);
    // A zero major step would never reach the end point.
    if ((bmc::xy::IsXMajor(routine) ? xStep_ : yStep_) == 0) return FailWith(bmc::kErrorParameter);
    // An axis must not be sent to the far end of its travel, nor a point
    // moved short of it: a staircase that cannot fit is refused before the
    // first move.
    if (!bmc::xy::LineFits(routine, Point{x0, y0}, dx, dy, xStep_, yStep_)) return FailWith(bmc::kErrorParameter);
    return BresenhamLine(axes, routine, x0, y0, dx, dy);
  });
}

// ------------------------------------------------------ ellipses and arcs

HRESULT CTolXYTable::TracePath(LONG LeftRect, LONG TopRect, LONG RightRect, LONG BottomRect, const ArcArguments* arc) {
  KeepAlive alive(Self());
  Axes axes;
  if (!TakeAxes(&axes)) return E_FAIL;
  // Y grows upward: the top lies above the bottom. Differences over the whole
  // 32-bit range need 33 bits; their halves fit again.
  const int64_t rx = (int64_t{RightRect} - LeftRect) / 2;
  const int64_t ry = (int64_t{TopRect} - BottomRect) / 2;
  if (rx <= 0 || ry <= 0) {
    // No path, and no description: the host must not read an earlier
    // failure's text as this one's.
    bmc::ClearError();
    return E_FAIL;
  }
  // A zero step would never leave the first region of the ellipse.
  if (xStep_ == 0 || yStep_ == 0) return FailWith(bmc::kErrorParameter);
  // The path lies around (rx, ry); one that leaves the axes' 32-bit range is
  // refused before anything moves. An arc is refused with its ellipse.
  const auto a = static_cast<int32_t>(rx), b = static_cast<int32_t>(ry);
  if (!bmc::xy::EllipseFits(a, b, xStep_, yStep_, rx, ry)) return FailWith(bmc::kErrorParameter);

  std::vector<Point> path;
  try {
    path = bmc::xy::GenEllipsePoints(a, b, xStep_, yStep_);
  } catch (const std::bad_alloc&) {
    return FailWith(bmc::kNoEnoughMemory);
  }

  bmc::xy::ArcSpan span{0, path.size()};
  if (arc) {
    // The arc's X coordinates are measured like the rectangle's: relative to
    // the centre they lie rx to the right of LeftRect.
    const int64_t centre = int64_t{LeftRect} + rx;
    span = bmc::xy::SelectArc(path, arc->startX - centre, arc->sgnStartY >= 0, arc->endX - centre, arc->sgnEndY >= 0);
  }
  // Only the size of the rectangle counts: the path lies in the one from
  // (0, 0) to (2 rx, 2 ry).
  auto onTable = [&](size_t k, LONG* x, LONG* y) {
    const Point& p = path[(span.first + k) % path.size()];
    *x = static_cast<LONG>(rx + p.x);
    *y = static_cast<LONG>(ry + p.y);
  };
  LONG x = 0, y = 0;
  onTable(0, &x, &y);
  if (FAILED(Self()->MoveTo(x, y))) return E_FAIL;
  for (size_t k = 1; k < span.count; ++k) {
    onTable(k, &x, &y);
    if (FAILED(DoMove(axes, x, y))) return E_FAIL;
  }
  return S_OK;
}

HRESULT CTolXYTable::Ellipse(LONG LeftRect, LONG TopRect, LONG RightRect, LONG BottomRect) {
  return BMC_MEMBER({ return TracePath(LeftRect, TopRect, RightRect, BottomRect, nullptr); });
}

HRESULT CTolXYTable::EllipseArc(LONG LeftRect, LONG TopRect, LONG RightRect, LONG BottomRect, LONG StartX,
                                LONG SgnStartY, LONG EndX, LONG SgnEndY) {
  return BMC_MEMBER({
    const ArcArguments arc{StartX, SgnStartY, EndX, SgnEndY};
    return TracePath(LeftRect, TopRect, RightRect, BottomRect, &arc);
  });
}

// ---------------------------------------------------------------- homing

HRESULT CTolXYTable::RunHome(const Axes& axes, LONG XDirection, LONG XDistance, LONG YDirection, LONG YDistance) {
  TolAxis* X = axes.x.get();
  TolAxis* Y = axes.y.get();
  // Each direction goes to both phases as given. The axis reads it two ways
  // (only 1 is positive for SeekLimit, anything above 0 for SeekIndex), so
  // direction 2 seeks the negative limit and then the index the other way:
  // homing off a limit switch, which callers rely on.
  // Limit phase, both axes at once.
  if (FAILED(X->SeekLimit(XDirection, XDistance)) || FAILED(X->EnableDone(kArmDone)) ||
      FAILED(Y->SeekLimit(YDirection, YDistance)) || FAILED(Y->EnableDone(kArmDone)) || FAILED(WaitDone(X)) ||
      FAILED(WaitDone(Y)))
    return E_FAIL;
  // Without both saved values there is nothing to restore: stop before the
  // index phase changes them.
  int32_t rawX = 0, rawY = 0;
  if (!ReadRawVelocity(X, &rawX) || !ReadRawVelocity(Y, &rawY)) return Fail(kErrorMaxVelocityGet);
  const FLOAT savedX = VelocityCarrying(rawX), savedY = VelocityCarrying(rawY);

  // Index phase at the seek velocity. Done was armed before the limit phase
  // and reports the end of this one as well.
  const bool indexed = SUCCEEDED(X->put_MaxVelocity(kIndexSeekVelocity)) &&
                       SUCCEEDED(Y->put_MaxVelocity(kIndexSeekVelocity)) &&
                       SUCCEEDED(X->SeekIndex(XDirection, static_cast<ULONG>(XDistance))) &&
                       SUCCEEDED(Y->SeekIndex(YDirection, static_cast<ULONG>(YDistance))) && SUCCEEDED(WaitDone(X)) &&
                       SUCCEEDED(WaitDone(Y));

  // Both saved velocities go back whatever happened, each tried even when
  // the other fails; the first failure's description is the one kept.
  bool restored = true;
  if (indexed) {
    if (FAILED(X->put_MaxVelocity(savedX))) {
      restored = false;
      KeptError kept;
      Y->put_MaxVelocity(savedY);
    } else if (FAILED(Y->put_MaxVelocity(savedY))) {
      restored = false;
    }
  } else {
    KeptError kept;
    X->put_MaxVelocity(savedX);
    Y->put_MaxVelocity(savedY);
  }
  return indexed && restored ? S_OK : E_FAIL;
}

HRESULT CTolXYTable::Home(LONG XDirection, LONG XDistance, LONG YDirection, LONG YDistance) {
  return BMC_MEMBER({
    KeepAlive alive(Self());
    Axes axes;
    if (!TakeAxes(&axes)) return E_FAIL;
    try {
      return RunHome(axes, XDirection, XDistance, YDirection, YDistance);
    } catch (...) {
      return FailWith(bmc::kHomeBroken);
    }
  });
}

// -------------------------------------------------------------- lifecycle

void CTolXYTable::FinalRelease() {
  BMC_ENTRY("CTolXYTable::FinalRelease()");
  // X first, then Y.
  x_ = bmc::Ref<TolAxis>();
  y_ = bmc::Ref<TolAxis>();
  BMC_EXIT("CTolXYTable::FinalRelease()");
}
