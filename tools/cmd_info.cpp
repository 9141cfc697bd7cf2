// info: the controller's identity and faults.
#include <cstdio>

#include "cmd_info.h"
#include "ctl.h"
#include "ctl_line.h"

namespace brenikctl {

// Collects the numbers and the fault texts before printing anything, so a Check that throws leaves
// no half-printed report. The version and the date are shown both as plain numbers and in hex,
// without being interpreted.
void PrintControllerInfo(Line& line, uint32_t address) {
  bmc::Ref<TolvaController> c = Controller(line, address);
  ULONG serial = 0, version = 0;
  LONG date = 0, faults = 0;
  Check(c->get_SerialNumber(&serial), "SerialNumber");
  Check(c->get_SoftwareVersion(&version), "SoftwareVersion");
  Check(c->get_SoftwareDateTime(&date), "SoftwareDateTime");
  Check(c->get_Error(&faults), "Error");
  // Taken through the same controller object, from the fault word just read, so the texts listed
  // at the end belong to the hex value printed above them.
  const std::vector<std::string> texts = FaultTexts(c.get(), faults);
  std::printf("controller %u\n", address);
  std::printf("  serial number     %lu\n", static_cast<unsigned long>(serial));
  std::printf("  software version  %lu (0x%08lX)\n", static_cast<unsigned long>(version),
              static_cast<unsigned long>(version));
  std::printf("  software date     %ld (0x%08lX)\n", static_cast<long>(date), static_cast<unsigned long>(date));
  std::printf("  faults            0x%08lX%s\n", static_cast<unsigned long>(faults), faults ? "" : " (none)");
  for (const std::string& t : texts) std::printf("    %s\n", t.c_str());
}

namespace {

class Info : public Command {
 public:
  void Add(CLI::App& app) override {
    app_ = app.add_subcommand("info", "the controller's serial number, version, date and faults");
    app_->add_option("--address", address_, "the controller's bus address (0 to 254, default 1)")
        ->check(Whole(0, 254, "a bus address"));
  }
  bool Parsed() const override { return app_->parsed(); }
  // Main calls this for each parsed command before it makes the Line, so a missing controller
  // class is reported before the port or the simulator is touched.
  void Require() const override { RequireControllerClass(); }
  void Run(Context& context) override { PrintControllerInfo(context.line, address_); }

 private:
  CLI::App* app_ = nullptr;
  // Used when --address is not given; the help text names the same default.
  uint32_t address_ = 1;
};

}  // namespace

std::unique_ptr<Command> MakeInfoCommand() { return std::make_unique<Info>(); }

}  // namespace brenikctl
