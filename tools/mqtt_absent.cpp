// brenikctl mqtt in a build without an MQTT client: the command is there,
// and says what the build lacked.
#include "ctl.h"

namespace brenikctl {
namespace {

class MqttAbsent : public StandaloneCommand {
 public:
  void Add(CLI::App& app) override {
    app_ = app.add_subcommand("mqtt", "a bridge to an MQTT broker (not in this build)");
    app_->allow_extras();
  }
  bool Parsed() const override { return app_->parsed(); }
  int Run(Where&, const std::vector<std::string>&) override {
    throw Unavailable(
        "mqtt: this brenikctl was built without an MQTT client; build it with libpaho-mqttpp-dev, "
        "libpaho-mqtt-dev and libprotobuf-dev installed");
  }

 private:
  CLI::App* app_ = nullptr;
};

}  // namespace

std::unique_ptr<StandaloneCommand> MakeMqttCommand() { return std::make_unique<MqttAbsent>(); }

}  // namespace brenikctl
