#include "transport/networkinterface.h"

#include "runtime/trace.h"

namespace bmc {

// The constructor's and SetTypeName's trace lines are irregular (no
// parentheses) as the device family's hosts have always seen them.
CNetworkInterface::CNetworkInterface(std::unique_ptr<SerialPort> port) : port_(std::move(port)) {
  trace::Run(BMC_SITE("CNetworkInterface::CNetworkInterface"), [] { return true; });
}

CNetworkInterface::~CNetworkInterface() {
  trace::Run(BMC_SITE("CNetworkInterface::~CNetworkInterface()"), [this] {
    typeName_.reset();
    portName_.reset();
    ClosePort();
    return true;
  });
}

void CNetworkInterface::Close() {
  Hold hold(lock_);
  ClosePort();
}

void CNetworkInterface::ClosePort() {
  trace::Run(BMC_SITE("CNetworkInterface::Close()"), [this] {
    if (port_ && port_->IsOpen()) port_->Close();
    return true;
  });
}

std::optional<std::string> CNetworkInterface::GetPortName() {
  Hold hold(lock_);
  return trace::Run(BMC_SITE("CNetworkInterface::GetPortName()"), [this] { return portName_; });
}

int32_t CNetworkInterface::GetBaudRate() {
  Hold hold(lock_);
  return trace::Run(BMC_SITE("CNetworkInterface::GetBaudRate()"), [this] { return currentRate_; });
}

bool CNetworkInterface::SetTypeName(const std::string& name) {
  Hold hold(lock_);
  return trace::Run(BMC_SITE_EXIT("CNetworkInterface::SetTypeName()", "CNetworkInterface::SetTypeName"), [&] {
    typeName_.reset();  // a copy that cannot be made leaves no type name
    typeName_ = name;
    return true;
  });
}

std::optional<std::string> CNetworkInterface::GetTypeName() {
  Hold hold(lock_);
  return trace::Run(BMC_SITE("CNetworkInterface::GetTypeName()"), [this] { return typeName_; });
}

bool CNetworkInterface::SetTimeout(int32_t milliseconds) {
  Hold hold(lock_);
  return trace::Run(BMC_SITE("CNetworkInterface::SetTimeout()"), [&] {
    timeout_ = milliseconds;
    return true;
  });
}

int32_t CNetworkInterface::GetTimeout() {
  Hold hold(lock_);
  return trace::Run(BMC_SITE("CNetworkInterface::GetTimeout()"), [this] { return timeout_; });
}

bool CNetworkInterface::IsOpen() {
  Hold hold(lock_);
  return port_ && port_->IsOpen();
}

}  // namespace bmc
