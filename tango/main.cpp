// BrenikMotion: the controllers, axes, XY tables and data logs of one line
// as Tango devices.
//
//   BrenikMotion INSTANCE [--port PATH] [--rate N] [--timeout MS]
//                [--poll-budget PERCENT] [Tango's options]
//
// The options before Tango's are the line's defaults, for a server run
// without a database (-nodb -dlist ...); a BrenikLine device's properties
// override them. Tango does not authenticate its clients, so the server
// listens on loopback unless an -ORBendPoint says otherwise.
#include <cstdio>
#include <cstring>
#include <string>
#include <vector>

#include "devices.h"

void Tango::DServer::class_factory() {
  std::vector<Tango::DeviceClass*> classes;
  brenikmotion::AddClasses(classes);
  for (Tango::DeviceClass* c : classes) add_class(c);
}

namespace {

bool Number(const char* text, long lo, long hi, long* out) {
  return brenikmotion::ParseLong(text, out) && *out >= lo && *out <= hi;
}

}  // namespace

int main(int argc, char** argv) {
  brenikmotion::LineSettings defaults;
  std::vector<char*> args{argv[0]};
  bool endpoint = false;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    long v = 0;
    const bool ours = a == "--port" || a == "--rate" || a == "--timeout" || a == "--poll-budget";
    if (ours && i + 1 >= argc) return std::fprintf(stderr, "BrenikMotion: %s needs a value\n", a.c_str()), 2;
    if (a == "--port") {
      defaults.port = argv[++i];
    } else if (a == "--rate") {
      if (!Number(argv[++i], 0, 921600, &v)) return std::fprintf(stderr, "BrenikMotion: --rate %s\n", argv[i]), 2;
      defaults.rate = static_cast<int32_t>(v);
    } else if (a == "--timeout") {
      if (!Number(argv[++i], -1, 600000, &v)) return std::fprintf(stderr, "BrenikMotion: --timeout %s\n", argv[i]), 2;
      defaults.timeoutMs = static_cast<int32_t>(v);
    } else if (a == "--poll-budget") {
      if (!Number(argv[++i], 1, 100, &v)) return std::fprintf(stderr, "BrenikMotion: --poll-budget %s\n", argv[i]), 2;
      defaults.pollShare = v / 100.0;
    } else {
      if (a.rfind("-ORBendPoint", 0) == 0 && a.rfind("-ORBendPointPublish", 0) != 0) endpoint = true;
      args.push_back(argv[i]);
    }
  }
  static char orbEndpoint[] = "-ORBendPoint", loopback[] = "giop:tcp:127.0.0.1:";
  if (!endpoint) {
    args.push_back(orbEndpoint);
    args.push_back(loopback);
  }
  args.push_back(nullptr);
  brenikmotion::Line::Get().SetDefaults(defaults);

  try {
    Tango::Util* tg = Tango::Util::init(static_cast<int>(args.size() - 1), args.data());
    tg->server_init(false);
    brenikmotion::Line::Get().ApplyPolling();
    std::printf("Ready to accept request\n");
    std::fflush(stdout);
    tg->server_run();
    tg->server_cleanup();
  } catch (const std::bad_alloc&) {
    std::fprintf(stderr, "BrenikMotion: out of memory\n");
    return 1;
  } catch (const CORBA::Exception& e) {
    Tango::Except::print_exception(e);
    return 1;
  }
  return 0;
}
