// An axis for an XY table that the host watches: over a real axis it
// forwards every call and notes each target, so the commanded path is known
// exactly; once told to abort it fails every call, which ends a path at once
// (the table would otherwise wait for done for ever). Without a real axis it
// moves nothing and reports done at once, so that a table given two of them
// computes a path exactly as it will send it, before anything moves.
#pragma once

#include <BrenikMotionCtrl.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace brenikctl {

// E_ABORT, which the POSIX runtime does not name.
constexpr HRESULT kAborted = static_cast<HRESULT>(0x80004004);

class PathAxis final : public bmc::Forwarder<TolAxis, PathAxis, bmc::CountedVtable<TolAxis>> {
 public:
  // Runs one forwarded call (one exchange), for example through a queue of
  // the caller's own.
  using Through = std::function<HRESULT(const std::function<HRESULT()>&)>;

  // An axis that moves nothing, from position on.
  static PathAxis* Dry(LONG position) { return new PathAxis(nullptr, {}, nullptr, position); }
  // Over real, each call through `through`; every call fails with E_ABORT's
  // code once *abort is set.
  static PathAxis* Over(TolAxis* real, Through through, const std::atomic<bool>* abort, LONG position) {
    return new PathAxis(real, std::move(through), abort, position);
  }

  // The targets of every MoveAbsolute so far.
  std::vector<LONG> Targets() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return targets_;
  }

  HRESULT STDMETHODCALLTYPE MoveAbsolute(LONG d, LONG mode) override {
    {
      std::lock_guard<std::mutex> lock(mutex_);
      targets_.push_back(d);
      position_ = d;
    }
    return Call(S_OK, &TolAxis::MoveAbsolute, d, mode);
  }
  HRESULT STDMETHODCALLTYPE get_EncoderPosition(LONG* v) override {
    return real_ ? Call(S_OK, &TolAxis::get_EncoderPosition, v) : Value(v, position_);
  }
  HRESULT STDMETHODCALLTYPE get_PositionSetpoint(LONG* v) override {
    return real_ ? Call(S_OK, &TolAxis::get_PositionSetpoint, v) : Value(v, position_);
  }
  HRESULT STDMETHODCALLTYPE get_Done(LONG* v) override {
    return real_ ? Call(S_OK, &TolAxis::get_Done, v) : Value(v, 1);
  }
  HRESULT STDMETHODCALLTYPE get_NearlyDone(LONG* v) override {
    return real_ ? Call(S_OK, &TolAxis::get_NearlyDone, v) : Value(v, 1);
  }

  HRESULT STDMETHODCALLTYPE get_Enable(ULONG* v) override { return Call(Value(v, 1), &TolAxis::get_Enable, v); }
  HRESULT STDMETHODCALLTYPE ResetEncoderPosition() override {
    if (!real_) position_ = 0;
    return Call(S_OK, &TolAxis::ResetEncoderPosition);
  }

 private:
  PathAxis(TolAxis* real, Through through, const std::atomic<bool>* abort, LONG position)
      : real_(real), through_(std::move(through)), abort_(abort), position_(position) {
    if (real_) real_->AddRef();
  }
  ~PathAxis() override {
    if (real_) real_->Release();
  }
  friend class bmc::Forwarder<TolAxis, PathAxis, bmc::CountedVtable<TolAxis>>;

  template <typename T, typename V>
  static HRESULT Value(T* out, V v) {
    return out ? (*out = static_cast<T>(v), S_OK) : E_POINTER;
  }
  // An out-value starts at zero, also when the call goes on to a real axis,
  // so that a call that fails or is aborted hands back no stale value.
  template <typename A>
  static HRESULT Zeroed(A arg) {
    if constexpr (std::is_pointer_v<A> && std::is_arithmetic_v<std::remove_pointer_t<A>>) return Value(arg, 0);
    return S_OK;
  }
  // Every member not written out above: without a real axis it succeeds,
  // with its out-values zero.
  template <typename... P, typename... A>
  HRESULT Forward(HRESULT (STDMETHODCALLTYPE TolAxis::*member)(P...), A... args) {
    return Call((S_OK | ... | Zeroed(args)), member, args...);
  }
  // dry: the result without a real axis, already written.
  template <typename... P, typename... A>
  HRESULT Call(HRESULT dry, HRESULT (STDMETHODCALLTYPE TolAxis::*member)(P...), A... args) {
    if (!real_) return dry;
    if (abort_->load()) return kAborted;
    return through_([&] { return abort_->load() ? kAborted : (real_->*member)(args...); });
  }

  TolAxis* real_;
  Through through_;
  const std::atomic<bool>* abort_;
  mutable std::mutex mutex_;
  LONG position_;
  std::vector<LONG> targets_;
};

// The points of two axes' targets, taken pairwise.
inline std::vector<std::pair<int32_t, int32_t>> PairedTargets(const PathAxis& x, const PathAxis& y) {
  const std::vector<LONG> xs = x.Targets(), ys = y.Targets();
  std::vector<std::pair<int32_t, int32_t>> points;
  for (size_t i = 0; i < xs.size() && i < ys.size(); ++i) points.emplace_back(xs[i], ys[i]);
  return points;
}

// One shape on a table; a holds its arguments: X Y for a line, the
// rectangle for an ellipse, the rectangle and the two ends for an arc.
inline HRESULT DrawShape(TolXYTable* table, const std::string& shape, const std::vector<int32_t>& a) {
  if (shape == "line") return table->LineTo(a[0], a[1]);
  if (shape == "ellipse") return table->Ellipse(a[0], a[1], a[2], a[3]);
  return table->EllipseArc(a[0], a[1], a[2], a[3], a[4], a[5], a[6], a[7]);
}

}  // namespace brenikctl
