// The devices of one line: the line itself, its controllers, axes, XY
// tables and data logs, each a Tango device class of the BrenikMotion
// server.
#pragma once

#include <BrenikMotionCtrl.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "glue.h"

namespace brenikmotion {

class LineDevice : public Device {
 public:
  LineDevice(Tango::DeviceClass* cl, const std::string& name) : Device(cl, name) { init_device(); }
  ~LineDevice() override { delete_device(); }
  void SearchRate();

 protected:
  void Start() override;
  Condition Observe() override;
};

class ControllerDevice : public Device {
 public:
  ControllerDevice(Tango::DeviceClass* cl, const std::string& name) : Device(cl, name) { init_device(); }
  ~ControllerDevice() override { delete_device(); }
  TolvaController* Controller();
  uint16_t Address() const { return address_; }

 protected:
  void Start() override;
  void Shutdown() override { controller_ = {}; }
  Condition Observe() override;

 private:
  uint16_t address_ = 1;
  bmc::Ref<TolvaController> controller_;
};

class AxisDevice : public Device {
 public:
  AxisDevice(Tango::DeviceClass* cl, const std::string& name) : Device(cl, name) { init_device(); }
  ~AxisDevice() override { delete_device(); }

  // The axis, for the calls of this device and of an XY table over it.
  TolAxis* Axis();
  bool IsStarted() const { return Started(); }
  const std::string& WhyNotStarted() const { return StartFailure(); }

  LONG ReadPosition();
  void MoveTo(Tango::DevLong target);
  void MoveBy(Tango::DevLong distance);
  void JogAt(Tango::DevLong velocity);
  void Seek(bool index, const std::vector<Tango::DevLong>& args);
  void SetPosition(Tango::DevLong position);
  void StopNow();
  void SetLimit(Tango::DevFloat value, int kind);
  std::string LimitSwitch(bool positive);
  void SetLimitSwitch(bool positive, const std::string& setting);

 protected:
  void Start() override;
  void Shutdown() override { axis_ = {}, drive_ = {}; }
  Condition Observe() override;

 private:
  // Loads a move with load, then starts it.
  void Move(TolAxis* a, const std::string& origin, const std::function<HRESULT()>& load);

  uint16_t address_ = 1, number_ = 1;
  bmc::Ref<TolAxis> axis_;
  bmc::Ref<TolvaController> drive_;  // the controller at the axis's address, for its faults
  std::atomic<bool> moving_{false}, jogging_{false};
  int64_t offset_ = 0;  // SetPosition's: what the device counts from
};

class TableDevice : public Device {
 public:
  TableDevice(Tango::DeviceClass* cl, const std::string& name) : Device(cl, name) { init_device(); }
  ~TableDevice() override { delete_device(); }
  TolXYTable* Table() { return table_.get(); }
  // Starts a path in the table's own thread; kind names it.
  void Path(const std::string& kind, std::function<HRESULT(TolXYTable*)> path);
  void StopPath();
  const std::string& XName() const { return xName_; }
  const std::string& YName() const { return yName_; }

 protected:
  void Start() override;
  void Shutdown() override;
  Condition Observe() override;

 private:
  std::string xName_, yName_;
  AxisDevice *x_ = nullptr, *y_ = nullptr;
  bmc::Ref<TolXYTable> table_;
  std::atomic<bool> abort_{false}, running_{false};
  std::thread thread_;
  std::mutex mutex_;  // outcome_
  std::string outcome_;
  bool failed_ = false;
};

class LogDevice : public Device {
 public:
  LogDevice(Tango::DeviceClass* cl, const std::string& name) : Device(cl, name) { init_device(); }
  ~LogDevice() override { delete_device(); }
  TolvaController* Controller();
  void Capture();
  std::vector<Tango::DevLong> Samples(int channel);
  double Progress() const { return progress_.load(); }
  Tango::DevLong samples = 100;  // to read of each channel

 protected:
  void Start() override;
  void Shutdown() override;
  Condition Observe() override;

 private:
  uint16_t address_ = 1;
  bmc::Ref<TolvaController> controller_;
  std::thread thread_;
  std::atomic<bool> running_{false}, abort_{false};
  std::atomic<double> progress_{0};
  std::mutex mutex_;  // samples_, outcome_
  std::vector<Tango::DevLong> samples_[3];
  std::string outcome_;
  bool failed_ = false;
};

// The server's class table: Tango calls it once, in this order, so that a
// table finds its axes made.
void AddClasses(std::vector<Tango::DeviceClass*>& classes);

}  // namespace brenikmotion
