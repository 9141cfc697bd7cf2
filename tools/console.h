// brenikctl console: a local web page that shows the line live, jogs and
// moves the axes, plots the data log and draws the XY table's paths.
#pragma once

#include <CLI/CLI.hpp>
#include <cstdint>
#include <string>
#include <vector>

namespace brenikctl {

// Where the controller is: brenikctl's line options, as parsed.
struct ConsoleLine {
  bool sim = false;
  std::string simPath;  // empty: $BRENIK_SIM, else next to brenikctl
  int32_t simRate = 9600;
  bool wireTiming = false;
  std::string port;    // COM1..COM9; empty: COM1
  std::string device;  // the device behind the port, or empty
  int32_t rate = 0;    // 0: search
  int32_t timeoutMs = 300;
};

class ConsoleCommand {
 public:
  // Registers the "console" command and its options on app.
  explicit ConsoleCommand(CLI::App& app);
  bool Parsed() const { return command_->parsed(); }
  // Serves the page until SIGINT or SIGTERM; the exit code.
  int Run(const ConsoleLine& line);

  struct Options {
    std::string listen = "127.0.0.1";
    int httpPort = 0;  // 0: any free port
    std::vector<std::string> allowHosts;
    std::vector<uint32_t> axes = {1, 2, 3, 4};
    std::vector<uint32_t> controllers = {1};
    uint32_t xAxis = 1, yAxis = 2;
    int pollHz = 20;
    int heartbeatMs = 600;
  };

 private:
  CLI::App* command_;
  Options options_;
};

}  // namespace brenikctl
