// scan: the rate search, with a bar over the rates tried, then an echo to
// each bus address asked for, and the identity of each controller that
// answered.
#include <unistd.h>

#include <cstdio>

#include "ctl.h"
#include "ctl_line.h"

namespace brenikctl {
namespace {

// Probes a run of bus addresses one at a time on an already open line and prints what each
// answering one says of itself. The option's text passes RangeCheck while the command line is
// parsed, and ParseRange later splits it the same way into two inclusive ends. Run then echoes to
// each address in rising order, with progress going to stderr and results to stdout, and asks
// Identity for details only where the echo succeeded.
struct Range {
  uint32_t first = 0, last = 0;
};

// "A" or "A-B", each a bus address.
std::string RangeCheck(const std::string& s) {
  // The search starts at index 1, so a leading minus stays part of the first number and is judged
  // by the check below: "-5" is one value, while "1-16" splits into "1" and "16".
  const size_t dash = s.find('-', 1);
  std::string first = s.substr(0, dash), last = dash == std::string::npos ? first : s.substr(dash + 1);
  for (std::string* end : {&first, &last}) {
    const std::string why = Whole(0, 254, "a bus address")(*end);
    if (!why.empty()) return why + " (a range is A-B, as in 1-16)";
  }
  // Both ends have passed the number check by now, so they can be converted and compared; "16-1"
  // ends here.
  if (std::stoul(first) > std::stoul(last)) return s + " runs backwards; give the lower address first, as in 1-16";
  return "";
}

// Does no checking of its own and relies on RangeCheck having accepted the text. A lone "7" gives
// {7, 7}.
Range ParseRange(const std::string& s) {
  const size_t dash = s.find('-', 1);
  const uint32_t first = static_cast<uint32_t>(std::stoul(s.substr(0, dash)));
  return {first, dash == std::string::npos ? first : static_cast<uint32_t>(std::stoul(s.substr(dash + 1)))};
}

// Each probe on stderr, over itself on a terminal, a line each elsewhere.
class Progress {
 public:
  explicit Progress(const Range& range) : range_(range), tty_(isatty(STDERR_FILENO) == 1) {}
  // Wipes the bar when an exception leaves Run early; after a normal end Clear has already reset
  // shown_.
  ~Progress() {
    if (tty_ && shown_) std::fprintf(stderr, "\r%60s\r", "");
  }
  void Probing(uint32_t address) {
    if (!tty_) return;
    std::fflush(stdout);
    // For the range 5-8, address 6 shows as "2 of 4".
    std::fprintf(stderr, "\rprobing address %u (%u of %u)   ", address, address - range_.first + 1, Count());
    shown_ = true;
  }
  void Silent(uint32_t address) {
    if (tty_) return;
    std::fflush(stdout);
    std::fprintf(stderr, "address %u: no answer\n", address);
  }
  // Before a line on stdout.
  void Clear() {
    if (tty_ && shown_) std::fprintf(stderr, "\r%60s\r", "");
    shown_ = false;
  }
  // Both ends count, so 1-16 is 16 addresses.
  uint32_t Count() const { return range_.last - range_.first + 1; }

 private:
  Range range_;
  bool tty_;
  bool shown_ = false;
};

// Unavailable and Failure become the text for this address, so a controller that cannot be read
// does not end the scan.
std::string Identity(Line& line, uint32_t address) {
  try {
    bmc::Ref<TolvaController> c = Controller(line, address);
    ULONG serial = 0, version = 0;
    LONG date = 0;
    Check(c->get_SerialNumber(&serial), "SerialNumber");
    Check(c->get_SoftwareVersion(&version), "SoftwareVersion");
    Check(c->get_SoftwareDateTime(&date), "SoftwareDateTime");
    char text[160];
    std::snprintf(text, sizeof text, "serial number %lu, software version %lu (0x%08lX), software date %ld (0x%08lX)",
                  static_cast<unsigned long>(serial), static_cast<unsigned long>(version),
                  static_cast<unsigned long>(version), static_cast<long>(date), static_cast<unsigned long>(date));
    return text;
  } catch (const Unavailable&) {
    return "answered (this build has no controller class to read its identity)";
  } catch (const Failure& e) {
    return std::string("answered, but its identity could not be read: ") + e.what();
  }
}

class Scan : public Command {
 public:
  void Add(CLI::App& app) override {
    app_ = app.add_subcommand("scan",
                              "search the rate the controller answers at, move it to 115200, then list the "
                              "controllers that answer at the addresses asked for");
    app_->add_option("--addresses", addresses_,
                     "the bus addresses to probe, A or A-B (0 to 254; default 0, where the search probes)")
        ->check(RangeCheck);
  }
  bool Parsed() const override { return app_->parsed(); }
  bool Searches() const override { return true; }

  void Run(Context& context) override {
    const Range range = ParseRange(addresses_);
    Progress progress(range);
    uint32_t answered = 0;
    for (uint32_t address = range.first; address <= range.last; ++address) {
      progress.Probing(address);
      const HRESULT hr = context.line.net->put_Echo(address);
      if (FAILED(hr)) bmc::TakePortFailure();
      const std::optional<std::string> text = FAILED(hr) ? bmc::TakeErrorDescription() : std::nullopt;
      // A failure that carries a description counts as silence. One without it falls through and
      // is counted as answered.
      if (FAILED(hr) && text) {
        progress.Silent(address);
        continue;
      }
      progress.Clear();
      ++answered;
      // An echo that came back different is a device, but not one that
      // speaks as a controller does.
      std::printf(
          "address %u: %s\n", address,
          FAILED(hr) ? "a reply, but not the echo a controller gives" : Identity(context.line, address).c_str());
      // Shows each result at once even when stdout is a pipe, as later probes may take a while.
      std::fflush(stdout);
    }
    progress.Clear();
    std::printf("%u of %u address%s answered\n", answered, progress.Count(), progress.Count() == 1 ? "" : "es");
  }

 private:
  CLI::App* app_ = nullptr;
  std::string addresses_ = "0";
};

}  // namespace

std::unique_ptr<Command> MakeScanCommand() { return std::make_unique<Scan>(); }

}  // namespace brenikctl
