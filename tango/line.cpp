#include "line.h"

#include <algorithm>
#include <cmath>
#include <chrono>
#include <cstdio>
#include <thread>

namespace brenikmotion {

namespace {

// The port's reason of the calling thread's last failed call, kept from Run
// until the Check that reports it.
thread_local std::string t_portReason;

// A reason that speaks of one device not answering leaves the line itself
// working; any other one (hung up, vanished, cannot be opened) means the
// line is gone until it comes back.
bool DeviceReason(const std::string& why) {
  return why.rfind("no reply from address", 0) == 0 || why.find(" of 8 bytes from address ") != std::string::npos ||
         why.rfind("check bytes wrong", 0) == 0;
}

// The catalogue code in a description, "0000002B" of "...Internal Error(0000002B)".
std::string CodeOf(const std::string& text) {
  const size_t open = text.rfind('(');
  if (open == std::string::npos || text.size() < open + 10 || text[open + 9] != ')') return "";
  const std::string code = text.substr(open + 1, 8);
  return code.find_first_not_of("0123456789ABCDEF") == std::string::npos ? code : "";
}

}  // namespace

void Check(HRESULT hr, const std::string& what) {
  const std::string why = std::exchange(t_portReason, std::string());
  if (SUCCEEDED(hr)) return;
  std::string text = bmc::TakeErrorDescription().value_or("");
  const std::string code = CodeOf(text);
  if (text.empty()) {
    char buf[40];
    std::snprintf(buf, sizeof buf, "failed with 0x%08X", static_cast<unsigned>(hr));
    text = buf;
  }
  Tango::Except::throw_exception(code.empty() ? "BrenikMotion_Failed" : "BrenikMotion_" + code,
                                 why.empty() ? text : text + ": " + why, what);
}

void Refuse(const std::string& what, const std::string& reason) {
  Tango::Except::throw_exception("BrenikMotion_BadArgument", reason, what);
}

std::string Describe(const Tango::DevFailed& e) {
  if (e.errors.length() == 0) return "failed";
  return std::string(e.errors[0].desc.in());
}

Line& Line::Get() {
  static Line* line = new Line;  // lives as long as the server's devices
  return *line;
}

void Line::SetDefaults(const LineSettings& settings) {
  std::lock_guard<std::mutex> lock(mutex_);
  defaults_ = settings;
}

bool Line::IsOpen() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_;
}

LineSettings Line::Settings() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return open_ ? settings_ : defaults_;
}

void Line::EnsureOpen() {
  LineSettings settings;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (open_) return;
    settings = defaults_;
  }
  Open(settings);
}

void Line::Open(const LineSettings& settings) {
  if (settings.port.empty())
    Refuse("BrenikLine::Port", "no port: set the BrenikLine device's Port property or start the server with --port");
  {
    // The devices' objects keep the line they were made on (and its port
    // open), so a BrenikLine that starts again with the same line keeps it.
    std::lock_guard<std::mutex> lock(mutex_);
    if (open_ && settings.port == settings_.port && settings.rate == settings_.rate &&
        settings.timeoutMs == settings_.timeoutMs) {
      settings_.pollShare = settings.pollShare;
      return;
    }
  }
  gate_.Normal([&] { OpenLocked(settings); });
}

void Line::OpenLocked(const LineSettings& settings) {
  // Every call below fails with the library's text; the port's reason
  // rides along, and a failure to open is a lost line too.
  auto step = [this](const char* what, HRESULT hr) {
    if (SUCCEEDED(hr)) return;
    t_portReason = bmc::TakePortFailure();
    {
      std::lock_guard<std::mutex> lock(mutex_);
      lost_ = t_portReason.empty() ? "the line cannot be opened" : t_portReason;
    }
    Check(hr, what);
  };
  bmc::Ref<TolvaControlSystem> sys;
  bmc::Ref<TolNetInterface> net;
  if (!bmc::SetComPortPath(1, settings.port))
    Refuse("BrenikLine::Port", "the port '" + settings.port + "' is refused: " +
                                   bmc::TakeErrorDescription().value_or("not a device path or device server URL"));
  step("TolvaControlSystem", bmc::CreateInstanceByProgID("BrenikMotionCtrl.TolvaControlSystem.1",
                                                          TolvaControlSystem::Iid(),
                                                          reinterpret_cast<void**>(sys.put())));
  step("TolvaControlSystem::NetInterface", sys->get_NetInterface(net.put()));
  step("TolNetInterface::NetworkType", net->put_NetworkType(bmc::Bstr("RS232").get()));
  step("TolNetInterface::Timeout", net->put_Timeout(settings.timeoutMs));
  step("TolNetInterface::PortName", net->put_PortName(bmc::Bstr("COM1").get()));
  if (settings.rate != 9600) step("TolNetInterface::BaudRate", net->put_BaudRate(settings.rate));
  LONG rate = 0;
  net->get_BaudRate(&rate);
  std::lock_guard<std::mutex> lock(mutex_);
  rate_ = rate;
  // The old system object goes only now: the devices' objects were made
  // on it, and keep working on the line it opened until they are made anew.
  sys_ = sys;
  net_ = net;
  settings_ = settings;
  open_ = true;
  lost_.clear();
}

void Line::Reopen() {
  const int64_t now = std::chrono::duration_cast<std::chrono::milliseconds>(
                          std::chrono::steady_clock::now().time_since_epoch())
                          .count();
  LONG rate = 0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (lost_.empty() || !net_ || now < reopenAtMs_) return;
    reopenAtMs_ = now + 1000;
    rate = rate_;
  }
  // A line that hung up stays down for the handle that had it: the port is
  // opened anew, at the rate the controller was left at; the objects made
  // on it go on.
  if (SUCCEEDED(net_->put_PortName(bmc::Bstr("COM1").get())) && rate != 9600) net_->put_BaudRate(rate);
  bmc::TakePortFailure();
  bmc::TakeErrorDescription();
}

HRESULT Line::Run(const std::function<HRESULT()>& call, Turn turn) {
  HRESULT hr = E_FAIL;
  std::string why;
  auto exchange = [&] {
    try {
      Reopen();
      hr = call();
      if (FAILED(hr)) why = bmc::TakePortFailure();
    } catch (...) {
      // The library lets nothing out; a host-side failure in the call is
      // this call's failure all the same.
      hr = E_FAIL;
    }
  };
  if (turn == Turn::Stop)
    gate_.Urgent(exchange);
  else
    gate_.Normal(exchange);
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (SUCCEEDED(hr)) {
      lost_.clear();
    } else if (!why.empty() && !DeviceReason(why)) {
      lost_ = why;
    }
  }
  t_portReason = why;
  return hr;
}

std::string Line::Lost() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return lost_;
}

void Line::NoteAddress(uint16_t address) {
  std::lock_guard<std::mutex> lock(mutex_);
  if (probeAddress_ < 0) probeAddress_ = address;
}

void Line::Probe() {
  bmc::Ref<TolNetInterface> net = Net();
  USHORT address = 1;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    if (probeAddress_ >= 0) address = static_cast<USHORT>(probeAddress_);
  }
  if (!net) return;
  USHORT msg = 0, p1 = 0, p2 = 0;
  // Any device's answer proves the line; the port's reason says whether a
  // failure is the line's.
  Run([&] { return net->SendCommand(address, 14, 0, 0, &msg, &p1, &p2); });
  t_portReason.clear();
  bmc::TakeErrorDescription();
}

double Line::ExchangeMs() const {
  LONG rate = 0;
  bmc::Ref<TolNetInterface> net = Net();
  if (!net || FAILED(net->get_BaudRate(&rate)) || rate <= 0) rate = 9600;
  // Sixteen bytes of ten bits each way and back, and the device's turn.
  return 16 * 10 * 1000.0 / rate + 0.3;
}

void Line::AskPolling(Tango::DeviceImpl* device, const std::string& name, int periodMs, int exchanges,
                      std::function<void(int)> start) {
  bool now = false;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    polls_.push_back({device, name, periodMs, exchanges, std::move(start)});
    now = pollingApplied_;
  }
  // A device that starts late (its drive answered again, or Init): the
  // admin device takes the new periods once this device's call is over,
  // since Tango holds the device meanwhile and polling would wait for it.
  if (now) std::thread([this] { ApplyPolling(); }).detach();
}

void Line::ForgetPolling(Tango::DeviceImpl* device) {
  std::lock_guard<std::mutex> lock(mutex_);
  polls_.erase(std::remove_if(polls_.begin(), polls_.end(), [&](const Poll& p) { return p.device == device; }),
               polls_.end());
}

void Line::ApplyPolling() {
  std::vector<Poll> polls;
  double share = 0;
  const double exchangeMs = ExchangeMs();
  {
    std::lock_guard<std::mutex> lock(mutex_);
    pollingApplied_ = true;
    polls = polls_;
    for (const Poll& p : polls)
      if (p.periodMs > 0) share += p.exchanges * exchangeMs / p.periodMs;
    const double allowed = settings_.pollShare > 0 ? settings_.pollShare : defaults_.pollShare;
    const double stretch = share > allowed ? share / allowed : 1.0;
    if (stretch > 1.0) {
      char buf[200];
      std::snprintf(buf, sizeof buf,
                    "the configured polling periods would take %.0f%% of the line's time; "
                    "they are lengthened %.2f times to keep the polls within %.0f%%",
                    share * 100, stretch, allowed * 100);
      pollingNote_ = buf;
    } else {
      pollingNote_.clear();
    }
    for (Poll& p : polls) p.periodMs = static_cast<int>(std::ceil(p.periodMs * stretch));
  }
  for (const Poll& p : polls) {
    if (p.periodMs <= 0) continue;
    try {
      p.start(p.periodMs);
    } catch (const Tango::DevFailed& e) {
      std::fprintf(stderr, "BrenikMotion: polling %s of %s: %s\n", p.name.c_str(), p.device->get_name().c_str(),
                   Describe(e).c_str());
    } catch (...) {
      // Also on a thread of its own, where nothing may escape.
      std::fprintf(stderr, "BrenikMotion: polling %s of %s failed\n", p.name.c_str(), p.device->get_name().c_str());
    }
  }
}

std::string Line::PollingNote() const {
  std::lock_guard<std::mutex> lock(mutex_);
  return pollingNote_;
}

}  // namespace brenikmotion
