// One controller on the bus: identity, digital, differential and analog I/O,
// modes, the parameter store, reset, the data log, the fault word and the
// axis objects. The controller keeps no device values; every member that
// concerns the device asks or tells it.
#pragma once

#include <array>
#include <cstdint>
#include <initializer_list>

#include "server/comobject.h"
#include "server/interfaces.h"
#include "server/mcnetclient.h"

// Gives an automation client one controller to work with, joining two bases: bmc::AutomationObject
// supplies the COM side for the TolvaController interface, and CTolNetClient the side that talks
// on the bus. Device traffic takes two steps, Ready for the checks and the registry, then Send for
// one list of command steps; Exchange runs both. The Read helpers hand 16-bit values back through
// pointers and report through an HRESULT. Between calls the object keeps its addressing, its axis
// objects and its link to the system, not device readings.
class CTolvaController
    : public bmc::AutomationObject<CTolvaController, TolvaController, &bmc::guids::CLSID_CTolvaController>,
      public CTolNetClient {
 public:
  static bmc::dispatch::MemberTable Members();

  HRESULT STDMETHODCALLTYPE get_Address(ULONG* pVal) override;
  HRESULT STDMETHODCALLTYPE put_Address(ULONG newVal) override;
  HRESULT STDMETHODCALLTYPE Reset() override;
  HRESULT STDMETHODCALLTYPE get_SerialNumber(ULONG* pVal) override;
  HRESULT STDMETHODCALLTYPE get_SoftwareVersion(ULONG* pVal) override;
  HRESULT STDMETHODCALLTYPE get_SoftwareDateTime(LONG* pVal) override;
  // OptoNumber is signed here but unsigned in get_DigitalInput. A client's -1 stays negative in
  // this call, yet arrives there as 4294967295, so a range check here has to cover both ends.
  HRESULT STDMETHODCALLTYPE get_DigitalOutput(LONG OptoNumber, LONG* pVal) override;
  HRESULT STDMETHODCALLTYPE put_DigitalOutput(LONG OptoNumber, LONG newVal) override;
  HRESULT STDMETHODCALLTYPE get_DigitalInput(ULONG OptoNumber, LONG* pVal) override;
  HRESULT STDMETHODCALLTYPE get_DifferentialInput(ULONG DiffInput, LONG* pVal) override;
  HRESULT STDMETHODCALLTYPE get_AnalogInput(ULONG Channel, FLOAT* pVal) override;
  HRESULT STDMETHODCALLTYPE get_OperationMode(LONG* pVal) override;
  HRESULT STDMETHODCALLTYPE put_OperationMode(LONG newVal) override;
  HRESULT STDMETHODCALLTYPE get_ControlMode(USHORT* pVal) override;
  HRESULT STDMETHODCALLTYPE put_ControlMode(USHORT newVal) override;
  HRESULT STDMETHODCALLTYPE get_DataLogTime(LONG* pVal) override;
  HRESULT STDMETHODCALLTYPE put_DataLogTime(LONG newVal) override;
  HRESULT STDMETHODCALLTYPE get_DataLogAutoTrigger(ULONG* pVal) override;
  HRESULT STDMETHODCALLTYPE put_DataLogAutoTrigger(ULONG newVal) override;
  HRESULT STDMETHODCALLTYPE GetDataLogInfo(LONG Signal, LONG AxisNumber, LONG* ipOutAxisNumber, ULONG* ipOutPointer,
                                           ULONG* ipOutLogmask) override;
  HRESULT STDMETHODCALLTYPE get_DataLogChannel(ULONG Channel, ULONG AxisNumber, LONG* Signal) override;
  HRESULT STDMETHODCALLTYPE put_DataLogChannel(ULONG Channel, ULONG AxisNumber, LONG newVal) override;
  HRESULT STDMETHODCALLTYPE TriggerDataLog() override;
  HRESULT STDMETHODCALLTYPE get_DataLog(LONG Channel, ULONG SampleIndex, LONG* pVal) override;
  HRESULT STDMETHODCALLTYPE SaveParameters() override;
  // By COM rule the caller owns a reference on the returned axis and releases it. That count is
  // separate from the one the slot in m_axes holds.
  HRESULT STDMETHODCALLTYPE get_Axis(LONG AxisNumber, TolAxis** pVal) override;
  HRESULT STDMETHODCALLTYPE parameterRecovery() override;
  HRESULT STDMETHODCALLTYPE ClearErrors() override;
  HRESULT STDMETHODCALLTYPE get_Error(LONG* pVal) override;
  HRESULT STDMETHODCALLTYPE get_ErrorDescription(ULONG err, BSTR* pVal) override;
  HRESULT STDMETHODCALLTYPE get_System(IUnknown** pVal) override;
  HRESULT STDMETHODCALLTYPE put_System(IUnknown* newVal) override;
  HRESULT STDMETHODCALLTYPE get_DiffOutput(LONG nDiffNumber, LONG nPeriodic, LONG nTon, LONG nToff,
                                           LONG* pVal) override;
  HRESULT STDMETHODCALLTYPE put_DiffOutput(LONG nDiffNumber, LONG nPeriodic, LONG nTon, LONG nToff,
                                           LONG newVal) override;
  // Both arguments go by value, pVal included despite its name, so the HRESULT is all that comes
  // back.
  HRESULT STDMETHODCALLTYPE put_Echo(LONG pVal, LONG newVal) override;

  // The slots in m_axes are raw pointers, which std::array does not release when it is destroyed;
  // their counts have to be given back here.
  void FinalRelease();

 private:
  // The constructor and destructor are private, so the base template needs friendship to reach
  // them. Other code cannot put a controller on the stack or delete one through this type.
  friend class bmc::AutomationObject<CTolvaController, TolvaController, &bmc::guids::CLSID_CTolvaController>;
  CTolvaController();
  ~CTolvaController() override;

  static constexpr uint16_t kUnusableAddress = 0xFFFF;
  // Valid indexes run from 0 to 254, and operator[] does not check them, so a client's signed axis
  // number needs checking before it selects a slot.
  static constexpr size_t kAxisSlots = 255;

  // Tests for the one marker value only; a new object, with node address 1, passes as usable.
  bool Unusable() const { return m_nodeAddress == kUnusableAddress; }
  // The checks every bus member makes first: NodeAddress, then the registry.
  HRESULT Ready(CPC** registry);
  // One list to NodeAddress; a failed list records failCode's description.
  HRESULT Send(CPC* registry, uint32_t failCode, std::initializer_list<CommandStep> steps);
  // Ready, then Send.
  HRESULT Exchange(uint32_t failCode, std::initializer_list<CommandStep> steps);
  HRESULT ReadParameter(uint16_t number, uint32_t failCode, uint16_t* value);
  HRESULT ReadRegister(uint16_t number, uint32_t failCode, uint16_t* value);
  HRESULT ReadOptos(uint32_t failCode, uint16_t* outputs, uint16_t* inputs);

  // Starts at 0 while m_nodeAddress starts at 1, so the two already differ on a new object and one
  // cannot stand in for the other.
  uint32_t m_address = 0;
  uint16_t m_nodeAddress = 1;
  std::array<TolAxis*, kAxisSlots> m_axes{};  // counted; filled once per number, emptied at final release
  bmc::SystemHolder m_system;
};
