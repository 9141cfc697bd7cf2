// A stand-in for the controller class, preloaded into brenikctl by
// the tools table (tests/tools): it registers itself for the controller's ProgID as the
// library loads, so that brenikctl's info and log commands can be checked
// end to end before (and besides) the real class. Its values are fixed and
// recognisable; it sends nothing.
#include <BrenikMotionCtrl.h>
#include <runtime/posix/overrides.h>

#include <map>
#include <utility>

namespace {

// The class is created with new, so no member of the interface may stay pure; that is why the
// unused ones are defined too. Settings live in the object, so each new one starts from zeros.
class StandIn final : public bmc::CountedVtable<TolvaController> {
 public:
  // What brenikctl info and log use.
  HRESULT STDMETHODCALLTYPE get_Address(ULONG* v) override { return *v = address_, S_OK; }
  // The comma operator stores first and then yields S_OK as the result. Any value is taken,
  // without a range check.
  HRESULT STDMETHODCALLTYPE put_Address(ULONG v) override { return address_ = v, S_OK; }
  HRESULT STDMETHODCALLTYPE get_SerialNumber(ULONG* v) override { return *v = 4711, S_OK; }
  HRESULT STDMETHODCALLTYPE get_SoftwareVersion(ULONG* v) override { return *v = 0x00020003, S_OK; }
  HRESULT STDMETHODCALLTYPE get_SoftwareDateTime(LONG* v) override { return *v = 0x20261222, S_OK; }
  // Bits 0 and 7 are set, the first and the eighth, in step with the two faults named in the
  // description text. Change both together.
  HRESULT STDMETHODCALLTYPE get_Error(LONG* v) override { return *v = 0x0081, S_OK; }
  // Text exists for exactly 0x0081. Any other value, even one of its bits alone such as 0x0001,
  // gives a null string with S_OK. The caller owns the returned string and frees it.
  HRESULT STDMETHODCALLTYPE get_ErrorDescription(ULONG err, BSTR* v) override {
    *v = err == 0x0081 ? bmc::AllocBstr("stand-in fault 1\nstand-in fault 8\n") : nullptr;
    return S_OK;
  }
  HRESULT STDMETHODCALLTYPE get_DataLogTime(LONG* v) override { return *v = logTime_, S_OK; }
  HRESULT STDMETHODCALLTYPE put_DataLogTime(LONG v) override { return logTime_ = v, S_OK; }
  HRESULT STDMETHODCALLTYPE get_DataLogAutoTrigger(ULONG* v) override { return *v = autoTrigger_, S_OK; }
  HRESULT STDMETHODCALLTYPE put_DataLogAutoTrigger(ULONG v) override { return autoTrigger_ = v, S_OK; }
  // Reading a channel that was never set inserts it in the map with signal 0, so it succeeds with
  // 0. The second index is ignored here and in the setter.
  HRESULT STDMETHODCALLTYPE get_DataLogChannel(ULONG ch, ULONG, LONG* signal) override {
    return *signal = signals_[ch], S_OK;
  }
  HRESULT STDMETHODCALLTYPE put_DataLogChannel(ULONG ch, ULONG, LONG signal) override {
    return signals_[ch] = signal, S_OK;
  }
  // Nothing sets the flag back, so the log stays filled for the life of the object. The automatic
  // trigger setting has no effect on it.
  HRESULT STDMETHODCALLTYPE TriggerDataLog() override { return triggered_ = true, S_OK; }
  // A ramp per channel once triggered, zeros before.
  HRESULT STDMETHODCALLTYPE get_DataLog(LONG ch, ULONG i, LONG* v) override {
    // Channels 0 to 2 and samples 0 to 1000 inclusive, 1001 in all, can be read. The index is
    // unsigned and needs no lower check. Outside the range the out-value is left unwritten.
    if (ch < 0 || ch > 2 || i > 1000) return E_FAIL;
    // Each channel has its own slope, so mixed-up channels show: sample 5 gives -5, 0 and 5 on
    // channels 0, 1 and 2. All start at -10, which puts negative values in the output too.
    return *v = triggered_ ? static_cast<LONG>(i) * (ch + 1) - 10 : 0, S_OK;
  }
  // The system is accepted but neither kept nor counted, so the getter below answers null with
  // success.
  HRESULT STDMETHODCALLTYPE put_System(IUnknown*) override { return S_OK; }
  HRESULT STDMETHODCALLTYPE get_System(IUnknown** v) override { return *v = nullptr, S_OK; }

  // Not used by brenikctl.
  HRESULT STDMETHODCALLTYPE Reset() override { return E_NOTIMPL; }
  // The members from here on fail without touching their out-values.
  HRESULT STDMETHODCALLTYPE get_DigitalOutput(LONG, LONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_DigitalOutput(LONG, LONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_DigitalInput(ULONG, LONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_DifferentialInput(ULONG, LONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_AnalogInput(ULONG, FLOAT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_OperationMode(LONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_OperationMode(LONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_ControlMode(USHORT*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_ControlMode(USHORT) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE GetDataLogInfo(LONG, LONG, LONG*, ULONG*, ULONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE SaveParameters() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_Axis(LONG, TolAxis**) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE parameterRecovery() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE ClearErrors() override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE get_DiffOutput(LONG, LONG, LONG, LONG, LONG*) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_DiffOutput(LONG, LONG, LONG, LONG, LONG) override { return E_NOTIMPL; }
  HRESULT STDMETHODCALLTYPE put_Echo(LONG, LONG) override { return E_NOTIMPL; }

 private:
  ULONG address_ = 0;
  LONG logTime_ = 0;
  ULONG autoTrigger_ = 0;
  std::map<ULONG, LONG> signals_;
  bool triggered_ = false;
};

// The value is never read; the variable exists so that its initializer runs the registration while
// the library loads.
const bool registered = [] {
  bmc::posix::RegisterClassOverride("BrenikMotionCtrl.TolvaController.1", bmc::guids::CLSID_CTolvaController,
                                    [](REFIID iid, void** out) {
                                      // The new object holds one reference for its creator.
                                      // QueryInterface adds the caller's own on success, and the
                                      // Release then drops the first. If the interface is refused,
                                      // that Release is the last one and frees the object, while
                                      // the failure code is still returned.
                                      StandIn* made = new StandIn;
                                      const HRESULT hr = made->QueryInterface(iid, out);
                                      made->Release();
                                      return hr;
                                    });
  return true;
}();

}  // namespace
