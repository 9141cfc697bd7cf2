// The attributes and commands of each device class, as Tango clients see
// them; the behaviour behind them is in devices.cpp.
#include <algorithm>
#include <functional>

#include "ctl.h"
#include "devices.h"

namespace brenikmotion {

namespace {

// One Tango device class for a device type D. Two functions, one for attributes and one for
// commands, stand in for the subclass Tango would otherwise want for each kind of device. Tango
// calls the factories below itself; nothing in this file calls them.
template <class D>
class Class : public Tango::DeviceClass {
 public:
  using Attrs = std::function<void(std::vector<Tango::Attr*>&)>;
  using Commands = std::function<void(std::vector<Tango::Command*>&)>;
  // The base constructor takes a non-const string reference, hence the cast. The two functions are
  // just stored here and run later, when Tango calls the factories, so whatever they capture must
  // still be valid then.
  Class(const std::string& name, Attrs attrs, Commands commands)
      : Tango::DeviceClass(const_cast<std::string&>(name)), attrs_(attrs), commands_(commands) {}

  void attribute_factory(std::vector<Tango::Attr*>& list) override { attrs_(list); }
  // Tango passes the attribute list as an argument, but commands go into command_list, a member
  // inherited from DeviceClass.
  void command_factory() override { commands_(command_list); }
  // Makes a device for each name of the form domain/family/member, told by its two slashes:
  // "lab/xy/axis1" is made, a name without slashes is passed over.
  void device_factory(const Tango::DevVarStringArray* names) override {
    for (CORBA::ULong i = 0; i < names->length(); ++i) {
      const std::string name = (*names)[i].in();
      // Without a database Tango hands a class that was given no devices a
      // made-up name (no domain/family/member); such a class has none.
      if (std::count(name.begin(), name.end(), '/') != 2) continue;
      // The device is put in device_list, where Tango keeps a class's devices, before it is
      // exported and clients can reach it.
      D* dev = new D(this, name);
      device_list.push_back(dev);
      // With a database server the exported device is recorded there and found through it. Without
      // one, or with a file as the database, the device's own name is given as its CORBA object
      // name so that a client can address it directly.
      if (Tango::Util::_UseDb && !Tango::Util::_FileDb)
        export_device(dev);
      else
        export_device(dev, dev->get_name().c_str());
    }
  }

 private:
  // Copies, so that the builder functions outlive the call that made the class.
  Attrs attrs_;
  Commands commands_;
};

// Change events from polling: any change of a whole number is one.
Tango::Attr* WithChangeEvents(Tango::Attr* a) {
  // Tango takes the threshold as text. These are defaults, so a threshold configured for the
  // attribute itself still takes precedence.
  Tango::UserDefaultAttrProp prop;
  prop.set_abs_change("1");
  a->set_default_properties(prop);
  // The same pointer comes back so that the call can wrap a new attribute inside push_back;
  // ownership does not change.
  return a;
}

using A = AxisDevice;
using C = ControllerDevice;
using Li = LineDevice;
using T = TableDevice;
using G = LogDevice;

// These attributes speak for the one shared Line, whichever device of the class is asked. Reads of
// Rate and Timeout give 0 while the line has no Net() object, whereas writing Timeout is then
// refused.
Tango::DeviceClass* LineClass() {
  return new Class<Li>(
      "BrenikLine",
      [](std::vector<Tango::Attr*>& l) {
        l.push_back(new FnAttr<Li>("Port", Tango::DEV_STRING,
                                   [](Li& d, Tango::Attribute& a) { SetString(d, a, Line::Get().Settings().port); }));
        l.push_back(new FnAttr<Li>("Rate", Tango::DEV_LONG, [](Li& d, Tango::Attribute& a) {
          LONG rate = 0;
          // The local reference keeps the interface alive for the length of the call and is tested
          // because Net() can be empty.
          bmc::Ref<TolNetInterface> net = Line::Get().Net();
          if (net) Check(net->get_BaudRate(&rate), "BrenikLine::Rate");
          SetLong(d, a, rate);
        }));
        l.push_back(new FnAttr<Li>(
            "Timeout", Tango::DEV_LONG,
            [](Li& d, Tango::Attribute& a) {
              LONG t = 0;
              bmc::Ref<TolNetInterface> net = Line::Get().Net();
              if (net) Check(net->get_Timeout(&t), "BrenikLine::Timeout");
              SetLong(d, a, t);
            },
            [](Li&, Tango::WAttribute& a) {
              Tango::DevLong t = 0;
              a.get_write_value(t);
              // -1 is the lowest value accepted, so -2 is refused before the line is looked at.
              // The Timeout property read in LineDevice::Start has the same lower bound.
              if (t < -1) Refuse("BrenikLine::Timeout", std::to_string(t) + " is out of range; give -1 (no limit) or more");
              bmc::Ref<TolNetInterface> net = Line::Get().Net();
              if (!net) Refuse("BrenikLine::Timeout", "the line is not open");
              Line::Get().Call("BrenikLine::Timeout", [&] { return net->put_Timeout(t); });
            }));
      },
      [](std::vector<Tango::Command*>& c) { c.push_back(VoidCommand<Li>("SearchRate", [](Li& d) { d.SearchRate(); })); });
}

// Builds the controller's class from small helpers that turn a getter into an attribute or a
// command. The helpers fetch d.Controller() before they use the line, so a device that did not
// start throws its reason without any traffic.
Tango::DeviceClass* ControllerClass() {
  // A controller value read by one member, widened to a long.
  auto longRead = [](const char* name, std::function<HRESULT(TolvaController*, LONG*)> get) {
    // The name is captured as a bare pointer and used at every read, so callers must pass a string
    // literal or something else that lives as long as the server.
    return new FnAttr<C>(name, Tango::DEV_LONG, [name, get](C& d, Tango::Attribute& a) {
      LONG v = 0;
      TolvaController* c = d.Controller();
      // The origin text is put together from the name: "Error" gives "BrenikController::Error",
      // which tells apart calls that share this one lambda.
      Line::Get().Call(std::string("BrenikController::") + name, [&] { return get(c, &v); });
      SetLong(d, a, v);
    });
  };
  // An input or output by its number, as a command: Tango's attributes take
  // no index.
  auto indexed = [](const char* name, std::function<HRESULT(TolvaController*, Tango::DevLong, LONG*)> get) {
    // The two DEV_LONG are the argument and result types. They have to match the extraction from
    // the Any and the insertion into it below.
    return new FnCommand<C>(name, Tango::DEV_LONG, Tango::DEV_LONG, "the input's number", "its state (0 or 1)",
                            [name, get](C& d, const CORBA::Any& in) {
                              Tango::DevLong n = 0;
                              // The extraction yields false when the Any holds another type.
                              // Without the test n would stay 0 and input 0 would be read instead.
                              if (!(in >>= n)) Refuse(d.get_name(), "expected a DevLong argument");
                              LONG v = 0;
                              TolvaController* c = d.Controller();
                              Line::Get().Call(std::string("BrenikController::") + name, [&] { return get(c, n, &v); });
                              // The Any is allocated on the heap because a Tango command hands its
                              // result over by pointer. It is made after the line call, so an
                              // exception from that call leaves nothing to free.
                              CORBA::Any* out = new CORBA::Any();
                              *out <<= static_cast<Tango::DevLong>(v);
                              return out;
                            });
  };
  // The helper lambdas are captured by value, because the factories run after this function has
  // returned and its locals are gone.
  return new Class<C>(
      "BrenikController",
      [longRead](std::vector<Tango::Attr*>& l) {
        // The interface gives an unsigned number and the attribute is a signed long of the same
        // width, so numbers up to 2147483647 read unchanged. The result code is kept in hr, since
        // the conversion has to come between the call and the return.
        l.push_back(longRead("SerialNumber", [](TolvaController* c, LONG* v) {
          ULONG u = 0;
          HRESULT hr = c->get_SerialNumber(&u);
          *v = static_cast<LONG>(u);
          return hr;
        }));
        // Goes through an unsigned local as SerialNumber does, because longRead expects a getter
        // that fills a LONG.
        l.push_back(longRead("SoftwareVersion", [](TolvaController* c, LONG* v) {
          ULONG u = 0;
          HRESULT hr = c->get_SoftwareVersion(&u);
          *v = static_cast<LONG>(u);
          return hr;
        }));
        l.push_back(longRead("SoftwareDateTime", [](TolvaController* c, LONG* v) { return c->get_SoftwareDateTime(v); }));
        l.push_back(longRead("Error", [](TolvaController* c, LONG* v) { return c->get_Error(v); }));
        // Builds both writable mode attributes. They differ in width at the interface, a LONG for
        // OperationMode and a USHORT for ControlMode, and the control flag, fixed when the
        // attribute is made, picks the pair of calls.
        auto mode = [](const char* name, bool control) {
          return new FnAttr<C>(
              name, Tango::DEV_LONG,
              [name, control](C& d, Tango::Attribute& a) {
                TolvaController* c = d.Controller();
                // The two getters need pointers of different types, so there is a variable for
                // each and one of them stays 0. As w is unsigned, a control mode of 65535 is
                // widened to 65535 and not to -1.
                LONG v = 0;
                USHORT w = 0;
                Line::Get().Call(std::string("BrenikController::") + name,
                                 [&] { return control ? c->get_ControlMode(&w) : c->get_OperationMode(&v); });
                SetLong(d, a, control ? static_cast<LONG>(w) : v);
              },
              [name, control](C& d, Tango::WAttribute& a) {
                Tango::DevLong v = 0;
                a.get_write_value(v);
                // The range is tested before the cast to USHORT, which would turn 65536 into 0 and
                // set a different mode without an error. OperationMode has the full width and goes
                // on as written.
                if (control && (v < 0 || v > 65535))
                  Refuse(std::string("BrenikController::") + name,
                         std::to_string(v) + " is out of range; give a control mode from 0 to 65535");
                TolvaController* c = d.Controller();
                Line::Get().Call(std::string("BrenikController::") + name, [&] {
                  return control ? c->put_ControlMode(static_cast<USHORT>(v)) : c->put_OperationMode(v);
                });
              });
        };
        l.push_back(mode("OperationMode", false));
        l.push_back(mode("ControlMode", true));
      },
      [indexed](std::vector<Tango::Command*>& c) {
        // The controller is fetched outside the lambda given to Call, so a device that has not
        // started throws here and not in the middle of a line call.
        c.push_back(VoidCommand<C>("Reset", [](C& d) {
          TolvaController* t = d.Controller();
          Line::Get().Call("BrenikController::Reset", [&] { return t->Reset(); });
        }));
        c.push_back(VoidCommand<C>("ClearErrors", [](C& d) {
          TolvaController* t = d.Controller();
          Line::Get().Call("BrenikController::ClearErrors", [&] { return t->ClearErrors(); });
        }));
        // The interface numbers its inputs with an unsigned type and its outputs with a signed
        // one, hence the cast here and none for DigitalOutput.
        c.push_back(indexed("DigitalInput", [](TolvaController* t, Tango::DevLong n, LONG* v) {
          return t->get_DigitalInput(static_cast<ULONG>(n), v);
        }));
        c.push_back(indexed("DifferentialInput", [](TolvaController* t, Tango::DevLong n, LONG* v) {
          return t->get_DifferentialInput(static_cast<ULONG>(n), v);
        }));
        c.push_back(indexed("DigitalOutput", [](TolvaController* t, Tango::DevLong n, LONG* v) {
          return t->get_DigitalOutput(n, v);
        }));
        // Written out in full because indexed() returns a long and this value is a float; the
        // steps are otherwise the same.
        c.push_back(new FnCommand<C>("AnalogInput", Tango::DEV_LONG, Tango::DEV_FLOAT, "the channel (1 to 6)",
                                     "its value", [](C& d, const CORBA::Any& in) {
                                       Tango::DevLong n = 0;
                                       if (!(in >>= n)) Refuse(d.get_name(), "expected a DevLong argument");
                                       FLOAT v = 0;
                                       TolvaController* t = d.Controller();
                                       Line::Get().Call("BrenikController::AnalogInput",
                                                        [&] { return t->get_AnalogInput(static_cast<ULONG>(n), &v); });
                                       CORBA::Any* out = new CORBA::Any();
                                       *out <<= static_cast<Tango::DevFloat>(v);
                                       return out;
                                     }));
        // The 2 is the count of numbers asked of the client, and the lambda indexes v[0] and v[1]
        // on the strength of it. Keep the two in step.
        c.push_back(LongsCommand<C>("SetDigitalOutput", "[output, 0 or 1]", 2,
                                    [](C& d, const std::vector<Tango::DevLong>& v) {
                                      TolvaController* t = d.Controller();
                                      Line::Get().Call("BrenikController::SetDigitalOutput",
                                                       [&] { return t->put_DigitalOutput(v[0], v[1]); });
                                    }));
      });
}

// Builds the axis class. Plain values are read here straight from the TolAxis interface, while
// anything that moves the axis, checks a value or needs the position offset goes through a method
// of AxisDevice.
Tango::DeviceClass* AxisClass() {
  auto reading = [](const char* name, std::function<HRESULT(TolAxis*, LONG*)> get) {
    return new FnAttr<A>(name, Tango::DEV_LONG, [name, get](A& d, Tango::Attribute& a) {
      LONG v = 0;
      TolAxis* axis = d.Axis();
      Line::Get().Call(std::string("BrenikAxis::") + name, [&] { return get(axis, &v); });
      SetLong(d, a, v);
    });
  };
  // The kind is 0 for velocity, 1 for acceleration and 2 for jerk. AxisDevice::SetLimit uses the
  // same numbers to index its names and to choose the check, so the numbering must change in both
  // places together.
  auto limit = [](const char* name, int kind) {
    return new FnAttr<A>(
        name, Tango::DEV_FLOAT,
        [name, kind](A& d, Tango::Attribute& a) {
          FLOAT v = 0;
          TolAxis* axis = d.Axis();
          Line::Get().Call(std::string("BrenikAxis::") + name, [&] {
            return kind == 0 ? axis->get_MaxVelocity(&v) : kind == 1 ? axis->get_MaxAcceleration(&v) : axis->get_MaxJerk(&v);
          });
          SetFloat(d, a, v);
        },
        [kind](A& d, Tango::WAttribute& a) {
          // Writes go through SetLimit, which refuses values that are not finite or are out of
          // range before the drive sees them.
          Tango::DevFloat v = 0;
          a.get_write_value(v);
          d.SetLimit(v, kind);
        });
  };
  // Like reading(), but shown as a boolean: any value other than 0 is true, not just 1.
  auto flag = [](const char* name, std::function<HRESULT(TolAxis*, LONG*)> get) {
    return new FnAttr<A>(name, Tango::DEV_BOOLEAN, [name, get](A& d, Tango::Attribute& a) {
      LONG v = 0;
      TolAxis* axis = d.Axis();
      Line::Get().Call(std::string("BrenikAxis::") + name, [&] { return get(axis, &v); });
      SetBool(d, a, v != 0);
    });
  };
  // The setting travels as text, "off" or input:sense, so "3:1" means input 3 with sense 1. What
  // LimitSwitch returns has the form SetLimitSwitch takes.
  auto limitSwitch = [](const char* name, bool positive) {
    return new FnAttr<A>(
        name, Tango::DEV_STRING, [positive](A& d, Tango::Attribute& a) { SetString(d, a, d.LimitSwitch(positive)); },
        [positive](A& d, Tango::WAttribute& a) {
          // Tango hands out a pointer to the string it holds; it is not to be freed here. A null
          // pointer is passed on as an empty string, so the check in SetLimitSwitch decides about
          // it.
          Tango::DevString s = nullptr;
          a.get_write_value(s);
          d.SetLimitSwitch(positive, s ? s : "");
        });
  };
  // Captures the four helpers by copy, as they are locals of this function and the factory runs
  // later.
  return new Class<A>(
      "BrenikAxis",
      [=](std::vector<Tango::Attr*>& l) {
        // Writing Position starts a move, and reading it gives the count with the SetPosition
        // offset added. The write does not check for arrival; the end of the move shows in the
        // device's state, where AxisDevice::Observe asks for Done.
        l.push_back(WithChangeEvents(new FnAttr<A>(
            "Position", Tango::DEV_LONG, [](A& d, Tango::Attribute& a) { SetLong(d, a, d.ReadPosition()); },
            [](A& d, Tango::WAttribute& a) {
              Tango::DevLong v = 0;
              a.get_write_value(v);
              d.MoveTo(v);
            })));
        l.push_back(reading("Setpoint", [](TolAxis* a, LONG* v) { return a->get_PositionSetpoint(v); }));
        // The drive gives the actual velocity and the setpoint in one call, the actual one first.
        // This attribute keeps the first and drops the second into a local.
        l.push_back(reading("Velocity", [](TolAxis* a, LONG* v) {
          LONG set = 0;
          return a->get_VelocityData(v, &set);
        }));
        // The same call as for Velocity with the places exchanged, so the setpoint is the one
        // kept.
        l.push_back(reading("VelocitySetpoint", [](TolAxis* a, LONG* v) {
          LONG act = 0;
          return a->get_VelocityData(&act, v);
        }));
        l.push_back(reading("Current", [](TolAxis* a, LONG* v) {
          LONG set = 0;
          return a->get_CurrentData(v, &set);
        }));
        // The numbers are the kinds that limit() and AxisDevice::SetLimit share.
        l.push_back(limit("MaxVelocity", 0));
        l.push_back(limit("MaxAcceleration", 1));
        l.push_back(limit("MaxJerk", 2));
        l.push_back(flag("Enabled", [](TolAxis* a, LONG* v) {
          ULONG u = 0;
          HRESULT hr = a->get_Enable(&u);
          *v = static_cast<LONG>(u);
          return hr;
        }));
        l.push_back(flag("NegativeLimit", [](TolAxis* a, LONG* v) { return a->get_isNegativeLimit(v); }));
        l.push_back(flag("PositiveLimit", [](TolAxis* a, LONG* v) { return a->get_isPositiveLimit(v); }));
        l.push_back(flag("IndexPulse", [](TolAxis* a, LONG* v) { return a->get_isIndexPulse(v); }));
        l.push_back(limitSwitch("NegativeLimitSwitch", false));
        l.push_back(limitSwitch("PositiveLimitSwitch", true));
      },
      [](std::vector<Tango::Command*>& c) {
        // Goes through StopNow and not a plain line call, because the stop needs its own turn on
        // the line and has to clear the device's motion flags.
        c.push_back(VoidCommand<A>("Stop", [](A& d) { d.StopNow(); }));
        c.push_back(LongCommand<A>("MoveRelative", "distance", [](A& d, Tango::DevLong v) { d.MoveBy(v); }));
        c.push_back(LongCommand<A>("Jog", "velocity (0 stops)", [](A& d, Tango::DevLong v) { d.JogAt(v); }));
        // Seek takes false for a limit and true for the index pulse. It reads args[0] and args[1],
        // so the count of 2 must stay.
        c.push_back(LongsCommand<A>("SeekLimit", "[direction 1 or -1, distance]", 2,
                                    [](A& d, const std::vector<Tango::DevLong>& v) { d.Seek(false, v); }));
        c.push_back(LongsCommand<A>("SeekIndex", "[direction 1 or -1, distance]", 2,
                                    [](A& d, const std::vector<Tango::DevLong>& v) { d.Seek(true, v); }));
        c.push_back(
            LongCommand<A>("SetPosition", "the position to count from here", [](A& d, Tango::DevLong v) { d.SetPosition(v); }));
        c.push_back(VoidCommand<A>("Enable", [](A& d) {
          TolAxis* a = d.Axis();
          Line::Get().Call("BrenikAxis::Enable", [&] { return a->put_Enable(1); });
        }));
        c.push_back(VoidCommand<A>("Disable", [](A& d) {
          TolAxis* a = d.Axis();
          Line::Get().Call("BrenikAxis::Disable", [&] { return a->put_Enable(0); });
        }));
      });
}

// Builds the table's class. Drawing commands hand their work to TableDevice::Path, which runs it
// on a thread, so the command returns while the path is still going and a later failure shows in
// the state.
Tango::DeviceClass* TableClass() {
  auto step = [](const char* name, bool y) {
    return new FnAttr<T>(
        name, Tango::DEV_LONG,
        [y](T& d, Tango::Attribute& a) {
          // Table() is null until a Start has succeeded; the device's status text then goes to the
          // client as the reason.
          if (!d.Table()) Tango::Except::throw_exception("BrenikMotion_NotStarted", d.get_status(), "BrenikXYTable");
          LONG v = 0;
          Check(y ? d.Table()->get_YStep(&v) : d.Table()->get_XStep(&v), "BrenikXYTable::Step");
          SetLong(d, a, v);
        },
        [y](T& d, Tango::WAttribute& a) {
          if (!d.Table()) Tango::Except::throw_exception("BrenikMotion_NotStarted", d.get_status(), "BrenikXYTable");
          Tango::DevLong v = 0;
          a.get_write_value(v);
          // The step belongs to the table object, so it is set on that object directly and the
          // result goes to Check, without Line::Call.
          Check(y ? d.Table()->put_YStep(v) : d.Table()->put_XStep(v), y ? "BrenikXYTable::YStep" : "BrenikXYTable::XStep");
        });
  };
  return new Class<T>(
      "BrenikXYTable",
      [step](std::vector<Tango::Attr*>& l) {
        l.push_back(step("XStep", false));
        l.push_back(step("YStep", true));
        l.push_back(new FnAttr<T>("X", Tango::DEV_STRING, [](T& d, Tango::Attribute& a) { SetString(d, a, d.XName()); }));
        l.push_back(new FnAttr<T>("Y", Tango::DEV_STRING, [](T& d, Tango::Attribute& a) { SetString(d, a, d.YName()); }));
      },
      [](std::vector<Tango::Command*>& c) {
        using V = const std::vector<Tango::DevLong>&;
        // Capturing v by value copies the whole vector, although V is a reference. The copy is
        // needed: the path runs on another thread after the command's own arguments are gone.
        c.push_back(LongsCommand<T>("MoveTo", "[x, y]", 2, [](T& d, V v) {
          d.Path("MoveTo", [v](TolXYTable* t) { return t->MoveTo(v[0], v[1]); });
        }));
        c.push_back(LongsCommand<T>("LineTo", "[x, y]", 2, [](T& d, V v) {
          d.Path("LineTo", [v](TolXYTable* t) { return t->LineTo(v[0], v[1]); });
        }));
        // The table says nothing of a rectangle with no inside; its top lies
        // above its bottom, Y growing upward.
        auto inside = [](T& d, V v, const char* what) {
          // Half the width and half the height must be at least 1, so a width of 1 gives 1 / 2 = 0
          // and is refused while 2 gives 1 and passes. The 64-bit difference matters for far
          // corners: 2147483647 less -2147483648 is 4294967295, too large for 32 bits. [0, 10, 20,
          // 0] passes with halves of 10 and 5.
          if ((static_cast<int64_t>(v[2]) - v[0]) / 2 <= 0 || (static_cast<int64_t>(v[1]) - v[3]) / 2 <= 0)
            Refuse(d.get_name() + "/" + what, "the rectangle [left, top, right, bottom] = [" + std::to_string(v[0]) + ", " +
                                                   std::to_string(v[1]) + ", " + std::to_string(v[2]) + ", " +
                                                   std::to_string(v[3]) +
                                                   "] has no inside: right must exceed left and top bottom by 2 or more");
        };
        // The rectangle is checked before Path starts its thread, so the client gets the refusal
        // as the answer to the command.
        c.push_back(LongsCommand<T>("Ellipse", "[left, top, right, bottom]", 4, [inside](T& d, V v) {
          inside(d, v, "Ellipse");
          d.Path("Ellipse", [v](TolXYTable* t) { return t->Ellipse(v[0], v[1], v[2], v[3]); });
        }));
        // An x inside the ellipse's width fits two points, one in the upper half and one in the
        // lower, so the sign of y is enough to choose between them.
        c.push_back(LongsCommand<T>(
            "EllipseArc", "[left, top, right, bottom, start x, sign of start y, end x, sign of end y]", 8,
            [inside](T& d, V v) {
              inside(d, v, "EllipseArc");
              d.Path("EllipseArc",
                     [v](TolXYTable* t) { return t->EllipseArc(v[0], v[1], v[2], v[3], v[4], v[5], v[6], v[7]); });
            }));
        c.push_back(LongsCommand<T>("Home", "[x direction, x distance, y direction, y distance]", 4, [](T& d, V v) {
          d.Path("Home", [v](TolXYTable* t) { return t->Home(v[0], v[1], v[2], v[3]); });
        }));
        c.push_back(VoidCommand<T>("Stop", [](T& d) { d.StopPath(); }));
      });
}

// Builds the data log's class. Settings go to the controller as they are written, except Samples,
// which stays in the device and is used by the next Capture.
Tango::DeviceClass* LogClass() {
  auto setting = [](const char* name, std::function<HRESULT(TolvaController*, LONG*)> get,
                    std::function<HRESULT(TolvaController*, LONG)> put) {
    return new FnAttr<G>(
        name, Tango::DEV_LONG,
        [name, get](G& d, Tango::Attribute& a) {
          LONG v = 0;
          TolvaController* c = d.Controller();
          Line::Get().Call(std::string("BrenikDataLog::") + name, [&] { return get(c, &v); });
          SetLong(d, a, v);
        },
        [name, put](G& d, Tango::WAttribute& a) {
          Tango::DevLong v = 0;
          a.get_write_value(v);
          TolvaController* c = d.Controller();
          Line::Get().Call(std::string("BrenikDataLog::") + name, [&] { return put(c, v); });
        });
  };
  return new Class<G>(
      "BrenikDataLog",
      [setting](std::vector<Tango::Attr*>& l) {
        l.push_back(setting(
            "SampleTime", [](TolvaController* c, LONG* v) { return c->get_DataLogTime(v); },
            [](TolvaController* c, LONG v) { return c->put_DataLogTime(v); }));
        // The interface has this setting as unsigned, so both directions convert; setting() works
        // in signed longs throughout.
        l.push_back(setting(
            "AutoTrigger",
            [](TolvaController* c, LONG* v) {
              ULONG u = 0;
              HRESULT hr = c->get_DataLogAutoTrigger(&u);
              *v = static_cast<LONG>(u);
              return hr;
            },
            [](TolvaController* c, LONG v) { return c->put_DataLogAutoTrigger(static_cast<ULONG>(v)); }));
        // The three channels are read by three separate line calls and put together in one
        // spectrum, with the channel's number as its index.
        l.push_back(new FnSpectrum<G>(
            "Channels", Tango::DEV_LONG, 3,
            [](G& d, Tango::Attribute& a) {
              std::vector<Tango::DevLong> v(3);
              TolvaController* c = d.Controller();
              for (ULONG ch = 0; ch < 3; ++ch) {
                LONG s = 0;
                Line::Get().Call("BrenikDataLog::Channels", [&] { return c->get_DataLogChannel(ch, 0, &s); });
                v[ch] = s;
              }
              SetSpectrum(d, a, v);
            },
            [](G& d, Tango::WAttribute& a) {
              const Tango::DevLong* v = nullptr;
              a.get_write_value(v);
              // The client may write fewer than three values. Writing [5, 7] sets channels 0 and 1
              // and leaves channel 2 as it was.
              const long n = a.get_w_dim_x();
              TolvaController* c = d.Controller();
              for (long ch = 0; ch < n && v; ++ch)
                Line::Get().Call("BrenikDataLog::Channels",
                                 [&] { return c->put_DataLogChannel(static_cast<ULONG>(ch), 0, v[ch]); });
            }));
        l.push_back(new FnAttr<G>(
            "Samples", Tango::DEV_LONG, [](G& d, Tango::Attribute& a) { SetLong(d, a, d.samples); },
            [](G& d, Tango::WAttribute& a) {
              Tango::DevLong v = 0;
              a.get_write_value(v);
              // The shared checks work on a value as text and return the reason for refusing it,
              // or an empty string when it is accepted.
              std::string text = std::to_string(v);
              const std::string why = brenikctl::Whole(1, 1001, "a sample count")(text);
              if (!why.empty()) Refuse("BrenikDataLog::Samples", why);
              // A capture already being read is not affected, since it took its own copy of the
              // count when it began.
              d.samples = v;
            }));
        l.push_back(new FnAttr<G>("Progress", Tango::DEV_DOUBLE,
                                  [](G& d, Tango::Attribute& a) { SetDouble(d, a, d.Progress()); }));
        // The channel number is captured by value, as the loop variable is gone by the time a
        // client reads. The length of 1001 matches the largest count Samples accepts, so raising
        // one limit means raising the other.
        for (int ch = 0; ch < 3; ++ch) {
          static const char* names[] = {"Channel0", "Channel1", "Channel2"};
          l.push_back(new FnSpectrum<G>(names[ch], Tango::DEV_LONG, 1001,
                                        [ch](G& d, Tango::Attribute& a) { SetSpectrum(d, a, d.Samples(ch)); }));
        }
      },
      [](std::vector<Tango::Command*>& c) { c.push_back(VoidCommand<G>("Capture", [](G& d) { d.Capture(); })); });
}

}  // namespace

// The order matters. LineDevice::Start opens the line with its configured settings, while the
// other devices just ask for it to be open, so the line comes first. TableDevice::Start looks up
// its axes by name and refuses any that has not started, so the axes come before the table.
void AddClasses(std::vector<Tango::DeviceClass*>& classes) {
  classes.push_back(LineClass());
  classes.push_back(ControllerClass());
  classes.push_back(AxisClass());
  classes.push_back(TableClass());
  classes.push_back(LogClass());
}

}  // namespace brenikmotion
