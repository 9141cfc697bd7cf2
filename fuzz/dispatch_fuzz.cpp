// GetIDsOfNames and Invoke over every class, as a hostile script host calls
// them: random names, flags, argument counts and variants (by-reference ones
// included), against the simulator on a pty in this process.
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "runtime/com.h"
#include "runtime/portmap.h"
#include "server/comobject.h"
#include "server/interfaces.h"
#include "sim/controller_model.h"
#include "sim/pty_server.h"

namespace {

// Turns a string of input bytes into up to four automation calls on objects that live for the
// whole process. Input deals out the bytes, which choose the object, the member name, the flags,
// the arguments and the shape of the call. TheWorld holds the simulator and the objects, and
// Configure restores the line before an input is used. Cells owns what by-reference arguments
// point at, so it has to outlive the Invoke that uses them. No result is compared with an expected
// one; what counts is that the calls return and the memory is released correctly.
class Input {
 public:
  Input(const uint8_t* d, size_t n) : d_(d), n_(n) {}
  bool More() const { return p_ < n_; }
  // Yields 0 once the input is used up, so a call that is half decoded can still be finished with
  // defined values.
  uint8_t Byte() { return p_ < n_ ? d_[p_++] : 0; }
  // The top byte is widened before its shift, because as a plain int it could be shifted into the
  // sign bit.
  uint32_t Word() { return Byte() | Byte() << 8 | Byte() << 16 | static_cast<uint32_t>(Byte()) << 24; }
  uint64_t Long() { return Word() | static_cast<uint64_t>(Word()) << 32; }

 private:
  const uint8_t* d_;
  size_t n_;
  size_t p_ = 0;
};

// Picked by one byte modulo the number of entries. Adding or removing a name changes which one a
// saved input selects, and entries past the 256th could not be reached.
const char* const kNames[] = {"NetworkType",
                              "PortName",
                              "BaudRate",
                              "Timeout",
                              "SendCommand",
                              "Echo",
                              "PexaBaudrate",
                              "System",
                              "NetInterface",
                              "MotionController",
                              "PumpWinMessages",
                              "CreateXYTable",
                              "Address",
                              "AxisNumber",
                              "Enable",
                              "Parameter",
                              "MaxVelocity",
                              "MaxAcceleration",
                              "MaxJerk",
                              "Brake",
                              "NegativeLimitEnable",
                              "PositiveLimitEnable",
                              "PositionSetpoint",
                              "ResetEncoderPosition",
                              "EncoderPosition",
                              "Halls",
                              "ClearMotionFlag",
                              "MoveRelative",
                              "MoveAbsolute",
                              "EnableNearlyDone",
                              "NearlyDone",
                              "EnableDone",
                              "Done",
                              "isNegativeLimit",
                              "isPositiveLimit",
                              "isIndexPulse",
                              "Go",
                              "Stop",
                              "SeekLimit",
                              "SeekIndex",
                              "Jog",
                              "ErrorDescription",
                              "ClearMotionFlags",
                              "VelocitySetpoint",
                              "currentSetpoint",
                              "VelocityData",
                              "CurrentData",
                              "Reset",
                              "SerialNumber",
                              "DigitalOutput",
                              "DataLog",
                              "Axis",
                              "X",
                              "Y",
                              "MoveTo",
                              "Line",
                              "Ellipse",
                              "Home"};

// The simulator and one object of every class, made once.
struct World {
  // Has to stay above server, which is built from it: members are initialised in the order of
  // declaration.
  bmc::sim::ControllerModel model;
  bmc::sim::PtyServer server{model};
  std::vector<IDispatch*> objects;
  TolvaControlSystem* system = nullptr;
  TolNetInterface* net = nullptr;
  // Stays false when the constructor returns early, and each input is then skipped.
  bool ok = false;

  World() {
    if (!server.Start() || !bmc::SetComPortPath(8, server.LinePath())) return;
    if (FAILED(bmc::CreateInstanceByProgID("BrenikMotionCtrl.TolvaControlSystem.1", TolvaControlSystem::Iid(),
                                           reinterpret_cast<void**>(&system))))
      return;
    if (FAILED(system->get_NetInterface(&net))) return;
    // These two go in before ok is set, so the list is not empty when an input picks an object by
    // modulo. A class in the loop below that cannot be created just leaves the list shorter.
    objects.push_back(system);
    objects.push_back(net);
    const char* others[] = {"BrenikMotionCtrl.TolNetInterface.1", "BrenikMotionCtrl.TolAxis.1",
                            "BrenikMotionCtrl.TolvaController.1", "BrenikMotionCtrl.TolXYTable.1"};
    for (const char* progId : others) {
      IDispatch* made = nullptr;
      if (SUCCEEDED(bmc::CreateInstanceByProgID(progId, IID_IDispatch, reinterpret_cast<void**>(&made))))
        objects.push_back(made);
    }
    ok = true;
  }

  // The line the host configured, back after an input took it away.
  void Configure() {
    BSTR type = nullptr;
    net->get_NetworkType(&type);
    const bool has = type != nullptr;
    SysFreeString(type);
    LONG rate = 0;
    // A network type that is present and a rate of 9600 mean the line is still as configured. If
    // an input left the rate at 19200, the puts below run again. The model is reset only on that
    // path, so otherwise its state carries over from one input to the next.
    if (has && SUCCEEDED(net->get_BaudRate(&rate)) && rate == 9600) return;
    BSTR rs232 = bmc::AllocBstr("RS232"), com8 = bmc::AllocBstr("COM8");
    net->put_NetworkType(rs232);
    net->put_PortName(com8);
    net->put_Timeout(10);
    SysFreeString(rs232);
    SysFreeString(com8);
    model.Reset();
    model.ClearLog();
  }
};

World& TheWorld() {
  static World* world = new World();  // lives for the process; objects stay referenced
  return *world;
}

// What a by-reference argument points at; everything is owned here.
struct Cells {
  // The arrays have a fixed size, so a pointer to a slot stays valid while more are handed out.
  // nv, nn and ns count the slots used in each.
  VARIANT variants[16];
  int64_t numbers[16];
  BSTR strings[16];
  size_t nv = 0, nn = 0, ns = 0;
  Cells() {
    // The destructor clears all sixteen, used or not, so each must start as a valid empty variant.
    for (VARIANT& v : variants) VariantInit(&v);
    std::memset(numbers, 0, sizeof numbers);
    std::memset(strings, 0, sizeof strings);
  }
  ~Cells() {
    // VariantClear does not free what a by-reference variant points at, so a cell that refers to
    // another cell does not free it twice.
    for (VARIANT& v : variants) VariantClear(&v);
    for (BSTR s : strings) SysFreeString(s);
  }
};

// Builds 0 to 11 characters, mostly ones that occur in numbers and booleans, so that text
// conversions get past their first character. Byte 30 gives 30 % 29 = 1, the character '0'; bytes
// from 0xF0 up become that code unit itself.
BSTR TextFrom(Input& in) {
  const size_t len = in.Byte() % 12;
  std::u16string s;
  for (size_t i = 0; i < len; ++i) {
    const uint8_t b = in.Byte();
    s.push_back(b < 0xF0 ? static_cast<char16_t>(" 0123456789-+.,eE&HxTrueFalse"[b % 29]) : static_cast<char16_t>(b));
  }
  return SysAllocStringLen(s.data(), static_cast<UINT>(s.size()));
}

void MakeValue(Input& in, VARIANT* v, Cells& cells, bool allowRef);

void MakeScalar(Input& in, VARIANT* v, VARTYPE vt) {
  v->vt = vt;
  switch (vt) {
    case VT_BSTR: v->bstrVal = TextFrom(in); break;
    case VT_UNKNOWN:
    case VT_DISPATCH: {
      // Only objects a host could hold: none, or the system object.
      IDispatch* object = (in.Byte() & 1) ? TheWorld().system : nullptr;
      // The variant owns a reference, which VariantClear gives back later; without this the shared
      // system object would lose a count on each use.
      if (object) object->AddRef();
      v->pdispVal = object;
      break;
    }
    case VT_R4: {
      const uint32_t w = in.Word();
      // The bits are copied, not converted, so NaNs, infinities and denormals can occur too.
      std::memcpy(&v->fltVal, &w, 4);
      break;
    }
    case VT_R8:
    case VT_DATE: {
      const uint64_t w = in.Long();
      std::memcpy(&v->dblVal, &w, 8);
      break;
    }
    // Fills the whole 64-bit payload; narrower types then read just their part of it.
    default: v->llVal = static_cast<LONGLONG>(in.Long()); break;
  }
}

const VARTYPE kTypes[] = {VT_EMPTY, VT_NULL,  VT_I2,   VT_I4,      VT_R4,       VT_R8,      VT_CY,  VT_DATE,
                          VT_BSTR,  VT_ERROR, VT_BOOL, VT_UI1,     VT_I1,       VT_UI2,     VT_UI4, VT_I8,
                          VT_UI8,   VT_INT,   VT_UINT, VT_UNKNOWN, VT_DISPATCH, VT_DECIMAL, 0x7F,   VT_VOID};

void MakeValue(Input& in, VARIANT* v, Cells& cells, bool allowRef) {
  VariantInit(v);
  // This byte serves twice: modulo the 24 entries of kTypes it picks the type, and its top bit
  // asks for a reference. 0x88 is 136, and 136 % 24 = 16 gives VT_UI8, by reference if allowed.
  const uint8_t kind = in.Byte();
  const VARTYPE vt = kTypes[kind % (sizeof kTypes / sizeof kTypes[0])];
  if (!allowRef || !(kind & 0x80)) {
    if (vt == VT_ERROR) {
      v->vt = VT_ERROR;
      // DISP_E_PARAMNOTFOUND is how automation marks an optional argument that was left out.
      v->scode = (in.Byte() & 1) ? DISP_E_PARAMNOTFOUND : static_cast<SCODE>(in.Word());
    } else if (vt == VT_BOOL) {
      v->vt = VT_BOOL;
      // Takes any 16-bit value, not just VARIANT_TRUE (-1) and VARIANT_FALSE (0).
      v->boolVal = static_cast<VARIANT_BOOL>(in.Word());
    } else if (vt == VT_DECIMAL || vt == 0x7F || vt == VT_VOID) {
      v->vt = vt;  // types nobody takes; no payload to own
    } else {
      MakeScalar(in, v, vt);
    }
    return;
  }
  // By reference: a variant, a typed variable, or nothing at all.
  const uint8_t how = in.Byte() % 4;
  if (how == 0 && cells.nv < 16) {
    // The slot is taken before the recursive call, so a nested value gets another one. As each
    // level uses up a slot, the sixteen slots also limit the depth.
    VARIANT* target = &cells.variants[cells.nv++];
    MakeValue(in, target, cells, (in.Byte() & 3) == 0);  // now and then a reference to a reference
    v->vt = VT_BYREF | VT_VARIANT;
    v->pvarVal = target;
  } else if (how == 1 && vt == VT_BSTR && cells.ns < 16) {
    BSTR* cell = &cells.strings[cells.ns++];
    *cell = TextFrom(in);
    v->vt = VT_BYREF | VT_BSTR;
    v->pbstrVal = cell;
  } else if (how == 2 && vt != VT_BSTR && vt != VT_UNKNOWN && vt != VT_DISPATCH && cells.nn < 16) {
    int64_t* cell = &cells.numbers[cells.nn++];
    *cell = static_cast<int64_t>(in.Long());
    v->vt = VT_BYREF | vt;
    v->byref = cell;
  } else {
    // Reached when how is 3, when the type does not suit the choice, or when the cells are full:
    // how 1 with VT_I4, say, gives a typed reference to null.
    v->vt = VT_BYREF | vt;
    v->byref = nullptr;
  }
}

void ClearArgument(VARIANT* v) {
  if (v->vt & VT_BYREF) return;  // the cells own what references point at
  // MakeValue gives these types no payload, so there is nothing to release.
  if (v->vt == VT_DECIMAL || v->vt == 0x7F || v->vt == VT_VOID) return;
  VariantClear(v);
}

bool WouldStallTheLine(IDispatch* object, DISPID id, WORD flags) {
  // Port name and time-out are the harness's: a put of them would point the
  // line elsewhere or wait without limit.
  return object == TheWorld().net && (id == 2 || id == 4) && (flags & (DISPATCH_PROPERTYPUT | DISPATCH_PROPERTYPUTREF));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  World& world = TheWorld();
  if (!world.ok) return 0;
  world.Configure();
  Input in(data, size);
  for (int call = 0; call < 4 && in.More(); ++call) {
    IDispatch* object = world.objects[in.Byte() % world.objects.size()];
    // The name: a known one with a prefix and case changes, or raw characters.
    std::u16string name;
    // Bit 0 chooses a known name, bits 1 and 2 a prefix, with "get_" winning if both are set, and
    // bit 3 flips 0x20 in each character. That swaps the case of letters but also turns '_' into
    // 0x7F. Bit 7 is used below for the name count.
    const uint8_t how = in.Byte();
    if (how & 1) {
      const std::string prefix = (how & 2) ? "get_" : (how & 4) ? "put_" : "";
      for (char c : prefix + kNames[in.Byte() % (sizeof kNames / sizeof kNames[0])])
        name.push_back(static_cast<char16_t>((how & 8) ? (c ^ 0x20) : c));
    } else {
      for (size_t i = in.Byte() % 8; i > 0; --i) name.push_back(static_cast<char16_t>(in.Byte() | in.Byte() << 8));
    }
    LPOLESTR names[2] = {name.data(), name.data()};
    DISPID ids[2] = {0, 0};
    // Asks for one name or two, the second standing where an argument name goes; both arrays have
    // room for two.
    const HRESULT found = object->GetIDsOfNames(GUID_NULL, names, 1 + (how >> 7), 0x409, ids);
    // When the lookup fails, a signed byte serves as the id, so negative standard ids are reached
    // as well: 0xFD becomes -3, DISPID_PROPERTYPUT.
    DISPID id = SUCCEEDED(found) ? ids[0] : static_cast<DISPID>(static_cast<int8_t>(in.Byte()));
    // Four bits cover method, property get, put and putref, in any combination, none included.
    const WORD flags = static_cast<WORD>(in.Byte() & 0x0F);
    if (WouldStallTheLine(object, id, flags)) continue;

    // Made anew for each call, so all slots are free again, and destroyed only after the arguments
    // that point into it are finished with.
    Cells cells;
    const UINT cArgs = in.Byte() % 9;
    std::vector<VARIANT> args(cArgs);
    for (VARIANT& a : args) MakeValue(in, &a, cells, true);
    // Modulo 3 gives the number of named arguments, and the upper four bits distort the call. 0x91
    // is 145: 145 % 3 = 1 named argument, 0x10 claims one argument too many with a null array, and
    // 0x80 passes no result.
    const uint8_t shape = in.Byte();
    std::vector<DISPID> named;
    const UINT cNamed = shape % 3;
    for (UINT i = 0; i < cNamed; ++i) {
      const uint8_t pick = in.Byte() % 3;
      named.push_back(pick == 0   ? DISPID_PROPERTYPUT
                      : pick == 1 ? static_cast<DISPID>(i)
                                  : static_cast<DISPID>(in.Word()));
    }
    // The counts may claim more than there is, with no array behind them.
    DISPPARAMS dp{};
    dp.cArgs = (shape & 0x10) ? cArgs + 1 : cArgs;
    dp.rgvarg = (shape & 0x10) || args.empty() ? nullptr : args.data();
    dp.cNamedArgs = (shape & 0x20) ? cNamed + 1 : cNamed;
    dp.rgdispidNamedArgs = (shape & 0x20) || named.empty() ? nullptr : named.data();
    VARIANT result;
    VariantInit(&result);
    // Zeroed so that strings Invoke leaves unset are null, which SysFreeString accepts.
    EXCEPINFO excep{};
    UINT argErr = 0;
    object->Invoke(id, GUID_NULL, 0x409, flags, (shape & 0x40) ? nullptr : &dp, (shape & 0x80) ? nullptr : &result,
                   &excep, &argErr);
    VariantClear(&result);
    SysFreeString(excep.bstrDescription);
    SysFreeString(excep.bstrSource);
    SysFreeString(excep.bstrHelpFile);
    // The caller owns the arguments in automation, so they are released here, after Invoke, even
    // when dp did not pass them on.
    for (VARIANT& a : args) ClearArgument(&a);
    // Keeps an error recorded by this call from being seen by the next one.
    bmc::ClearError();
  }
  return 0;
}
