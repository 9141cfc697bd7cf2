// brenikctl: the command-line host of the library, a program on its public
// API like any user's. It drives a controller on a serial port (--port COMn,
// --device PATH) or on a simulator it starts itself (--sim).
//
//   brenikctl ports
//   brenikctl --sim scan --addresses 1-4
//   brenikctl --sim axis 1 enable move 1000 move 0 read
//   brenikctl --sim trace axis 1 move 500
//   brenikctl --device /dev/ttyUSB0 info
//   brenikctl --sim xy --svg path.svg ellipse 0 2000 4000 0
//   brenikctl demo
//
// Each command is a file of its own (cmd_*.cpp) behind the Command
// interface; this file holds the options before the command and the table
// of commands.
#include <cstdio>

#include "ctl.h"
#include "ctl_line.h"
#include "ctl_motion.h"

namespace brenikctl {

// The command table. A new command is a file of its own with a Make...
// function, and one line here.
std::vector<std::unique_ptr<Command>> LineCommands() {
  std::vector<std::unique_ptr<Command>> commands;
  commands.push_back(MakeScanCommand());
  commands.push_back(MakeAxisCommand());
  commands.push_back(MakeInfoCommand());
  commands.push_back(MakeLogCommand());
  commands.push_back(MakeXyCommand());
  return commands;
}

std::vector<std::unique_ptr<StandaloneCommand>> StandaloneCommands() {
  std::vector<std::unique_ptr<StandaloneCommand>> commands;
  commands.push_back(MakeTraceCommand());
  commands.push_back(MakeDemoCommand());
  commands.push_back(MakeConsoleCommand());
  commands.push_back(MakeMembersCommand());
  commands.push_back(MakePortsCommand());
  commands.push_back(MakeMqttCommand());
  return commands;
}

namespace {

int Main(int argc, char** argv) {
  CLI::App app{"brenikctl: drive a controller on a serial port, or on the simulator with --sim.", "brenikctl"};
  app.formatter(HelpFormatter());
  app.require_subcommand(1);
  Where where;
  LineOptions options(app, &where);

  std::vector<std::unique_ptr<Command>> commands = LineCommands();
  std::vector<std::unique_ptr<StandaloneCommand>> standalone = StandaloneCommands();
  for (auto& command : commands) command->Add(app);
  for (auto& command : standalone) command->Add(app);
  // Last, so that the commands do not take it over as their own.
  app.footer(
      "Examples:\n"
      "  brenikctl ports\n"
      "  brenikctl --sim scan --addresses 1-4\n"
      "  brenikctl --sim axis 1 enable move 1000 read\n"
      "  brenikctl --sim trace axis 1 jog 5000 stop\n"
      "  brenikctl --sim xy --svg path.svg ellipse 0 2000 4000 0\n"
      "  brenikctl --sim xy line 4000 2000 --from 0 0\n"
      "  brenikctl --device /dev/ttyUSB0 --rate 115200 info\n"
      "  brenikctl --port COM3 log --channel 0=2 --trigger --csv log.csv --svg log.svg\n"
      "  brenikctl --device /dev/ttyUSB0 mqtt --broker tcp://127.0.0.1:1883 --sparkplug plant");

  try {
    app.parse(argc, argv);
  } catch (const CLI::ParseError& e) {
    return ParseFailed(app, e);
  }
  options.Settle();
  Motions::Install();

  for (auto& command : standalone) {
    if (!command->Parsed()) continue;
    const int rc = command->Run(where, options.Given());
    Motions::HonourSignal();
    return rc;
  }
  for (auto& command : commands) {
    if (!command->Parsed()) continue;
    command->Require();
    command->Validate();
  }
  if (!where.sim && where.port.empty() && where.device.empty())
    throw BadArgument("say where the controller is: --sim, --port COMn or --device PATH");
  Line line;
  RunParsed(commands, where, line);
  Motions::HonourSignal();
  return 0;
}

}  // namespace
}  // namespace brenikctl

int main(int argc, char** argv) {
  using namespace brenikctl;
  try {
    return Main(argc, argv);
  } catch (const BadArgument& e) {
    PrintError(e.what());
    return 2;
  } catch (const Unavailable& e) {
    PrintError(e.what());
    return 3;
  } catch (const std::exception& e) {
    PrintError(e.what());
    return 1;
  }
}
