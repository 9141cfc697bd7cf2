// The line brenikctl works on: where the controller is (the options before
// the command), the system object and its network interface, and under
// --sim the simulator it starts, with its frame log and control line. Also
// the one tap on the library's trace that progress bars and the motion
// guard listen to.
#pragma once

#include <BrenikMotionCtrl.h>

#include <CLI/CLI.hpp>

#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

#include "clock.h"
#include "frames.h"
#include "sim_process.h"

namespace brenikctl {

// Options before the command: where the controller is.
struct Where {
  bool sim = false;
  std::string simPath;
  int32_t simRate = 9600;
  bool wireTiming = false;
  std::string port;
  std::string device;
  int32_t rate = 0;  // 0: search
  int32_t timeoutMs = 300;
  int32_t pollMs = 5;
};

// The options before the command, which say where the controller is, on
// the program's app.
class LineOptions {
 public:
  LineOptions(CLI::App& app, Where* where);
  // After parsing: a simulated controller starts at the rate asked for,
  // unless told otherwise.
  void Settle();
  // The names of those that fix the line (--sim, --sim-rate, --port,
  // --device, --rate) and were given.
  std::vector<std::string> Given() const;
  // Every option name these are known by ("--device"...).
  static const std::set<std::string>& Names();

 private:
  Where* where_;
  CLI::Option *sim_, *simRate_, *port_, *device_, *rate_;
};

// The library's trace lines, handed to every listener in the order they
// started listening. The library has one sink; this is it.
class TraceTap {
 public:
  using Listener = std::function<void(const std::string&)>;
  // Listens until the returned object goes.
  class Listening {
   public:
    explicit Listening(size_t id) : id_(id) {}
    ~Listening();
    Listening(const Listening&) = delete;
    Listening& operator=(const Listening&) = delete;

   private:
    size_t id_;
  };
  [[nodiscard]] static Listening Listen(Listener listener);
};

class Line {
 public:
  Line() = default;
  ~Line();
  Line(const Line&) = delete;
  Line& operator=(const Line&) = delete;

  // search: run the rate search (with a progress bar) whatever --rate says.
  // Without --rate, a line whose rate was found before is tried at that
  // rate with one echo first, and searched only when that goes unanswered.
  void Open(const Where& w, bool search);
  void Search();

  // The simulator's frames so far (under --sim only).
  std::vector<LoggedFrame> Frames() const;
  bool Simulated() const { return !logPath_.empty(); }
  // The simulator's frame log (under --sim only).
  const std::string& LogPath() const { return logPath_; }
  // The simulator's control line (under --sim only), for a harness to steer
  // the simulator while this program runs.
  std::string ControlPath() const { return sim_.ControlPath(); }

  // One command on the simulator's control line: its data lines, after an
  // "ok" answer; anything else is a failure.
  std::vector<std::string> Control(const std::string& command);
  // Where the two axes came to rest together since the last ClearTrack, as
  // the simulator saw it.
  std::vector<std::pair<int32_t, int32_t>> Track(uint32_t x, uint32_t y);
  void ClearTrack() { Control("path clear"); }

  // An axis on this line, addressed as the controller's Axis(n) would be.
  bmc::Ref<TolAxis> MakeAxis(uint32_t number);

  bmc::Ref<TolvaControlSystem> sys;
  bmc::Ref<TolNetInterface> net;

 private:
  void StartSimulator(const Where& w);
  static std::string LineKey(const std::string& path);
  bool TryRemembered();

  SimProcess sim_;
  std::string dir_, logPath_;
  // What the line's rate is remembered by; empty under --sim, whose
  // simulator starts afresh every time.
  std::string rateKey_;
  int control_ = -1;
  std::string controlBuffer_;
};

// The rates found on each line, kept between runs in the user's state
// folder ($XDG_STATE_HOME/brenikctl, else ~/.local/state/brenikctl).
class RateMemory {
 public:
  // key: the device path (resolved) or URL the line is reached by.
  static std::optional<int32_t> Recall(const std::string& key);
  // Best effort: a state folder that cannot be written costs only the
  // next run's search.
  static void Keep(const std::string& key, int32_t rate);
  // The file, or "" when there is no state folder to keep it in.
  static std::string Path();
};

// The controller class, asked for before the line is opened, so that a
// build without it says so at once.
void RequireControllerClass();
bmc::Ref<TolvaController> Controller(Line& line, uint32_t address);

}  // namespace brenikctl
