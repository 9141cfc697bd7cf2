// The one line a BrenikMotion server drives: its system object and network
// interface, shared by every device of the process, the turn each library
// call takes on it (a Stop ahead of every call still waiting), why it was
// lost, and the polling the devices ask of it.
#pragma once

#include <BrenikMotionCtrl.h>
#include <tango.h>

#include <cstdint>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "ctl_pace.h"

namespace brenikmotion {

struct LineSettings {
  std::string port;         // a device path or a device server URL
  int32_t rate = 0;         // 0: search the rate table for the controller, then 115200
  int32_t timeoutMs = 300;  // reply time-out
  double pollShare = 0.5;   // of the line's time, at most, for the polls
};

// Throws DevFailed for a failed library call: the catalogue's text and
// code, and the port's reason when there is one. what names the member
// ("BrenikAxis::Position").
void Check(HRESULT hr, const std::string& what);
// Throws DevFailed for an argument refused before anything is sent.
[[noreturn]] void Refuse(const std::string& what, const std::string& reason);
// A DevFailed's first description, for Status.
std::string Describe(const Tango::DevFailed& e);

enum class Turn { Normal, Stop };

class Line {
 public:
  static Line& Get();

  // The server's command-line settings; a BrenikLine device's properties
  // override them.
  void SetDefaults(const LineSettings& settings);
  const LineSettings& Defaults() const { return defaults_; }
  // Opens the line with these settings (again, if it was open with others).
  void Open(const LineSettings& settings);
  // Opens it with the defaults unless it is open already.
  void EnsureOpen();
  bool IsOpen() const;
  LineSettings Settings() const;

  // One library call with the line to itself. Stop goes ahead of every
  // normal call still waiting. The port's reason of a failure is kept for
  // the next Check on this thread.
  HRESULT Run(const std::function<HRESULT()>& call, Turn turn = Turn::Normal);
  // Run, then Check.
  void Call(const std::string& what, const std::function<HRESULT()>& call, Turn turn = Turn::Normal) {
    Check(Run(call, turn), what);
  }

  // Held by the caller: a BrenikLine Init may open the line anew meanwhile.
  bmc::Ref<TolvaControlSystem> System() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return sys_;
  }
  bmc::Ref<TolNetInterface> Net() const {
    std::lock_guard<std::mutex> lock(mutex_);
    return net_;
  }
  // Why the line is lost (hung up, vanished, cannot be opened); empty while
  // it works.
  std::string Lost() const;
  // A bus address a device of this server answers to, for Probe.
  void NoteAddress(uint16_t address);
  // One exchange to see whether a lost line has come back.
  void Probe();

  // The milliseconds one exchange takes at the line's present rate.
  double ExchangeMs() const;

  // Polling: devices ask for their periods while they are made; once every
  // device is there, the periods are set, lengthened where together they
  // would take more than the allowed share of the line's time.
  // start sets the period it is given.
  void AskPolling(Tango::DeviceImpl* device, const std::string& name, int periodMs, int exchanges,
                  std::function<void(int)> start);
  void ForgetPolling(Tango::DeviceImpl* device);
  void ApplyPolling();
  // Empty, or why the periods were lengthened.
  std::string PollingNote() const;

 private:
  Line() = default;
  void OpenLocked(const LineSettings& settings);
  // With the line to itself: opens the port of a lost line again at the
  // rate it had, at most once a second.
  void Reopen();

  mutable std::mutex mutex_;  // the fields below, not the turns
  LineSettings defaults_, settings_;
  bool open_ = false;
  bmc::Ref<TolvaControlSystem> sys_;
  bmc::Ref<TolNetInterface> net_;
  std::string lost_, pollingNote_;
  struct Poll {
    Tango::DeviceImpl* device;
    std::string name;
    int periodMs, exchanges;
    std::function<void(int)> start;
  };
  std::vector<Poll> polls_;
  bool pollingApplied_ = false;
  int probeAddress_ = -1;
  LONG rate_ = 0;            // the rate the line had when it was last open
  int64_t reopenAtMs_ = 0;   // the next try to open a lost line

  brenikctl::LineGate gate_;
};

}  // namespace brenikmotion
