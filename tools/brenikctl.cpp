// brenikctl: a command-line host of the library.
//
//   brenikctl demo [--rate N]
//     Starts the built-in device simulator on a pseudo-terminal (at N baud,
//     default 19200), opens it as COM1 through the automation objects exactly
//     as a script host would, searches the rate, probes with an echo and
//     prints every frame that crossed the line.
#include <cstdio>
#include <cstdlib>
#include <string>

#include "runtime/com.h"
#include "runtime/portmap.h"
#include "server/comobject.h"
#include "server/interfaces.h"
#include "sim/controller_model.h"
#include "sim/pty_server.h"

namespace {

void PrintFrame(const bmc::sim::LogEntry& e, uint32_t start) {
  std::printf("  %6u ms  %s  %6d baud ", e.timeMs - start,
              e.dir == bmc::sim::LogEntry::Dir::ToDevice ? "host -> device" : "device -> host", e.lineRate);
  for (uint8_t b : e.bytes) std::printf(" %02X", b);
  std::printf("\n");
}

bool Step(const char* what, HRESULT hr) {
  if (SUCCEEDED(hr)) {
    std::printf("%s: ok\n", what);
    return true;
  }
  std::printf("%s: failed (0x%08X) %s\n", what, static_cast<unsigned>(hr),
              bmc::TakeErrorDescription().value_or("").c_str());
  return false;
}

int Demo(int32_t rate) {
  bmc::sim::ControllerModel model;
  model.SetPresentRate(rate);
  bmc::sim::PtyServer server(model);
  if (!server.Start()) {
    std::fprintf(stderr, "brenikctl: no pseudo-terminal for the simulator\n");
    return 1;
  }
  bmc::SetComPortPath(1, server.LinePath());
  std::printf("simulated controller at %d baud on %s, opened as COM1\n", rate, server.LinePath().c_str());

  bmc::Ref<TolvaControlSystem> system;
  if (!Step("create BrenikMotionCtrl.TolvaControlSystem.1",
            bmc::CreateInstanceByProgID("BrenikMotionCtrl.TolvaControlSystem.1", TolvaControlSystem::Iid(),
                                        reinterpret_cast<void**>(system.put()))))
    return 1;
  bmc::Ref<TolNetInterface> net;
  if (!Step("NetInterface", system->get_NetInterface(net.put()))) return 1;

  BSTR type = bmc::AllocBstr("RS232"), port = bmc::AllocBstr("COM1");
  bool ok = Step("NetworkType = RS232", net->put_NetworkType(type)) && Step("PortName = COM1", net->put_PortName(port)) &&
            Step("Timeout = 300", net->put_Timeout(300)) && Step("BaudRate = 0 (rate search)", net->put_BaudRate(0));
  SysFreeString(type);
  SysFreeString(port);
  LONG found = 0;
  if (ok && SUCCEEDED(net->get_BaudRate(&found))) std::printf("BaudRate now %d\n", found);
  ok = ok && Step("Echo = 1", net->put_Echo(1));

  std::printf("frames on the line:\n");
  const auto log = model.Log();
  for (const auto& e : log) PrintFrame(e, log.front().timeMs);
  net = bmc::Ref<TolNetInterface>();
  system = bmc::Ref<TolvaControlSystem>();
  server.Stop();
  std::printf(ok ? "demo finished: controller found and answering\n" : "demo failed\n");
  return ok ? 0 : 1;
}

}  // namespace

int main(int argc, char** argv) {
  const std::string verb = argc > 1 ? argv[1] : "";
  if (verb == "demo") {
    int32_t rate = 19200;
    if (argc > 3 && std::string(argv[2]) == "--rate") rate = std::atoi(argv[3]);
    return Demo(rate);
  }
  std::fprintf(stderr, "usage: brenikctl demo [--rate N]\n");
  return 2;
}
