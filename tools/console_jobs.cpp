// The console's long tasks, each run as the one job of its time: the rate
// search, reading controllers, the data log, the XY table's paths and an
// axis's homing. Every exchange goes through the gate, so a STOP overtakes
// whatever a job has still to send.
#include <algorithm>
#include <cmath>
#include <sstream>

#include "console.h"
#include "path_axis.h"
#include "protocol/protocol.h"

namespace brenikctl {
namespace console {

std::string Console::Search() {
  {
    std::lock_guard<std::mutex> lock(mutex_);
    searching_ = true;
    searchStep_ = -1;
    searchStates_.assign(std::size(bmc::protocol::kLineRates), "");
  }
  // The whole search holds the line: no poll may talk at a rate in between.
  const HRESULT hr = gate_.Normal([&] { return net_->put_BaudRate(0); });
  LONG rate = 0;
  gate_.Normal([&] { return net_->get_BaudRate(&rate); });
  std::lock_guard<std::mutex> lock(mutex_);
  searching_ = false;
  rate_ = rate;
  if (FAILED(hr)) {
    bmc::TakeErrorDescription();
    for (std::string& s : searchStates_)
      if (s == "probing" || s.empty()) s = "no answer";
    throw Failure("no controller answered at any rate");
  }
  return "controller found; line now at " + std::to_string(rate) + " baud";
}

// ---- controllers --------------------------------------------------------------------

// Throws Failure at the first read that fails; v keeps what was read.
void Console::ReadControllerInto(TolvaController* c, ControllerView& v) {
  auto call = [&](auto&& f, const char* what) { Check(gate_.Normal(f), what); };
  call([&] { return c->get_SerialNumber(&v.serial); }, "SerialNumber");
  v.found = true;
  call([&] { return c->get_SoftwareVersion(&v.version); }, "SoftwareVersion");
  call([&] { return c->get_SoftwareDateTime(&v.date); }, "SoftwareDateTime");
  call([&] { return c->get_Error(&v.faults); }, "Error");
  v.faultTexts = gate_.Normal([&] { return FaultTexts(c, v.faults); });
  for (LONG i = 1; i <= 16; ++i) {
    LONG in = 0, out = 0;
    call([&] { return c->get_DigitalInput(static_cast<ULONG>(i), &in); }, "DigitalInput");
    call([&] { return c->get_DigitalOutput(i, &out); }, "DigitalOutput");
    v.digitalIn.push_back(in);
    v.digitalOut.push_back(out);
  }
  for (ULONG d = 1; d <= 12; ++d) {
    LONG in = 0;
    call([&] { return c->get_DifferentialInput(d, &in); }, "DifferentialInput");
    v.differentialIn.push_back(in);
  }
  for (ULONG ch = 1; ch <= 6; ++ch) {
    FLOAT a = 0;
    call([&] { return c->get_AnalogInput(ch, &a); }, "AnalogInput");
    v.analogIn.push_back(a);
  }
}

std::string Console::ReadController(uint32_t address) {
  ControllerView v;
  v.address = address;
  try {
    ReadControllerInto(gate_.Normal([&] { return ControllerObject(address).get(); }), v);
  } catch (const Failure& e) {
    v.error = e.what();
  }
  std::lock_guard<std::mutex> lock(mutex_);
  controllers_[address] = v;
  if (!v.error.empty()) throw Failure("controller " + std::to_string(address) + ": " + v.error);
  return "controller " + std::to_string(address) + " read";
}

std::string Console::ScanControllers() {
  std::string found;
  for (uint32_t address : opt_.controllers) {
    try {
      ReadController(address);
      found += (found.empty() ? "" : ", ") + std::to_string(address);
    } catch (const Failure&) {
    }
  }
  return found.empty() ? "no controller answered" : "controllers found: " + found;
}

// Checked by the request before it came here.
std::string Console::CaptureDataLog(DataLogCapture cap, long samples, long time, const std::string& trigger) {
  auto call = [&](auto&& f, const std::string& what) { Check(gate_.Normal(f), what); };
  TolvaController* c = gate_.Normal([&] { return ControllerObject(cap.address).get(); });
  for (size_t k = 0; k < cap.channels.size(); ++k)
    call([&] { return c->put_DataLogChannel(cap.channels[k], cap.axis, cap.signals[k]); }, "DataLogChannel");
  if (time >= 0) call([&] { return c->put_DataLogTime(time); }, "DataLogTime");
  call([&] { return c->put_DataLogAutoTrigger(trigger == "auto" ? 1 : 0); }, "DataLogAutoTrigger");
  if (trigger == "now") call([&] { return c->TriggerDataLog(); }, "TriggerDataLog");
  call([&] { return c->get_DataLogTime(&cap.sampleTime); }, "DataLogTime");
  cap.samples.resize(cap.channels.size());
  for (size_t k = 0; k < cap.channels.size(); ++k)
    for (long i = 0; i < samples; ++i) {
      if (abort_) throw Failure("stopped");
      LONG v = 0;
      call([&] { return c->get_DataLog(static_cast<LONG>(cap.channels[k]), static_cast<ULONG>(i), &v); }, "DataLog");
      cap.samples[k].push_back(v);
      std::lock_guard<std::mutex> lock(mutex_);
      jobProgress_ = std::to_string(static_cast<long>(k) * samples + i + 1) + " of " +
                     std::to_string(static_cast<long>(cap.channels.size()) * samples) + " samples read";
    }
  std::lock_guard<std::mutex> lock(mutex_);
  dataLog_ = std::move(cap);
  ++dataLogVersion_;
  return std::to_string(samples) + " samples of " + std::to_string(dataLog_->channels.size()) + " channels";
}

// ---- the XY table's paths -------------------------------------------------------------

Points PathPoints(const std::string& shape, std::pair<int32_t, int32_t> start, const PathAxis& x, const PathAxis& y) {
  Points points;
  if (shape == "line") points.push_back(start);
  const Points targets = PairedTargets(x, y);
  points.insert(points.end(), targets.begin(), targets.end());
  return points;
}

// At least as many points as the shape can command from the table's
// position, from its arguments alone: a line makes one move per step of its
// longer side, an ellipse at most one per step of each semi-axis in each
// quadrant. Checked before any point is computed.
size_t Console::PathBound(const std::string& shape, const std::vector<int32_t>& a) {
  LONG x0, y0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    x0 = axes_[opt_.xAxis].position;
    y0 = axes_[opt_.yAxis].position;
  }
  const double sx = std::max<double>(1, std::abs(static_cast<double>(xStep_)));
  const double sy = std::max<double>(1, std::abs(static_cast<double>(yStep_)));
  if (shape == "line")
    return static_cast<size_t>(
               std::max(std::abs(static_cast<double>(a[0]) - x0) / sx, std::abs(static_cast<double>(a[1]) - y0) / sy)) +
           2;
  const double rx = std::abs((static_cast<double>(a[2]) - a[0]) / 2),
               ry = std::abs((static_cast<double>(a[1]) - a[3]) / 2);
  const double bound = 4 * (rx / sx + ry / sy + 3);
  return bound > 1e12 ? static_cast<size_t>(1e12) : static_cast<size_t>(bound);
}

std::string BudgetRefusal(size_t bound) {
  return "the path would command up to " + std::to_string(bound) + " points, more than the " +
         std::to_string(kPointBudget) + " a path may have; draw it smaller or in parts";
}

// The points a path will command, computed by a table over two axes that
// move nothing, from where the table stands now (*from), once the bound
// says they are few enough.
Points Console::Preview(const std::string& shape, const std::vector<int32_t>& a, std::pair<int32_t, int32_t>* from,
                        std::string* error) {
  const size_t bound = PathBound(shape, a);
  if (bound > kPointBudget) {
    *error = BudgetRefusal(bound);
    return {};
  }
  LONG x0, y0;
  {
    std::lock_guard<std::mutex> lock(mutex_);
    x0 = axes_[opt_.xAxis].position;
    y0 = axes_[opt_.yAxis].position;
  }
  *from = {x0, y0};
  PathAxis* dx = PathAxis::Dry(x0);
  PathAxis* dy = PathAxis::Dry(y0);
  Points points;
  bmc::Ref<TolXYTable> dry;
  HRESULT hr = sys_->CreateXYTable(dx, dy, dry.put());
  if (SUCCEEDED(hr)) hr = dry->put_XStep(xStep_);
  if (SUCCEEDED(hr)) hr = dry->put_YStep(yStep_);
  if (SUCCEEDED(hr)) {
    hr = DrawShape(dry.get(), shape, a);
    points = PathPoints(shape, {x0, y0}, *dx, *dy);
  }
  if (FAILED(hr)) *error = bmc::TakeErrorDescription().value_or("the table refused the path");
  dx->Release();
  dy->Release();
  return points;
}

std::string Console::RunPath(const std::string& shape, const std::vector<int32_t>& a) {
  TolAxis *rx = nullptr, *ry = nullptr;
  gate_.Normal([&] {
    rx = AxisObject(opt_.xAxis).get();
    ry = AxisObject(opt_.yAxis).get();
    return 0;
  });
  LONG x0 = 0, y0 = 0;
  Check(gate_.Normal([&] { return rx->get_EncoderPosition(&x0); }), "X EncoderPosition");
  Check(gate_.Normal([&] { return ry->get_EncoderPosition(&y0); }), "Y EncoderPosition");
  const PathAxis::Through through = [this](const std::function<HRESULT()>& call) { return gate_.Normal(call); };
  PathAxis* px = PathAxis::Over(rx, through, &abort_, x0);
  PathAxis* py = PathAxis::Over(ry, through, &abort_, y0);
  bmc::Ref<TolXYTable> table;
  HRESULT hr = sys_->CreateXYTable(px, py, table.put());
  {
    std::lock_guard<std::mutex> lock(mutex_);
    xyShape_ = shape;
    xyCommanded_.clear();
    xyTrack_.assign(1, {x0, y0});
    xyRunning_ = SUCCEEDED(hr);
    xyAxes_ = {px, py};
    started_.insert({opt_.xAxis, opt_.yAxis});
  }
  wake_.notify_all();  // the poller follows the path from its start
  if (SUCCEEDED(hr)) hr = table->put_Enable(1);
  if (SUCCEEDED(hr)) hr = shape == "home" ? table->Home(a[0], a[1], a[2], a[3]) : DrawShape(table.get(), shape, a);
  const std::string error = FAILED(hr) ? bmc::TakeErrorDescription().value_or("failed") : "";
  LONG xe = 0, ye = 0;
  const bool aborted = abort_;
  if (!aborted) {
    gate_.Normal([&] { return rx->get_EncoderPosition(&xe); });
    gate_.Normal([&] { return ry->get_EncoderPosition(&ye); });
  }
  {
    std::lock_guard<std::mutex> lock(mutex_);
    xyRunning_ = false;
    xyAxes_.clear();
    xyCommanded_ = PathPoints(shape, {x0, y0}, *px, *py);
    if (!aborted && (xyTrack_.empty() || xyTrack_.back() != std::pair<int32_t, int32_t>{xe, ye}))
      xyTrack_.emplace_back(xe, ye);
    started_.erase(opt_.xAxis);
    started_.erase(opt_.yAxis);
  }
  table = bmc::Ref<TolXYTable>();
  px->Release();
  py->Release();
  if (aborted) throw Failure(shape + " stopped by STOP ALL");
  if (!error.empty()) throw Failure(shape + ": " + error);
  if (shape == "home") return "table homed at (" + std::to_string(xe) + ", " + std::to_string(ye) + ")";
  return std::to_string(xyCommanded_.size()) + " points";
}

// One axis as the table homes two: the limit, then the index pulse at the
// table's homing speed, the axis's own maximum velocity put back after.
std::string Console::HomeAxis(uint32_t axis, LONG direction, LONG distance) {
  const std::string name = "axis " + std::to_string(axis) + " ";
  TolAxis* ax = gate_.Normal([&] { return AxisObject(axis).get(); });
  auto call = [&](const std::function<HRESULT()>& f, const std::string& what) {
    if (abort_) throw Failure(name + "home stopped");
    Check(gate_.Normal(f), name + what);
  };
  auto waitDone = [&] {
    for (LONG done = 0; !done;) call([&] { return ax->get_Done(&done); }, "Done");
  };
  MarkMoving(axis);
  call([&] { return ax->SeekLimit(direction, distance); }, "SeekLimit");
  call([&] { return ax->EnableDone(1); }, "EnableDone");
  waitDone();
  FLOAT saved = 0;
  call([&] { return ax->get_MaxVelocity(&saved); }, "MaxVelocity");
  call([&] { return ax->put_MaxVelocity(2000.0f); }, "MaxVelocity");
  std::string failed;
  try {
    call([&] { return ax->SeekIndex(direction, static_cast<ULONG>(distance)); }, "SeekIndex");
    waitDone();
  } catch (const Failure& e) {
    failed = e.what();
  }
  if (!abort_) call([&] { return ax->put_MaxVelocity(saved); }, "MaxVelocity");
  {
    std::lock_guard<std::mutex> lock(mutex_);
    started_.erase(axis);
  }
  if (!failed.empty()) throw Failure(failed);
  LONG at = 0;
  call([&] { return ax->get_EncoderPosition(&at); }, "EncoderPosition");
  return name + "homed at " + std::to_string(at);
}

}  // namespace console
}  // namespace brenikctl
