// What every BrenikMotion device class shares with Tango: a device base
// whose failed start leaves it FAULT rather than ending the server, State
// and Status worked out by each class, properties read with defaults, and
// attributes and commands written as small functions. No exception but
// DevFailed leaves any of them into Tango's threads.
#pragma once

#include <tango.h>

#include <charconv>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "line.h"

namespace brenikmotion {

// Runs body; anything it throws but DevFailed becomes one, named by origin.
template <class F>
auto Guarded(const std::string& origin, F&& body) -> decltype(body()) {
  try {
    return body();
  } catch (const Tango::DevFailed&) {
    throw;
  } catch (const std::bad_alloc&) {
    Tango::Except::throw_exception("BrenikMotion_NoMemory", "out of memory", origin);
  } catch (const std::exception& e) {
    Tango::Except::throw_exception("BrenikMotion_Internal", e.what(), origin);
  } catch (...) {
    Tango::Except::throw_exception("BrenikMotion_Internal", "unknown failure", origin);
  }
}

class Device : public Tango::Device_5Impl {
 public:
  Device(Tango::DeviceClass* cl, const std::string& name);
  ~Device() override = default;

  void init_device() final;
  void delete_device() override;
  Tango::DevState dev_state() final;
  Tango::ConstDevString dev_status() final;

  // Where read values stay until Tango has sent them: one slot per
  // attribute. Tango serialises the calls on one device.
  template <class T>
  T* Slot(const std::string& attribute, size_t count = 1) {
    auto& s = slots_[attribute];
    s.resize(count * sizeof(T) + alignof(T));
    void* p = s.data();
    size_t space = s.size();
    return static_cast<T*>(std::align(alignof(T), count * sizeof(T), p, space));
  }
  Tango::DevString* StringSlot(const std::string& attribute, const std::string& text);

 protected:
  // Makes the device's library objects; throws to leave it FAULT. Called
  // again, after Shutdown, by Init.
  virtual void Start() = 0;
  virtual void Shutdown() {}
  // State and Status from the devices on the line (may throw: FAULT with
  // the text). Called on every State and Status read.
  struct Condition {
    Tango::DevState state;
    std::string status;
  };
  virtual Condition Observe() = 0;
  // After a failed Start: when to try it again, on a State read.
  bool RetryDue();

  // A property by name, or def when it is not set (also without a
  // database, or when the server runs with -nodb).
  std::string Property(const std::string& name, const std::string& def) const;
  long NumberProperty(const std::string& name, long def, long lo, long hi) const;
  // The number at the end of the device name's last member (axis3: 3),
  // the default address of a device started without a database.
  long NameNumber(long def) const;

  bool Started() const { return started_; }
  const std::string& StartFailure() const { return startFailure_; }
  std::string Origin(const std::string& member) const {
    return const_cast<Device*>(this)->get_device_class()->get_name() + "::" + member;
  }
  // Asks the line for Tango's polling of an attribute or command
  // (exchanges: the frames one poll costs).
  void Poll(const std::string& name, bool command, int periodMs, int exchanges);

 private:
  void TryStart();

  std::map<std::string, std::vector<unsigned char>> slots_;
  std::map<std::string, std::unique_ptr<Tango::DevString, void (*)(Tango::DevString*)>> strings_;
  bool started_ = false;
  std::string startFailure_, status_;
  int64_t retryAt_ = 0;
};

// ---- attributes and commands as functions -------------------------------------

// Base is Tango::Attr or Tango::SpectrumAttr: the read and the write are
// functions of the device, each failure the attribute's own.
template <class D, class Base>
class FnAttrOf : public Base {
 public:
  using Reader = std::function<void(D&, Tango::Attribute&)>;
  using Writer = std::function<void(D&, Tango::WAttribute&)>;
  template <class... BaseArgs>
  FnAttrOf(Reader read, Writer write, BaseArgs... args) : Base(args...), read_(read), write_(write) {}
  void read(Tango::DeviceImpl* d, Tango::Attribute& a) override {
    D& dev = static_cast<D&>(*d);
    Guarded(dev.get_name() + "/" + this->get_name(), [&] { read_(dev, a); });
  }
  void write(Tango::DeviceImpl* d, Tango::WAttribute& a) override {
    D& dev = static_cast<D&>(*d);
    Guarded(dev.get_name() + "/" + this->get_name(), [&] { write_(dev, a); });
  }

 private:
  Reader read_;
  Writer write_;
};

template <class D>
class FnAttr : public FnAttrOf<D, Tango::Attr> {
 public:
  using typename FnAttrOf<D, Tango::Attr>::Reader;
  using typename FnAttrOf<D, Tango::Attr>::Writer;
  FnAttr(const char* name, long type, Reader read, Writer write = {})
      : FnAttrOf<D, Tango::Attr>(read, write, name, type, write ? Tango::READ_WRITE : Tango::READ) {}
};

template <class D>
class FnSpectrum : public FnAttrOf<D, Tango::SpectrumAttr> {
 public:
  using typename FnAttrOf<D, Tango::SpectrumAttr>::Reader;
  using typename FnAttrOf<D, Tango::SpectrumAttr>::Writer;
  FnSpectrum(const char* name, long type, long maxLength, Reader read, Writer write = {})
      : FnAttrOf<D, Tango::SpectrumAttr>(read, write, name, type, write ? Tango::READ_WRITE : Tango::READ,
                                         maxLength) {}
};

template <class D>
class FnCommand : public Tango::Command {
 public:
  using Body = std::function<CORBA::Any*(D&, const CORBA::Any&)>;
  FnCommand(const char* name, Tango::CmdArgType in, Tango::CmdArgType out, const char* inDesc, const char* outDesc,
            Body body)
      : Tango::Command(name, in, out, inDesc, outDesc), body_(body) {}
  CORBA::Any* execute(Tango::DeviceImpl* d, const CORBA::Any& in) override {
    D& dev = static_cast<D&>(*d);
    return Guarded(dev.get_name() + "/" + get_name(), [&] { return body_(dev, in); });
  }

 private:
  Body body_;
};

// Commands by their argument: none, one long, an array of longs.
template <class D>
FnCommand<D>* VoidCommand(const char* name, std::function<void(D&)> f) {
  return new FnCommand<D>(name, Tango::DEV_VOID, Tango::DEV_VOID, "", "", [f](D& d, const CORBA::Any&) {
    f(d);
    return new CORBA::Any();
  });
}
template <class D>
FnCommand<D>* LongCommand(const char* name, const char* inDesc, std::function<void(D&, Tango::DevLong)> f) {
  return new FnCommand<D>(name, Tango::DEV_LONG, Tango::DEV_VOID, inDesc, "", [f](D& d, const CORBA::Any& in) {
    Tango::DevLong v = 0;
    if (!(in >>= v)) Refuse(d.get_name(), "expected a DevLong argument");
    f(d, v);
    return new CORBA::Any();
  });
}
template <class D>
FnCommand<D>* LongsCommand(const char* name, const char* inDesc, size_t count,
                           std::function<void(D&, const std::vector<Tango::DevLong>&)> f) {
  return new FnCommand<D>(name, Tango::DEVVAR_LONGARRAY, Tango::DEV_VOID, inDesc, "",
                          [f, count, name, inDesc](D& d, const CORBA::Any& in) {
                            const Tango::DevVarLongArray* a = nullptr;
                            if (!(in >>= a) || !a) Refuse(d.get_name(), "expected a DevVarLongArray argument");
                            if (a->length() != count)
                              Refuse(d.get_name() + "/" + name, std::string(name) + " takes " + std::to_string(count) +
                                                                    " numbers, " + inDesc + "; got " +
                                                                    std::to_string(a->length()));
                            std::vector<Tango::DevLong> v(a->get_buffer(), a->get_buffer() + a->length());
                            f(d, v);
                            return new CORBA::Any();
                          });
}

// Values into an attribute, kept in the device's slot.
template <class T, class D>
void SetScalar(D& d, Tango::Attribute& a, T v) {
  T* p = d.template Slot<T>(a.get_name());
  *p = v;
  a.set_value(p);
}
template <class D>
void SetLong(D& d, Tango::Attribute& a, Tango::DevLong v) {
  SetScalar(d, a, v);
}
template <class D>
void SetFloat(D& d, Tango::Attribute& a, Tango::DevFloat v) {
  SetScalar(d, a, v);
}
template <class D>
void SetDouble(D& d, Tango::Attribute& a, Tango::DevDouble v) {
  SetScalar(d, a, v);
}
template <class D>
void SetBool(D& d, Tango::Attribute& a, bool v) {
  SetScalar<Tango::DevBoolean>(d, a, v);
}
template <class D>
void SetString(D& d, Tango::Attribute& a, const std::string& v) {
  a.set_value(d.StringSlot(a.get_name(), v));
}
template <class D, class T>
void SetSpectrum(D& d, Tango::Attribute& a, const std::vector<T>& v) {
  T* p = d.template Slot<T>(a.get_name(), v.size() ? v.size() : 1);
  std::copy(v.begin(), v.end(), p);
  a.set_value(p, static_cast<long>(v.size()));
}

// A whole number from a property's text, or nothing.
inline bool ParseLong(const std::string& s, long* out) {
  const char* end = s.data() + s.size();
  const auto [p, ec] = std::from_chars(s.data(), end, *out);
  return ec == std::errc() && p == end;
}

}  // namespace brenikmotion
