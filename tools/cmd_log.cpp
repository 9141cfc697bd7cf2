// log: the controller's data log, its channels and trigger, the samples as
// CSV and as a plot.
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <fstream>
#include <optional>

#include "ctl.h"
#include "ctl_line.h"
#include "ctl_svg.h"

namespace brenikctl {
namespace {

// Returns an empty string for a good value, as CLI11 expects of a check. The order of the tests
// matters: the = must be at index 1 before s[0] is looked at, and the size limit leaves at most
// four digits, so stoul cannot overflow. 0=2 passes; 3=2 fails on the channel and 0=9 on the
// signal.
std::string ChannelCheck(const std::string& s) {
  const size_t eq = s.find('=');
  if (eq != 1 || s.size() < 3 || s.size() > 6 || s[0] < '0' || s[0] > '2' ||
      s.find_first_not_of("0123456789", 2) != std::string::npos || std::stoul(s.substr(2)) > 8)
    return "expected C=SIGNAL with C 0..2 and SIGNAL 0..8, got " + s;
  return "";
}

// One exchange a sample: a full log is thousands of them, seconds on a
// slow line. Told on stderr, over itself on a terminal, else at every
// tenth.
class ReadProgress {
 public:
  // total must not be 0, since Read divides by it; Run keeps to this with at least one channel and
  // at least one sample.
  explicit ReadProgress(uint32_t total) : total_(total), tty_(isatty(STDERR_FILENO) == 1) {}
  ~ReadProgress() { Done(); }
  void Read() {
    ++done_;
    // With 300 samples the value turns 1 at sample 30 and 10 at sample 300. shownTenth_ starts at
    // 0, so away from a terminal the first message comes at the 30th sample.
    const uint32_t tenth = done_ * 10 / total_;
    if (!tty_ && tenth == shownTenth_) return;
    shownTenth_ = tenth;
    // Pushes out what was printed earlier, so that it stands before the progress when both streams
    // go to the same place.
    std::fflush(stdout);
    std::fprintf(stderr, "%sreading the data log: %u of %u samples%s", tty_ ? "\r" : "", done_, total_,
                 tty_ ? "" : "\n");
    open_ = tty_;
  }
  // Ends the line that \r keeps overwriting. Run calls it before printing on, and the destructor
  // calls it again when a read throws, so that the error starts on a line of its own; open_ makes
  // the second call do nothing.
  void Done() {
    if (open_) std::fprintf(stderr, "\n");
    open_ = false;
  }

 private:
  uint32_t total_, done_ = 0, shownTenth_ = 0;
  bool tty_, open_ = false;
};

// Settings that were given are written first, then the configuration is read back and printed, and
// then the samples are fetched, one call each. The files come last, so a read that fails half way
// leaves no partial CSV or plot.
class Log : public Command {
 public:
  void Add(CLI::App& app) override {
    app_ = app.add_subcommand("log", "the controller's data log: channels, trigger, samples (CSV, SVG)");
    app_->add_option("--address", address_, "the controller's bus address (0 to 254, default 1)")
        ->check(Whole(0, 254, "a bus address"));
    app_->add_option("--axis", axis_, "the axis the channels' signals belong to (0 to 254)")
        ->check(Whole(0, 254, "an axis number"));
    app_->add_option("--channel", channels_, "C=SIGNAL: channel C (0..2) records signal SIGNAL (0..8)")
        ->check(ChannelCheck);
    app_->add_option("--time", time_, "sample time (0 to 65535)")->check(Whole(0, 65535, "a sample time"));
    app_->add_option("--auto-trigger", autoTrigger_, "recording starts by itself (on or off)")->check(OnOff());
    app_->add_flag("--trigger", trigger_, "start a recording");
    app_->add_option("--samples", samples_, "samples to read from each channel (1 to 1001, default 100)")
        ->check(Whole(1, 1001, "a number of samples"));
    app_->add_option("--csv", csv_, "write the samples to this CSV file");
    app_->add_option("--svg", svg_, "plot the samples into this SVG file");
  }
  bool Parsed() const override { return app_->parsed(); }
  void Require() const override { RequireControllerClass(); }

  void Run(Context& context) override {
    bmc::Ref<TolvaController> c = Controller(context.line, address_);
    std::vector<uint32_t> read;
    for (const std::string& choice : channels_) {
      // ChannelCheck has already vouched for the form, so the = is there and both numbers convert.
      // If a channel is named twice, the later signal replaces the earlier one and the channel is
      // read twice.
      const size_t eq = choice.find('=');
      const uint32_t ch = static_cast<uint32_t>(std::stoul(choice.substr(0, eq)));
      const LONG signal = std::stol(choice.substr(eq + 1));
      Check(c->put_DataLogChannel(ch, axis_, signal), "DataLogChannel " + choice);
      read.push_back(ch);
    }
    // time_ and autoTrigger_ are optional so that leaving them out keeps the device's setting,
    // while 0 and off are still values to be written.
    if (time_) Check(c->put_DataLogTime(*time_), "DataLogTime");
    if (autoTrigger_) Check(c->put_DataLogAutoTrigger(*autoTrigger_ ? 1 : 0), "DataLogAutoTrigger");
    if (trigger_) Check(c->TriggerDataLog(), "TriggerDataLog");
    // Without --channel nothing is reconfigured, and all three channels are read with the signals
    // they already have.
    if (read.empty()) read = {0, 1, 2};

    LONG sampleTime = 0;
    ULONG autoOn = 0;
    Check(c->get_DataLogTime(&sampleTime), "DataLogTime");
    Check(c->get_DataLogAutoTrigger(&autoOn), "DataLogAutoTrigger");
    std::printf("data log of controller %u: sample time %ld, auto trigger %s\n", address_,
                static_cast<long>(sampleTime), autoOn ? "on" : "off");
    // signals, data and read run in parallel: index k is the same channel in each, and WriteSvg
    // relies on that for its labels.
    std::vector<LONG> signals;
    for (uint32_t ch : read) {
      LONG signal = 0;
      Check(c->get_DataLogChannel(ch, axis_, &signal), "DataLogChannel " + std::to_string(ch));
      signals.push_back(signal);
      std::printf("  channel %u: signal %ld\n", ch, static_cast<long>(signal));
    }
    std::vector<std::vector<LONG>> data(read.size());
    ReadProgress progress(static_cast<uint32_t>(read.size()) * samples_);
    for (size_t k = 0; k < read.size(); ++k) {
      for (uint32_t i = 0; i < samples_; ++i) {
        LONG v = 0;
        Check(c->get_DataLog(static_cast<LONG>(read[k]), i, &v),
              "DataLog channel " + std::to_string(read[k]) + " sample " + std::to_string(i));
        data[k].push_back(v);
        progress.Read();
      }
    }
    progress.Done();
    std::printf("  %u samples a channel\n", samples_);
    if (!csv_.empty()) WriteCsv(read, data);
    if (!svg_.empty()) WriteSvg(read, signals, data);
  }

 private:
  void WriteCsv(const std::vector<uint32_t>& read, const std::vector<std::vector<LONG>>& data) const {
    std::ofstream out(csv_);
    out << "sample";
    for (uint32_t ch : read) out << ",channel" << ch;
    out << "\n";
    for (uint32_t i = 0; i < samples_; ++i) {
      out << i;
      for (const auto& d : data) out << "," << d[i];
      out << "\n";
    }
    // One test is enough for the whole file: a failed open or write leaves the stream in its
    // failed state, which is still there after the flush.
    if (!out.flush()) throw Failure("cannot write " + csv_);
    std::printf("  samples written to %s\n", csv_.c_str());
  }

  void WriteSvg(const std::vector<uint32_t>& read, const std::vector<LONG>& signals,
                const std::vector<std::vector<LONG>>& data) const {
    constexpr double kW = 800, kH = 300, kM = 40;
    // Starting from 0 keeps zero inside the plotted range: samples from 50 to 80 are drawn on a
    // scale of 0 to 80. The two are equal only if every sample is 0, and hi then becomes 1 to
    // avoid a division by zero.
    LONG lo = 0, hi = 0;
    for (const auto& d : data)
      for (LONG v : d) lo = std::min(lo, v), hi = std::max(hi, v);
    if (hi == lo) hi = lo + 1;
    const char* colours[] = {"#1f77b4", "#d62728", "#2ca02c"};
    Svg svg(kW, kH);
    svg.Path("M" + std::to_string(kM) + " " + std::to_string(kM / 2) + " V" + std::to_string(kH - kM) + " H" +
                 std::to_string(kW - kM / 2),
             "stroke=\"black\" fill=\"none\"");
    svg.Text(
        kM, kH - kM / 4,
        "sample 0 .. " + std::to_string(samples_ - 1) + "; values " + std::to_string(lo) + " .. " + std::to_string(hi));
    // The plot area is 740 by 240 units. With values from -100 to 300, sy is 0.6, so 300 lands at
    // y 20, 0 at y 200 and -100 on the axis at y 260, as y grows downwards. A single sample would
    // give a width of 0 steps, hence the max.
    const double sx = (kW - kM * 1.5) / std::max<uint32_t>(samples_ - 1, 1), sy = (kH - kM * 1.5) / double(hi - lo);
    for (size_t k = 0; k < data.size(); ++k) {
      Svg::Points points;
      for (uint32_t i = 0; i < samples_; ++i) points.emplace_back(kM + i * sx, kH - kM - (data[k][i] - lo) * sy);
      // The modulo keeps the index inside the three colours when repeated channels give more than
      // three curves.
      svg.Polyline(points, std::string("fill=\"none\" stroke=\"") + colours[k % 3] + "\"");
      svg.Text(kW - 200, 20 + 16 * k, "channel " + std::to_string(read[k]) + ": signal " + std::to_string(signals[k]),
               colours[k % 3]);
    }
    svg.Save(svg_);
    std::printf("  plot written to %s\n", svg_.c_str());
  }

  CLI::App* app_ = nullptr;
  uint32_t address_ = 1;
  // Passed along with the channel both when a signal is set and when it is read back, so the two
  // calls speak of the same axis.
  uint32_t axis_ = 0;
  std::vector<std::string> channels_;  // C=SIGNAL
  std::optional<int32_t> time_;
  std::optional<bool> autoTrigger_;
  bool trigger_ = false;
  uint32_t samples_ = 100;
  std::string csv_, svg_;
};

}  // namespace

std::unique_ptr<Command> MakeLogCommand() { return std::make_unique<Log>(); }

}  // namespace brenikctl
