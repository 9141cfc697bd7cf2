// One axis of a controller on the bus: enable, brake, limit switches, moves,
// seeks, motion limits, raw parameters and readings. The axis keeps only its
// identity; every member that concerns the drive asks or tells the drive.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "server/comobject.h"
#include "server/interfaces.h"
#include "server/mcnetclient.h"

class CTolAxis : public bmc::AutomationObject<CTolAxis, TolAxis, &bmc::guids::CLSID_CTolAxis>, public CTolNetClient {
 public:
  static bmc::dispatch::MemberTable Members();

  HRESULT STDMETHODCALLTYPE get_Address(ULONG* pVal) override;
  HRESULT STDMETHODCALLTYPE put_Address(ULONG newVal) override;
  HRESULT STDMETHODCALLTYPE get_AxisNumber(ULONG* pVal) override;
  HRESULT STDMETHODCALLTYPE put_AxisNumber(ULONG newVal) override;
  HRESULT STDMETHODCALLTYPE get_Enable(ULONG* pVal) override;
  HRESULT STDMETHODCALLTYPE put_Enable(ULONG newVal) override;
  HRESULT STDMETHODCALLTYPE get_Parameter(LONG ParamNum, LONG* pVal) override;
  HRESULT STDMETHODCALLTYPE put_Parameter(LONG ParamNum, LONG newVal) override;
  HRESULT STDMETHODCALLTYPE get_MaxVelocity(FLOAT* pVal) override;
  HRESULT STDMETHODCALLTYPE put_MaxVelocity(FLOAT newVal) override;
  HRESULT STDMETHODCALLTYPE get_MaxAcceleration(FLOAT* pVal) override;
  HRESULT STDMETHODCALLTYPE put_MaxAcceleration(FLOAT newVal) override;
  HRESULT STDMETHODCALLTYPE get_MaxJerk(FLOAT* pVal) override;
  HRESULT STDMETHODCALLTYPE put_MaxJerk(FLOAT newVal) override;
  HRESULT STDMETHODCALLTYPE get_Brake(ULONG Periodic, ULONG Ton, ULONG Toff, ULONG* pVal) override;
  HRESULT STDMETHODCALLTYPE put_Brake(ULONG Periodic, ULONG Ton, ULONG Toff, ULONG newVal) override;
  HRESULT STDMETHODCALLTYPE NegativeLimitEnable(LONG Enable, ULONG LimitInput, LONG LimitSense) override;
  HRESULT STDMETHODCALLTYPE PositiveLimitEnable(LONG Enable, ULONG LimitInput, LONG LimitSense) override;
  HRESULT STDMETHODCALLTYPE get_PositionSetpoint(LONG* pVal) override;
  HRESULT STDMETHODCALLTYPE ResetEncoderPosition() override;
  HRESULT STDMETHODCALLTYPE get_EncoderPosition(LONG* pVal) override;
  HRESULT STDMETHODCALLTYPE get_Halls(ULONG* pVal) override;
  HRESULT STDMETHODCALLTYPE ClearMotionFlag() override;
  HRESULT STDMETHODCALLTYPE MoveRelative(LONG Distance, LONG MoveMode) override;
  HRESULT STDMETHODCALLTYPE MoveAbsolute(LONG Destination, LONG MoveMode) override;
  HRESULT STDMETHODCALLTYPE EnableNearlyDone(LONG Enable) override;
  HRESULT STDMETHODCALLTYPE get_NearlyDone(LONG* pVal) override;
  HRESULT STDMETHODCALLTYPE EnableDone(LONG Enable) override;
  HRESULT STDMETHODCALLTYPE get_Done(LONG* pVal) override;
  HRESULT STDMETHODCALLTYPE get_isNegativeLimit(LONG* pVal) override;
  HRESULT STDMETHODCALLTYPE get_isPositiveLimit(LONG* pVal) override;
  HRESULT STDMETHODCALLTYPE get_isIndexPulse(LONG* pVal) override;
  HRESULT STDMETHODCALLTYPE Go(ULONG ClearMotionFlags) override;
  HRESULT STDMETHODCALLTYPE Stop() override;
  HRESULT STDMETHODCALLTYPE SeekLimit(LONG Direction, LONG Distance) override;
  HRESULT STDMETHODCALLTYPE SeekIndex(LONG Direction, ULONG Distance) override;
  HRESULT STDMETHODCALLTYPE Jog(LONG Velocity) override;
  HRESULT STDMETHODCALLTYPE get_ErrorDescription(LONG* act, LONG* set) override;
  HRESULT STDMETHODCALLTYPE ClearMotionFlags() override;
  HRESULT STDMETHODCALLTYPE put_System(IUnknown* newVal) override;
  HRESULT STDMETHODCALLTYPE put_VelocitySetpoint(LONG newVal) override;
  HRESULT STDMETHODCALLTYPE put_currentSetpoint(LONG newVal) override;
  HRESULT STDMETHODCALLTYPE get_VelocityData(LONG* actVelocity, LONG* setVelocity) override;
  HRESULT STDMETHODCALLTYPE get_CurrentData(LONG* actCurrent, LONG* setCurrent) override;

  void FinalRelease();

 private:
  friend class bmc::AutomationObject<CTolAxis, TolAxis, &bmc::guids::CLSID_CTolAxis>;
  CTolAxis();
  ~CTolAxis() override;

  // The members built from other members go through the axis's own
  // interface, so each inner call makes its own checks and reports.
  TolAxis* Self() { return static_cast<TolAxis*>(this); }

  bool Unusable() const { return m_address == kUnusableAddress; }
  // Address and registry checks, then the list; on any failure the
  // description of failCode (or of the check) is recorded and E_FAIL returned.
  HRESULT Exchange(uint32_t failCode, std::initializer_list<CommandStep> steps);
  // The three-word status reply of command 100 with CmdParameter1 0.
  HRESULT ReadStatus(uint32_t failCode, uint16_t* motion, uint16_t* inputs);
  HRESULT ReadStatusFlag(uint32_t failCode, bool inputWord, uint16_t bit, LONG* pVal);
  HRESULT ReadLimit(LONG high, float factor, uint32_t failCode, FLOAT* pVal);
  HRESULT WriteLimit(uint16_t cmd, float factor, uint32_t failCode, FLOAT value);
  HRESULT WriteLimitSwitch(LONG Enable, ULONG LimitInput, LONG LimitSense, LONG inUse, uint32_t failCode);

  static constexpr uint16_t kUnusableAddress = 0xFFFF;

  uint16_t m_address = 0;
  uint8_t m_axisNumber = 0;
  bmc::SystemHolder m_system;  // the key for the registry
};
