// brenikctl console: the command, and the line and server the console runs
// on. What it keeps to is told in console.h.
#include <pthread.h>
#include <signal.h>

#include <algorithm>
#include <cstdio>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "console.h"
#include "path_axis.h"

namespace brenikctl {
namespace console {

// The page's times are unsigned; the monotonic clock does not go below zero, so the cast loses
// nothing.
uint64_t Now() { return static_cast<uint64_t>(NowMs()); }

// std::unique drops only neighbouring duplicates, hence the sort before it: axes 3 1 3 become 1 3.
// Each remaining axis gets its entry in axes_ here, and the token is drawn anew for each Console.
Console::Console(const Options& o, const Where& w) : opt_(o), where_(w), token_(RandomToken()), startMs_(Now()) {
  std::sort(opt_.axes.begin(), opt_.axes.end());
  opt_.axes.erase(std::unique(opt_.axes.begin(), opt_.axes.end()), opt_.axes.end());
  for (uint32_t n : opt_.axes) axes_[n].number = n;
}

// The frame tap holds this, so it goes first; a frame arriving later would call into an object
// being torn down. Then the axes and controllers are let go before net_ and sys_, through which
// the line was reached.
Console::~Console() {
  bmc::SetFrameTap({});
  for (auto& [n, a] : axisObjects_) a = bmc::Ref<TolAxis>();
  controllerObjects_.clear();
  net_ = bmc::Ref<TolNetInterface>();
  sys_ = bmc::Ref<TolvaControlSystem>();
}

// ---- the line -------------------------------------------------------------------

void Console::OpenLine() {
  // The console searches the rate itself, with its progress on the page; the
  // port starts at 9600 as every opened port does.
  Where w = where_;
  // Only the copy is changed. where_.rate stays 0, and Serve later takes that 0 as the sign to
  // start the search.
  if (w.rate == 0) w.rate = 9600;
  line_.Open(w, false);
  sys_ = line_.sys;
  net_ = line_.net;
  // With --sim or --device there is no COM name to show, so COM1 is used and ComPortPath supplies
  // the path behind it.
  portName_ = where_.sim || where_.port.empty() ? "COM1" : where_.port;
  portPath_ = bmc::ComPortPath(portName_);
  LONG rate = 0;
  net_->get_BaudRate(&rate);
  // A throwaway table is built only to learn its X and Y steps; if that fails, the two fields keep
  // their earlier values. The inner scope lets go of the table before the two axes under it are
  // released.
  PathAxis* dx = PathAxis::Dry(0);
  PathAxis* dy = PathAxis::Dry(0);
  {
    bmc::Ref<TolXYTable> dry;
    if (SUCCEEDED(sys_->CreateXYTable(dx, dy, dry.put()))) {
      dry->get_XStep(&xStep_);
      dry->get_YStep(&yStep_);
    }
  }
  dx->Release();
  dy->Release();
  // Taken only now, so that the mutex is not held during the calls on the line. lineOpen_ is set
  // last, when the fields above are ready.
  std::lock_guard<std::mutex> lock(mutex_);
  rate_ = rate;
  timeout_ = where_.timeoutMs;
  lineOpen_ = true;
}

// Made on first use and kept. If MakeAxis throws, the entry stays empty and the next call tries
// again; ControllerObject works the same way.
bmc::Ref<TolAxis>& Console::AxisObject(uint32_t n) {
  bmc::Ref<TolAxis>& axis = axisObjects_[n];
  if (!axis) axis = line_.MakeAxis(n);
  return axis;
}

bmc::Ref<TolvaController>& Console::ControllerObject(uint32_t address) {
  bmc::Ref<TolvaController>& c = controllerObjects_[address];
  if (!c) Check(sys_->get_MotionController(static_cast<LONG>(address), c.put()), "MotionController");
  return c;
}

// ---- running ----------------------------------------------------------------------

// Binds the server and tells where the page is; false when it cannot listen.
bool Console::Listen(HttpServer& server) {
  // The port comes from Bind and not from the options, because --http-port 0 lets the system
  // choose one, and the names and the printed address below need the real number.
  const int boundPort = server.Bind(opt_.listen, opt_.httpPort);
  if (boundPort <= 0) {
    std::fprintf(stderr, "brenikctl console: cannot listen on %s port %d\n", opt_.listen.c_str(), opt_.httpPort);
    return false;
  }
  const std::string port = std::to_string(boundPort);
  // A colon marks an IPv6 address, which needs brackets before a port: ::1 with port 8080 becomes
  // [::1]:8080.
  const bool v6 = opt_.listen.find(':') != std::string::npos;
  const std::string here = (v6 ? "[" + opt_.listen + "]" : opt_.listen) + ":" + port;
  hosts_ = {"127.0.0.1:" + port, "localhost:" + port, "[::1]:" + port, here};
  for (const std::string& h : opt_.allowHosts) hosts_.insert(h + ":" + port);
  // The wildcard addresses can be listened on but are no address to open, so the loopback address
  // is shown in their place.
  const std::string shown = opt_.listen == "0.0.0.0" || opt_.listen == "::" ? "127.0.0.1:" + port : here;

  if (opt_.listen != "127.0.0.1" && opt_.listen != "::1" && opt_.listen != "localhost")
    std::fprintf(stderr,
                 "brenikctl console: listening on %s, beyond this machine: anyone with the address and its "
                 "token can move the motors\n",
                 opt_.listen.c_str());
  std::printf("brenikctl console on %s (%s)%s\n", portName_.c_str(), portPath_.c_str(),
              where_.sim ? ", simulated" : "");
  if (line_.Simulated()) {
    std::printf("simulator frame log: %s\n", line_.LogPath().c_str());
    std::printf("simulator control line: %s\n", line_.ControlPath().c_str());
  }
  std::printf("open http://%s/?token=%s\n", shown.c_str(), token_.c_str());
  std::printf("Ctrl-C ends it (motions the page started are stopped first)\n");
  // Without this the address could sit in the buffer when stdout is a pipe, as the program goes on
  // to serve and prints nothing more until the end.
  std::fflush(stdout);
  return true;
}

int Console::Run() {
  // SIGINT and SIGTERM are taken by one thread, which ends the server; every
  // other thread (the server's included) is born with them blocked.
  sigset_t signals;
  sigemptyset(&signals);
  sigaddset(&signals, SIGINT);
  sigaddset(&signals, SIGTERM);
  sigaddset(&signals, SIGHUP);
  pthread_sigmask(SIG_BLOCK, &signals, nullptr);
  // A browser that closes its connection early would otherwise end the whole program with SIGPIPE;
  // ignored, the write just fails.
  signal(SIGPIPE, SIG_IGN);

  // Both taps are set before OpenLine, so the traffic of opening the line is seen too. OnTrace and
  // OnFrame must therefore cope with a line that is not open yet.
  const TraceTap::Listening traced = TraceTap::Listen([this](const std::string& line) { OnTrace(line); });
  bmc::SetFrameTap([this](const bmc::TappedFrame& frame) { OnFrame(frame); });
  OpenLine();

  HttpServer server;
  Routes(server);
  if (!Listen(server)) return 1;
  return Serve(server, signals);
}

// Serves until a signal or the server ends, then stops what the page
// started before the threads are joined.
int Console::Serve(HttpServer& server, const sigset_t& signals) {
  std::thread poller([this] { PollLoop(); });
  std::thread watcher([this] { WatchLoop(); });
  // Stopping the server makes server.Run below return, and the rest of the shutdown then happens
  // on the calling thread, not on this one.
  std::thread waiter([&server, signals] {
    int sig = 0;
    sigwait(&signals, &sig);
    server.Stop();
  });
  // The first search runs at once, so that the page opens on a live line.
  if (where_.rate == 0) {
    std::string refusal;
    StartJob(
        "search", [this] { return Search(); }, &refusal);
  }
  server.Run();

  {
    // Changed under the mutex so that a thread between testing quit_ and going to sleep cannot
    // miss the wake-up that follows.
    std::lock_guard<std::mutex> lock(mutex_);
    quit_ = true;
  }
  wake_.notify_all();
  StopAll("console ending", true);
  poller.join();
  watcher.join();
  if (job_.joinable()) job_.join();
  // The waiter still waits when the server ended some other way.
  pthread_kill(waiter.native_handle(), SIGTERM);
  // SIGTERM is blocked here as in the other threads, so it ends the sigwait and not the program.
  waiter.join();
  std::printf("console ended\n");
  return 0;
}

namespace {

class ConsoleCmd : public StandaloneCommand {
 public:
  void Add(CLI::App& app) override {
    app_ = app.add_subcommand("console", "a local web page: the line live, jog and move, data log, XY paths, trace");
    app_->add_option("--listen", o_.listen,
                     "the address to listen on (default 127.0.0.1, loopback only; the page moves motors)");
    app_->add_option("--http-port", o_.httpPort, "the port to listen on (default: any free one)")
        ->check(Whole(0, 65535, "a port"));
    app_->add_option("--allow-host", o_.allowHosts,
                     "another host name the page may be reached by (with --listen on another address)");
    app_->add_option("--axes", o_.axes, "the axes shown and polled (default 1 2 3 4)")
        ->check(Whole(0, 254, "an axis number"))
        ->expected(1, 16);
    app_->add_option("--controllers", o_.controllers, "the controller addresses a scan reads (default 1)")
        ->check(Whole(0, 254, "a controller address"))
        ->expected(1, 16);
    app_->add_option("--x-axis", o_.xAxis, "the XY table's X axis (default 1)")->check(Whole(0, 254, "an axis number"));
    app_->add_option("--y-axis", o_.yAxis, "the XY table's Y axis (default 2)")->check(Whole(0, 254, "an axis number"));
    app_->add_option("--poll-hz", o_.pollHz, "live polls a second at most (default 20)")
        ->check(Whole(1, 100, "a rate of polls"));
    app_->add_option("--heartbeat-ms", o_.heartbeatMs,
                     "a controlling page not heard of for this long is gone (default 600)")
        ->check(Whole(100, 10000, "a time in ms"));
  }
  bool Parsed() const override { return app_->parsed(); }

  // Serves the page until SIGINT or SIGTERM.
  int Run(Where& where, const std::vector<std::string>&) override {
    // Main runs the standalone commands before its own check of the same options, so the console
    // has to make it itself.
    if (!where.sim && where.port.empty() && where.device.empty())
      throw BadArgument("say where the controller is: --sim, --port COMn or --device PATH");
    if (o_.xAxis == o_.yAxis) throw BadArgument("console: X and Y must be different axes");
    Options o = o_;
    // The table's axes must be among those shown and polled. With --axes 3 4 and the default X and
    // Y the list becomes 3 4 1 2, which the Console constructor sorts.
    for (uint32_t n : {o.xAxis, o.yAxis})
      if (std::find(o.axes.begin(), o.axes.end(), n) == o.axes.end()) o.axes.push_back(n);
    Console console(o, where);
    return console.Run();
  }

 private:
  CLI::App* app_ = nullptr;
  Options o_;
};

}  // namespace
}  // namespace console

std::unique_ptr<StandaloneCommand> MakeConsoleCommand() { return std::make_unique<console::ConsoleCmd>(); }

}  // namespace brenikctl
