// ports: the serial ports of this machine, their stable names, and whether
// this user may open them. Nothing is opened: opening a line can move its
// modem lines, and with them whatever hangs on the other end.
#include <dirent.h>
#include <fcntl.h>
#include <grp.h>
#include <limits.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include "ctl.h"
#include "ctl_line.h"

namespace brenikctl {
namespace {

std::vector<std::string> Entries(const std::string& folder) {
  std::vector<std::string> names;
  if (DIR* d = opendir(folder.c_str())) {
    while (const dirent* e = readdir(d))
      if (e->d_name[0] != '.') names.push_back(e->d_name);
    closedir(d);
  }
  return names;
}

// ttyUSB, ttyACM and ttyS with their number, in that order, numbers as
// numbers (ttyS2 before ttyS10).
int Kind(const std::string& name, long* number) {
  static const char* const kinds[] = {"ttyUSB", "ttyACM", "ttyS"};
  for (int k = 0; k < 3; ++k) {
    const std::string prefix = kinds[k];
    if (name.compare(0, prefix.size(), prefix) != 0 || name.size() == prefix.size() ||
        name.size() > prefix.size() + 6 || name.find_first_not_of("0123456789", prefix.size()) != std::string::npos)
      continue;
    *number = std::stol(name.substr(prefix.size()));
    return k;
  }
  return -1;
}

std::string Mode(mode_t m) {
  std::string s = S_ISCHR(m) ? "c" : S_ISDIR(m) ? "d" : "-";
  const char* rwx = "rwxrwxrwx";
  for (int i = 0; i < 9; ++i) s += (m & (0400 >> i)) ? rwx[i] : '-';
  return s;
}

std::string GroupName(gid_t gid) {
  const group* g = getgrgid(gid);
  return g ? g->gr_name : std::to_string(gid);
}

// "" when this user may read and write it, else why not and what to do.
std::string Access(const std::string& path) {
  if (faccessat(AT_FDCWD, path.c_str(), R_OK | W_OK, AT_EACCESS) == 0) return "";
  if (errno != EACCES && errno != EPERM) return "";
  struct stat st {};
  if (stat(path.c_str(), &st) != 0) return "";
  const std::string group = GroupName(st.st_gid);
  const std::string owned = "it is " + Mode(st.st_mode) + " " + [&] {
    const passwd* p = getpwuid(st.st_uid);
    return p ? std::string(p->pw_name) : std::to_string(st.st_uid);
  }() + ":" + group;
  if ((st.st_mode & 060) != 060)
    return "no access for you: " + owned + ", and only its owner may both read and write it";
  // A user just added to the group has it only in sessions started since.
  const passwd* me = getpwuid(geteuid());
  if (const struct group* g = getgrgid(st.st_gid); g && me)
    for (char* const* member = g->gr_mem; *member; ++member)
      if (std::string(*member) == me->pw_name)
        return "no access for you yet: " + owned + "; you were added to group " + group +
               " after this session began: log in again";
  return "no access for you: " + owned + ", and you are not in group " + group + "; join it with: sudo usermod -aG " +
         group + " $USER (then log in again)";
}

class Ports : public StandaloneCommand {
 public:
  void Add(CLI::App& app) override {
    app_ = app.add_subcommand("ports", "the serial ports here, their stable names, and whether you may open them");
    // A stand-in for /dev, for tests; not for users.
    app_->add_option("--dev", dev_, "")->group("");
  }
  bool Parsed() const override { return app_->parsed(); }

  int Run(Where&, const std::vector<std::string>& given) override {
    if (!given.empty()) throw BadArgument("ports looks at this machine's devices; it takes no " + given.front());
    const std::string byId = dev_ + "/serial/by-id";
    // Stable name -> the device it stands for.
    std::vector<std::pair<std::string, std::string>> links;
    for (const std::string& name : Entries(byId)) {
      char target[PATH_MAX];
      const std::string link = byId + "/" + name;
      if (realpath(link.c_str(), target)) links.emplace_back(link, target);
    }
    std::sort(links.begin(), links.end());

    std::vector<std::pair<std::pair<int, long>, std::string>> devices;
    for (const std::string& name : Entries(dev_)) {
      long number = 0;
      const int kind = Kind(name, &number);
      if (kind >= 0) devices.push_back({{kind, number}, name});
    }
    std::sort(devices.begin(), devices.end());

    if (links.empty() && devices.empty()) {
      std::printf("no serial ports under %s (ttyUSB, ttyACM, ttyS); an adapter plugged in shows here\n", dev_.c_str());
      return 0;
    }
    if (!links.empty()) {
      std::printf("by id (the same name whichever order adapters are plugged in):\n");
      for (const auto& [link, target] : links) std::printf("  %s -> %s\n", link.c_str(), target.c_str());
    }
    std::printf("devices:\n");
    std::vector<std::string> empty;
    size_t width = 0;
    for (const auto& device : devices) width = std::max(width, dev_.size() + 1 + device.second.size());
    for (const auto& [order, name] : devices) {
      const std::string path = dev_ + "/" + name;
      // Most ttyS are places for UARTs the machine does not have.
      if (order.first == 2 && NoUart(name)) {
        empty.push_back(name);
        continue;
      }
      const std::string access = Access(path);
      if (access.empty())
        std::printf("  %s\n", path.c_str());
      else
        std::printf("  %-*s  %s\n", static_cast<int>(width), path.c_str(), access.c_str());
    }
    if (!empty.empty())
      std::printf("  %s/%s%s%s: no UART behind %s\n", dev_.c_str(), empty.front().c_str(),
                  empty.size() > 1 ? " to " : "", empty.size() > 1 ? empty.back().c_str() : "",
                  empty.size() > 1 ? "them" : "it");
    std::printf("name one with --device, as in: brenikctl --device %s scan\n",
                links.empty() ? (dev_ + "/" + devices.front().second).c_str() : links.front().first.c_str());
    return 0;
  }

 private:
  bool NoUart(const std::string& name) const {
    if (dev_ != "/dev") return false;
    std::ifstream in("/sys/class/tty/" + name + "/type");
    int type = -1;
    return (in >> type) && type == 0;
  }

  CLI::App* app_ = nullptr;
  std::string dev_ = "/dev";
};

}  // namespace

std::unique_ptr<StandaloneCommand> MakePortsCommand() { return std::make_unique<Ports>(); }

}  // namespace brenikctl
