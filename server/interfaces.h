// The five dual automation interfaces as C++ sees them. The slot order is the
// type library's (server/BrenikMotionCtrl.idl); a conformance test compares
// the two slot by slot. Written once for both platforms.
#pragma once

#include "runtime/com.h"

namespace bmc::guids {
// Fixed once; never change them.
inline constexpr GUID LIBID_BrenikMotionCtrl = {
    0x8A5E6553, 0x8F29, 0x4F55, {0xBD, 0xB9, 0x54, 0x1F, 0x1B, 0x42, 0xBA, 0xA6}};
// Being inline, each constant is one object shared by the sources that include this header, so the
// pointers to interface ids that Reference() hands out stay valid while the program runs.
// QueryInterface is asked for an IID; a CLSID names the class that implements the interface.
inline constexpr IID IID_TolNetInterface = {
    0xE8ABFBC8, 0x2FAC, 0x4A4C, {0x96, 0x92, 0x78, 0x27, 0xB1, 0xBA, 0x25, 0xBC}};
inline constexpr CLSID CLSID_CTolNetInterface = {
    0x36CF7A48, 0xB427, 0x4318, {0xAC, 0x34, 0x60, 0xD8, 0x54, 0x23, 0x3C, 0xB7}};
inline constexpr IID IID_TolAxis = {0x34A70996, 0x949C, 0x481F, {0xA9, 0xF7, 0x1F, 0x8D, 0x27, 0x1F, 0xDF, 0xCD}};
inline constexpr CLSID CLSID_CTolAxis = {0x520CB47A, 0x4E4B, 0x4C06, {0xB6, 0x44, 0x0E, 0x58, 0x4E, 0x86, 0x35, 0x86}};
inline constexpr IID IID_TolXYTable = {0x026472FA, 0x85E4, 0x49FB, {0xB2, 0x80, 0xD7, 0xD2, 0x0C, 0x89, 0xF1, 0x59}};
inline constexpr CLSID CLSID_CTolXYTable = {
    0xAFCC9A82, 0x1C7C, 0x4AD9, {0x9C, 0x39, 0x14, 0x42, 0x3A, 0x90, 0x68, 0x4B}};
inline constexpr IID IID_TolvaController = {
    0x32C2C217, 0x27E4, 0x4437, {0x8E, 0x9C, 0x42, 0xF5, 0xB8, 0x61, 0xA6, 0xB4}};
inline constexpr CLSID CLSID_CTolvaController = {
    0xE7E4C298, 0x818D, 0x49D9, {0x89, 0xAA, 0x83, 0xD6, 0x94, 0x19, 0x16, 0x9F}};
inline constexpr IID IID_TolvaControlSystem = {
    0xEADD7553, 0xFB2C, 0x44A6, {0x90, 0x1C, 0x08, 0xAA, 0x31, 0x42, 0xF9, 0x0F}};
inline constexpr CLSID CLSID_CTolvaControlSystem = {
    0x5D1D4FBA, 0x50F5, 0x4D11, {0x89, 0xEA, 0x80, 0x4C, 0x6E, 0x86, 0xB6, 0x8A}};
}  // namespace bmc::guids

// IDispatch fills the first seven slots, so get_NetworkType is slot 7, at byte 56 with 8-byte
// pointers. Inserting, moving or removing a virtual, even adding a virtual destructor, shifts the
// slots after it and breaks callers bound by position. Bind accepts only members that return
// HRESULT with STDMETHODCALLTYPE, and its traits cover LONG, ULONG, USHORT, FLOAT, BSTR and
// interface pointers.
struct TolNetInterface : public IDispatch {
  // Static, so it takes no slot. Param queries an incoming object for this id and Result reports
  // it as the referenced type, so an interface needs it before it can appear as a parameter.
  static const IID& Iid() { return bmc::guids::IID_TolNetInterface; }
  // Bound as the call's result, the string written here passes to the host's variant, or is freed
  // if the call fails. An implementation must therefore hand out a new BSTR, not one it keeps.
  virtual HRESULT STDMETHODCALLTYPE get_NetworkType(BSTR* pVal) = 0;
  // In a dispatch call newVal belongs to the binding's Param, which frees it after the call; an
  // implementation that keeps the text must copy it.
  virtual HRESULT STDMETHODCALLTYPE put_NetworkType(BSTR newVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_PortName(BSTR* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_PortName(BSTR newVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_BaudRate(LONG* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_BaudRate(LONG newVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Timeout(LONG* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Timeout(LONG newVal) = 0;
  // Bound without a result, the three trailing pointers are optional to a script: with four
  // arguments given, Msg, MsgParameter1 and MsgParameter2 arrive as null, so an implementation has
  // to check each before writing.
  virtual HRESULT STDMETHODCALLTYPE SendCommand(USHORT Address, USHORT Cmd, USHORT CmdParameter1, USHORT CmdParameter2,
                                                USHORT* Msg, USHORT* MsgParameter1, USHORT* MsgParameter2) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Echo(ULONG newVal) = 0;
  // An indexed put: a script's assignment to PexaBaudrate(3) of 5 arrives with 5 in rgvarg[0] and
  // 3 in rgvarg[1], and the binding restores the order err = 3, newVal = 5.
  virtual HRESULT STDMETHODCALLTYPE put_PexaBaudrate(ULONG err, ULONG newVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_System(IUnknown** pVal) = 0;
  // The interface pointer as last parameter makes a put objectValued, so Choose also accepts a
  // put-ref for it. The binding releases its reference after the call; an implementation that
  // keeps newVal must AddRef it.
  virtual HRESULT STDMETHODCALLTYPE put_System(IUnknown* newVal) = 0;
};

struct TolAxis : public IDispatch {
  static const IID& Iid() { return bmc::guids::IID_TolAxis; }
  // Scripts receive an unsigned result as a signed long up to 2147483647 and as a double above
  // that: 3000000000 arrives as VT_R8.
  virtual HRESULT STDMETHODCALLTYPE get_Address(ULONG* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Address(ULONG newVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AxisNumber(ULONG* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_AxisNumber(ULONG newVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Enable(ULONG* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Enable(ULONG newVal) = 0;
  // Bound as a result, a nonzero number written to pVal before a failure is still stored for the
  // host; a written 0 is not, and the result stays empty.
  virtual HRESULT STDMETHODCALLTYPE get_Parameter(LONG ParamNum, LONG* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Parameter(LONG ParamNum, LONG newVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_MaxVelocity(FLOAT* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_MaxVelocity(FLOAT newVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_MaxAcceleration(FLOAT* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_MaxAcceleration(FLOAT newVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_MaxJerk(FLOAT* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_MaxJerk(FLOAT newVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Brake(ULONG Periodic, ULONG Ton, ULONG Toff, ULONG* pVal) = 0;
  // Arguments lie reversed in rgvarg: newVal in 0, Toff in 1, Ton in 2, Periodic in 3. None is
  // optional, so leaving one out gives DISP_E_BADPARAMCOUNT.
  virtual HRESULT STDMETHODCALLTYPE put_Brake(ULONG Periodic, ULONG Ton, ULONG Toff, ULONG newVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE NegativeLimitEnable(LONG Enable, ULONG LimitInput, LONG LimitSense) = 0;
  virtual HRESULT STDMETHODCALLTYPE PositiveLimitEnable(LONG Enable, ULONG LimitInput, LONG LimitSense) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_PositionSetpoint(LONG* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE ResetEncoderPosition() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_EncoderPosition(LONG* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Halls(ULONG* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE ClearMotionFlag() = 0;
  virtual HRESULT STDMETHODCALLTYPE MoveRelative(LONG Distance, LONG MoveMode) = 0;
  virtual HRESULT STDMETHODCALLTYPE MoveAbsolute(LONG Destination, LONG MoveMode) = 0;
  virtual HRESULT STDMETHODCALLTYPE EnableNearlyDone(LONG Enable) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_NearlyDone(LONG* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE EnableDone(LONG Enable) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Done(LONG* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_isNegativeLimit(LONG* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_isPositiveLimit(LONG* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_isIndexPulse(LONG* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE Go(ULONG ClearMotionFlags) = 0;
  virtual HRESULT STDMETHODCALLTYPE Stop() = 0;
  virtual HRESULT STDMETHODCALLTYPE SeekLimit(LONG Direction, LONG Distance) = 0;
  virtual HRESULT STDMETHODCALLTYPE SeekIndex(LONG Direction, ULONG Distance) = 0;
  virtual HRESULT STDMETHODCALLTYPE Jog(LONG Velocity) = 0;
  // Both pointers are outputs, so the row needs BMC_GET_OUTS; BMC_GET would turn set into the
  // call's result and leave only act as an argument.
  virtual HRESULT STDMETHODCALLTYPE get_ErrorDescription(LONG* act, LONG* set) = 0;
  // A slot of its own next to ClearMotionFlag. Name lookup ignores case but compares the full
  // length, so the two names never match each other.
  virtual HRESULT STDMETHODCALLTYPE ClearMotionFlags() = 0;
  virtual HRESULT STDMETHODCALLTYPE put_System(IUnknown* newVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_VelocitySetpoint(LONG newVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_currentSetpoint(LONG newVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_VelocityData(LONG* actVelocity, LONG* setVelocity) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_CurrentData(LONG* actCurrent, LONG* setCurrent) = 0;
};

struct TolvaController : public IDispatch {
  static const IID& Iid() { return bmc::guids::IID_TolvaController; }
  virtual HRESULT STDMETHODCALLTYPE get_Address(ULONG* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Address(ULONG newVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE Reset() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_SerialNumber(ULONG* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_SoftwareVersion(ULONG* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_SoftwareDateTime(LONG* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_DigitalOutput(LONG OptoNumber, LONG* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_DigitalOutput(LONG OptoNumber, LONG newVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_DigitalInput(ULONG OptoNumber, LONG* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_DifferentialInput(ULONG DiffInput, LONG* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_AnalogInput(ULONG Channel, FLOAT* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_OperationMode(LONG* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_OperationMode(LONG newVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ControlMode(USHORT* pVal) = 0;
  // The binding converts to VT_UI2 first, so 70000 is refused with DISP_E_TYPEMISMATCH and never
  // reaches the member.
  virtual HRESULT STDMETHODCALLTYPE put_ControlMode(USHORT newVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_DataLogTime(LONG* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_DataLogTime(LONG newVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_DataLogAutoTrigger(ULONG* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_DataLogAutoTrigger(ULONG newVal) = 0;
  // Outputs go back into the caller's variables by conversion. A ULONG of 4294967295 does not fit
  // a by-reference VT_I4 variable, so the call fails even though the member succeeded.
  virtual HRESULT STDMETHODCALLTYPE GetDataLogInfo(LONG Signal, LONG AxisNumber, LONG* ipOutAxisNumber,
                                                   ULONG* ipOutPointer, ULONG* ipOutLogmask) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_DataLogChannel(ULONG Channel, ULONG AxisNumber, LONG* Signal) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_DataLogChannel(ULONG Channel, ULONG AxisNumber, LONG newVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE TriggerDataLog() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_DataLog(LONG Channel, ULONG SampleIndex, LONG* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE SaveParameters() = 0;
  // Bound as a result, the pointer goes to the host as VT_DISPATCH without a further AddRef, so
  // the implementation must return a reference already counted for the caller.
  virtual HRESULT STDMETHODCALLTYPE get_Axis(LONG AxisNumber, TolAxis** pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE parameterRecovery() = 0;
  virtual HRESULT STDMETHODCALLTYPE ClearErrors() = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Error(LONG* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_ErrorDescription(ULONG err, BSTR* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_System(IUnknown** pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_System(IUnknown* newVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_DiffOutput(LONG nDiffNumber, LONG nPeriodic, LONG nTon, LONG nToff,
                                                   LONG* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_DiffOutput(LONG nDiffNumber, LONG nPeriodic, LONG nTon, LONG nToff,
                                                   LONG newVal) = 0;
  // Despite its name, pVal is a plain number passed by value: it is the index argument, and newVal
  // is the value assigned.
  virtual HRESULT STDMETHODCALLTYPE put_Echo(LONG pVal, LONG newVal) = 0;
};

struct TolXYTable : public IDispatch {
  static const IID& Iid() { return bmc::guids::IID_TolXYTable; }
  virtual HRESULT STDMETHODCALLTYPE get_X(TolAxis** pVal) = 0;
  // An object that does not answer TolAxis is refused with DISP_E_TYPEMISMATCH before the call,
  // but a null object gets through, so newVal can be null.
  virtual HRESULT STDMETHODCALLTYPE put_X(TolAxis* newVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_Y(TolAxis** pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Y(TolAxis* newVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_XStep(LONG* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_XStep(LONG newVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_YStep(LONG* pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE put_YStep(LONG newVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE ResetEncoderPosition() = 0;
  virtual HRESULT STDMETHODCALLTYPE put_Enable(LONG newVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE MoveTo(LONG X, LONG Y) = 0;
  virtual HRESULT STDMETHODCALLTYPE LineTo(LONG X, LONG Y) = 0;
  virtual HRESULT STDMETHODCALLTYPE Ellipse(LONG LeftRect, LONG TopRect, LONG RightRect, LONG BottomRect) = 0;
  // All eight values are required and matched by position: with eight given, LeftRect is read from
  // rgvarg[7] and SgnEndY from rgvarg[0].
  virtual HRESULT STDMETHODCALLTYPE EllipseArc(LONG LeftRect, LONG TopRect, LONG RightRect, LONG BottomRect,
                                               LONG StartX, LONG SgnStartY, LONG EndX, LONG SgnEndY) = 0;
  virtual HRESULT STDMETHODCALLTYPE Home(LONG XDirection, LONG XDistance, LONG YDirection, LONG YDistance) = 0;
};

struct TolvaControlSystem : public IDispatch {
  static const IID& Iid() { return bmc::guids::IID_TolvaControlSystem; }
  virtual HRESULT STDMETHODCALLTYPE get_NetInterface(TolNetInterface** pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE get_MotionController(LONG Address, TolvaController** pVal) = 0;
  virtual HRESULT STDMETHODCALLTYPE PumpWinMessages() = 0;
  // With XYTable as the result, a script passes two arguments, X in slot 1 and Y in slot 0. A
  // wrong object for X therefore reports argErr 1, the slot and not the parameter's position.
  virtual HRESULT STDMETHODCALLTYPE CreateXYTable(TolAxis* X, TolAxis* Y, TolXYTable** XYTable) = 0;
  // Hidden: the system's identity as the library's own objects recognise it,
  // also through a proxy from another apartment.
  virtual HRESULT STDMETHODCALLTYPE get_SystemIdentity(BSTR* pVal) = 0;
};
