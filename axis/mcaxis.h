// One axis of a controller on the bus: enable, brake, limit switches, moves,
// seeks, motion limits, raw parameters and readings. The axis keeps only its
// identity; every member that concerns the drive asks or tells the drive.
#pragma once

#include <cstdint>
#include <initializer_list>

#include "server/comobject.h"
#include "server/idl_tables.h"
#include "server/interfaces.h"
#include "server/mcnetclient.h"

class CTolAxis : public bmc::AutomationObject<CTolAxis, TolAxis, &bmc::guids::CLSID_CTolAxis>, public CTolNetClient {
 public:
  static bmc::dispatch::MemberTable Members();

  // Every member of the interface, declared as its IDL line has it.
  BMC_IDL_OVERRIDES_TolAxis

  void FinalRelease();

 private:
  friend class bmc::AutomationObject<CTolAxis, TolAxis, &bmc::guids::CLSID_CTolAxis>;
  CTolAxis();
  ~CTolAxis() override;

  // The members built from other members go through the axis's own
  // interface, so each inner call makes its own checks and reports.
  TolAxis* Self() { return static_cast<TolAxis*>(this); }

  bool Unusable() const { return address_ == kUnusableAddress; }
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

  uint16_t address_ = 0;
  uint8_t axisNumber_ = 0;
  bmc::SystemHolder system_;  // the key for the registry
};
