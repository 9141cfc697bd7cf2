/*
 * Carries a device from start to shutdown and answers its State and Status reads. init_device and,
 * after a failure, dev_state go through TryStart, which turns whatever Start throws into FAULT
 * with a text; once started, a device gets its state from Observe instead. Polling is requested
 * through the shared Line, whose polling note is added to the status. The remaining functions keep
 * strings alive for Tango and read numbers from properties or the device name.
 */
#include "glue.h"

#include <chrono>
#include <cctype>
#include <cstring>

namespace brenikmotion {

namespace {

// Steady rather than wall-clock time, so setting the system clock neither hastens nor delays a
// retry.
int64_t NowMs() {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now().time_since_epoch())
      .count();
}

// A device that did not start is tried again this often, not on every
// State read: each try may cost a full time-out on the line.
constexpr int64_t kRetryMs = 5000;

void FreeString(Tango::DevString* s) {
  if (s) {
    Tango::string_free(*s);
    delete s;
  }
}

}  // namespace

Device::Device(Tango::DeviceClass* cl, const std::string& name)
    : Tango::Device_5Impl(cl, const_cast<std::string&>(name)) {}

// The returned pointer stays the same for an attribute, but its text is freed and replaced by the
// next call for that attribute.
Tango::DevString* Device::StringSlot(const std::string& attribute, const std::string& text) {
  auto it = strings_.find(attribute);
  if (it == strings_.end())
    it = strings_.emplace(attribute, std::unique_ptr<Tango::DevString, void (*)(Tango::DevString*)>(
                                         new Tango::DevString(nullptr), FreeString))
             .first;
  Tango::string_free(*it->second);
  *it->second = Tango::string_dup(text.c_str());
  return it->second.get();
}

void Device::init_device() {
  started_ = false;
  startFailure_.clear();
  TryStart();
}

void Device::TryStart() {
  // Counted from before the attempt: a Start that fails after 2 s leaves 3 s to wait, and one that
  // takes over 5 s may be repeated on the next State read.
  retryAt_ = NowMs() + kRetryMs;
  try {
    Start();
    started_ = true;
    startFailure_.clear();
    set_state(Tango::ON);
  } catch (const Tango::DevFailed& e) {
    startFailure_ = "not started: " + Describe(e);
  } catch (const std::exception& e) {
    startFailure_ = std::string("not started: ") + e.what();
  } catch (...) {
    startFailure_ = "not started: unknown failure";
  }
  if (!started_) {
    set_state(Tango::FAULT);
    status_ = startFailure_;
    set_status(status_);
  }
}

void Device::Poll(const std::string& name, bool command, int periodMs, int exchanges) {
  // The callback holds this, so delete_device has to withdraw the request before the device goes
  // away.
  Line::Get().AskPolling(this, name, periodMs, exchanges, [this, name, command](int period) {
    // Through the admin device, which also works without a database, and
    // changes a period already polled.
    Tango::DevVarLongStringArray args;
    args.lvalue.length(1);
    args.lvalue[0] = period;
    args.svalue.length(3);
    args.svalue[0] = Tango::string_dup(get_name().c_str());
    args.svalue[1] = Tango::string_dup(command ? "command" : "attribute");
    args.svalue[2] = Tango::string_dup(name.c_str());
    Tango::DServer* admin = Tango::Util::instance()->get_dserver_device();
    // The periods come from the properties at every start; none is stored.
    if (command ? is_command_polled(name) : is_attribute_polled(name)) {
      admin->upd_obj_polling_period(&args, true);
    } else {
      admin->add_obj_polling(&args, true);
    }
    // Without a database Tango leaves its own list of what is polled as it
    // was, and refuses events of an attribute missing from it.
    std::vector<std::string>& list = command ? get_polled_cmd() : get_polled_attr();
    // The list holds lower-case names, each followed by its period, such as "position", "200";
    // hence the lowered copy and the steps of two.
    std::string lower = name;
    for (char& ch : lower) ch = static_cast<char>(std::tolower(static_cast<unsigned char>(ch)));
    bool listed = false;
    for (size_t i = 0; i + 1 < list.size(); i += 2)
      if (list[i] == lower) list[i + 1] = std::to_string(period), listed = true;
    if (!listed) list.insert(list.end(), {lower, std::to_string(period)});
  });
}

bool Device::RetryDue() { return NowMs() >= retryAt_; }

// Called from the derived destructors, while Shutdown still reaches the derived class; an
// exception escaping there would end the process.
void Device::delete_device() {
  try {
    Line::Get().ForgetPolling(this);
    Shutdown();
  } catch (...) {
  }
  started_ = false;
}

Tango::DevState Device::dev_state() {
  // FAULT stands unless Observe returns. A throw from Observe leaves started_ true, so the next
  // read observes again without a new Start.
  Tango::DevState state = Tango::FAULT;
  std::string status;
  if (!started_ && RetryDue()) TryStart();
  if (!started_) {
    status = startFailure_;
  } else {
    try {
      Condition c = Observe();
      state = c.state;
      status = c.status;
    } catch (const Tango::DevFailed& e) {
      status = Describe(e);
    } catch (const std::exception& e) {
      status = e.what();
    } catch (...) {
      status = "unknown failure";
    }
  }
  const std::string note = Line::Get().PollingNote();
  if (!note.empty()) status += (status.empty() ? "" : "\n") + ("Polling: " + note);
  set_state(state);
  status_ = status;
  set_status(status_);
  return state;
}

Tango::ConstDevString Device::dev_status() {
  // Refreshes status_ first, so a Status read can also retry a failed start; the pointer returned
  // lasts until status_ next changes.
  dev_state();
  return status_.c_str();
}

std::string Device::Property(const std::string& name, const std::string& def) const {
  if (!Tango::Util::_UseDb) return def;
  Tango::DbData data;
  data.push_back(Tango::DbDatum(name));
  const_cast<Device*>(this)->get_db_device()->get_property(data);
  if (data[0].is_empty()) return def;
  std::string value;
  data[0] >> value;
  return value;
}

long Device::NumberProperty(const std::string& name, long def, long lo, long hi) const {
  const std::string text = Property(name, "");
  // Unset and empty both give def, which is not checked against lo and hi.
  if (text.empty()) return def;
  long v = 0;
  if (!ParseLong(text, &v) || v < lo || v > hi)
    Refuse(Origin(name), "property " + name + " is '" + text + "'; give a whole number from " + std::to_string(lo) +
                             " to " + std::to_string(hi));
  return v;
}

long Device::NameNumber(long def) const {
  const std::string& name = const_cast<Device*>(this)->get_name();
  size_t end = name.size(), start = end;
  while (start > 0 && name[start - 1] >= '0' && name[start - 1] <= '9') --start;
  long v = 0;
  // "axis3" gives 3 and "axis012" gives 12; no trailing digits, or more than five, gives def.
  if (start == end || end - start > 5 || !ParseLong(name.substr(start), &v)) return def;
  return v;
}

}  // namespace brenikmotion
