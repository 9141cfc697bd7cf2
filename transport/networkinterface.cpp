#include "transport/networkinterface.h"

#include "runtime/trace.h"

namespace bmc {
namespace {

// The line this thread holds, if any (a plain pointer: no destructor runs
// at thread exit).
thread_local const CNetworkInterface* t_heldLine = nullptr;

}  // namespace

CNetworkInterface::LineHold::LineHold(CNetworkInterface& line, Failures failures) : previous_(t_heldLine) {
  if (t_heldLine == &line) return;
  line.lock_.lock();
  taken_ = &line;
  t_heldLine = &line;
  if (failures == Clear) linetap::ClearPortFailure();
}

CNetworkInterface::LineHold::~LineHold() {
  if (!taken_) return;
  t_heldLine = previous_;
  taken_->lock_.unlock();
}

// The constructor's and SetTypeName's trace lines are irregular (no
// parentheses) as the device family's hosts have always seen them.
CNetworkInterface::CNetworkInterface(std::unique_ptr<SerialPort> port) : port_(std::move(port)) {
  trace::Run(BMC_SITE("CNetworkInterface::CNetworkInterface"), [] { return true; });
}

CNetworkInterface::~CNetworkInterface() {
  trace::Run(BMC_SITE("CNetworkInterface::~CNetworkInterface()"), [this] {
    typeName_.reset();
    portName_.reset();
    CNetworkInterface::Close();
    return true;
  });
}

void CNetworkInterface::Close() {
  LineHold hold(*this);
  trace::Run(BMC_SITE("CNetworkInterface::Close()"), [this] {
    if (port_ && port_->IsOpen()) port_->Close();
    return true;
  });
}

std::optional<std::string> CNetworkInterface::GetPortName() {
  LineHold hold(*this);
  return trace::Run(BMC_SITE("CNetworkInterface::GetPortName()"), [this] { return portName_; });
}

int32_t CNetworkInterface::GetBaudRate() {
  LineHold hold(*this);
  return trace::Run(BMC_SITE("CNetworkInterface::GetBaudRate()"), [this] { return currentRate_; });
}

bool CNetworkInterface::SetTypeName(const std::string& name) {
  LineHold hold(*this);
  return trace::Run(BMC_SITE_EXIT("CNetworkInterface::SetTypeName()", "CNetworkInterface::SetTypeName"), [&] {
    typeName_.reset();  // a copy that cannot be made leaves no type name
    typeName_ = name;
    return true;
  });
}

std::optional<std::string> CNetworkInterface::GetTypeName() {
  LineHold hold(*this);
  return trace::Run(BMC_SITE("CNetworkInterface::GetTypeName()"), [this] { return typeName_; });
}

bool CNetworkInterface::SetTimeout(int32_t milliseconds) {
  LineHold hold(*this);
  return trace::Run(BMC_SITE("CNetworkInterface::SetTimeout()"), [&] {
    timeout_ = milliseconds;
    return true;
  });
}

int32_t CNetworkInterface::GetTimeout() {
  LineHold hold(*this);
  return trace::Run(BMC_SITE("CNetworkInterface::GetTimeout()"), [this] { return timeout_; });
}

bool CNetworkInterface::IsOpen() {
  LineHold hold(*this);
  return port_ && port_->IsOpen();
}

}  // namespace bmc
