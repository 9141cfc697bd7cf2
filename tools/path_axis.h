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
#include <utility>
#include <vector>

namespace brenikctl {

// E_ABORT, which the POSIX runtime does not name.
constexpr HRESULT kAborted = static_cast<HRESULT>(0x80004004);

class PathAxis final : public TolAxis {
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

  HRESULT STDMETHODCALLTYPE QueryInterface(REFIID iid, void** out) override {
    if (!out) return E_POINTER;
    if (iid == IID_IUnknown || iid == IID_IDispatch || iid == TolAxis::Iid()) {
      *out = static_cast<TolAxis*>(this);
      AddRef();
      return S_OK;
    }
    *out = nullptr;
    return E_NOINTERFACE;
  }
  ULONG STDMETHODCALLTYPE AddRef() override { return ++refs_; }
  ULONG STDMETHODCALLTYPE Release() override {
    const ULONG left = --refs_;
    if (left == 0) delete this;
    return left;
  }
  HRESULT STDMETHODCALLTYPE GetTypeInfoCount(UINT* n) override { return n ? (*n = 0, S_OK) : E_POINTER; }
  HRESULT STDMETHODCALLTYPE GetTypeInfo(UINT, LCID, ITypeInfo**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetIDsOfNames(REFIID, LPOLESTR*, UINT, LCID, DISPID*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE Invoke(DISPID, REFIID, LCID, WORD, DISPPARAMS*, VARIANT*, EXCEPINFO*, UINT*) override {
    return E_NOTIMPL;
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

  HRESULT STDMETHODCALLTYPE get_Address(ULONG* v) override { return Call(Value(v, 0), &TolAxis::get_Address, v); }
  HRESULT STDMETHODCALLTYPE put_Address(ULONG a) override { return Call(S_OK, &TolAxis::put_Address, a); }
  HRESULT STDMETHODCALLTYPE get_AxisNumber(ULONG* v) override { return Call(Value(v, 0), &TolAxis::get_AxisNumber, v); }
  HRESULT STDMETHODCALLTYPE put_AxisNumber(ULONG a) override { return Call(S_OK, &TolAxis::put_AxisNumber, a); }
  HRESULT STDMETHODCALLTYPE get_Enable(ULONG* v) override { return Call(Value(v, 1), &TolAxis::get_Enable, v); }
  HRESULT STDMETHODCALLTYPE put_Enable(ULONG a) override { return Call(S_OK, &TolAxis::put_Enable, a); }
  HRESULT STDMETHODCALLTYPE get_Parameter(LONG n, LONG* v) override {
    return Call(Value(v, 0), &TolAxis::get_Parameter, n, v);
  }
  HRESULT STDMETHODCALLTYPE put_Parameter(LONG n, LONG a) override { return Call(S_OK, &TolAxis::put_Parameter, n, a); }
  HRESULT STDMETHODCALLTYPE get_MaxVelocity(FLOAT* v) override {
    return Call(Value(v, 0.0f), &TolAxis::get_MaxVelocity, v);
  }
  HRESULT STDMETHODCALLTYPE put_MaxVelocity(FLOAT a) override { return Call(S_OK, &TolAxis::put_MaxVelocity, a); }
  HRESULT STDMETHODCALLTYPE get_MaxAcceleration(FLOAT* v) override {
    return Call(Value(v, 0.0f), &TolAxis::get_MaxAcceleration, v);
  }
  HRESULT STDMETHODCALLTYPE put_MaxAcceleration(FLOAT a) override {
    return Call(S_OK, &TolAxis::put_MaxAcceleration, a);
  }
  HRESULT STDMETHODCALLTYPE get_MaxJerk(FLOAT* v) override { return Call(Value(v, 0.0f), &TolAxis::get_MaxJerk, v); }
  HRESULT STDMETHODCALLTYPE put_MaxJerk(FLOAT a) override { return Call(S_OK, &TolAxis::put_MaxJerk, a); }
  HRESULT STDMETHODCALLTYPE get_Brake(ULONG p, ULONG on, ULONG off, ULONG* v) override {
    return Call(Value(v, 0), &TolAxis::get_Brake, p, on, off, v);
  }
  HRESULT STDMETHODCALLTYPE put_Brake(ULONG p, ULONG on, ULONG off, ULONG a) override {
    return Call(S_OK, &TolAxis::put_Brake, p, on, off, a);
  }
  HRESULT STDMETHODCALLTYPE NegativeLimitEnable(LONG e, ULONG i, LONG s) override {
    return Call(S_OK, &TolAxis::NegativeLimitEnable, e, i, s);
  }
  HRESULT STDMETHODCALLTYPE PositiveLimitEnable(LONG e, ULONG i, LONG s) override {
    return Call(S_OK, &TolAxis::PositiveLimitEnable, e, i, s);
  }
  HRESULT STDMETHODCALLTYPE ResetEncoderPosition() override {
    if (!real_) position_ = 0;
    return Call(S_OK, &TolAxis::ResetEncoderPosition);
  }
  HRESULT STDMETHODCALLTYPE get_Halls(ULONG* v) override { return Call(Value(v, 0), &TolAxis::get_Halls, v); }
  HRESULT STDMETHODCALLTYPE ClearMotionFlag() override { return Call(S_OK, &TolAxis::ClearMotionFlag); }
  HRESULT STDMETHODCALLTYPE MoveRelative(LONG d, LONG mode) override {
    return Call(S_OK, &TolAxis::MoveRelative, d, mode);
  }
  HRESULT STDMETHODCALLTYPE EnableNearlyDone(LONG e) override { return Call(S_OK, &TolAxis::EnableNearlyDone, e); }
  HRESULT STDMETHODCALLTYPE EnableDone(LONG e) override { return Call(S_OK, &TolAxis::EnableDone, e); }
  HRESULT STDMETHODCALLTYPE get_isNegativeLimit(LONG* v) override {
    return Call(Value(v, 0), &TolAxis::get_isNegativeLimit, v);
  }
  HRESULT STDMETHODCALLTYPE get_isPositiveLimit(LONG* v) override {
    return Call(Value(v, 0), &TolAxis::get_isPositiveLimit, v);
  }
  HRESULT STDMETHODCALLTYPE get_isIndexPulse(LONG* v) override {
    return Call(Value(v, 0), &TolAxis::get_isIndexPulse, v);
  }
  HRESULT STDMETHODCALLTYPE Go(ULONG c) override { return Call(S_OK, &TolAxis::Go, c); }
  HRESULT STDMETHODCALLTYPE Stop() override { return Call(S_OK, &TolAxis::Stop); }
  HRESULT STDMETHODCALLTYPE SeekLimit(LONG d, LONG n) override { return Call(S_OK, &TolAxis::SeekLimit, d, n); }
  HRESULT STDMETHODCALLTYPE SeekIndex(LONG d, ULONG n) override { return Call(S_OK, &TolAxis::SeekIndex, d, n); }
  HRESULT STDMETHODCALLTYPE Jog(LONG v) override { return Call(S_OK, &TolAxis::Jog, v); }
  HRESULT STDMETHODCALLTYPE get_ErrorDescription(LONG* a, LONG* s) override {
    return Call(Value(a, 0) | Value(s, 0), &TolAxis::get_ErrorDescription, a, s);
  }
  HRESULT STDMETHODCALLTYPE ClearMotionFlags() override { return Call(S_OK, &TolAxis::ClearMotionFlags); }
  HRESULT STDMETHODCALLTYPE put_System(IUnknown* s) override { return Call(S_OK, &TolAxis::put_System, s); }
  HRESULT STDMETHODCALLTYPE put_VelocitySetpoint(LONG v) override {
    return Call(S_OK, &TolAxis::put_VelocitySetpoint, v);
  }
  HRESULT STDMETHODCALLTYPE put_currentSetpoint(LONG v) override {
    return Call(S_OK, &TolAxis::put_currentSetpoint, v);
  }
  HRESULT STDMETHODCALLTYPE get_VelocityData(LONG* a, LONG* s) override {
    return Call(Value(a, 0) | Value(s, 0), &TolAxis::get_VelocityData, a, s);
  }
  HRESULT STDMETHODCALLTYPE get_CurrentData(LONG* a, LONG* s) override {
    return Call(Value(a, 0) | Value(s, 0), &TolAxis::get_CurrentData, a, s);
  }

 private:
  PathAxis(TolAxis* real, Through through, const std::atomic<bool>* abort, LONG position)
      : real_(real), through_(std::move(through)), abort_(abort), position_(position) {
    if (real_) real_->AddRef();
  }
  ~PathAxis() {
    if (real_) real_->Release();
  }
  template <typename T, typename V>
  static HRESULT Value(T* out, V v) {
    return out ? (*out = static_cast<T>(v), S_OK) : E_POINTER;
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
  std::atomic<ULONG> refs_{1};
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
