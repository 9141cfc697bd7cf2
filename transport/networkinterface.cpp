#include "transport/networkinterface.h"

#include <new>

#include "runtime/trace.h"

namespace bmc {

CNetworkInterface::CNetworkInterface(std::unique_ptr<SerialPort> port) : m_port(std::move(port)) {
  BMC_TRACE("CNetworkInterface::CNetworkInterface - entry\n");
  BMC_TRACE("CNetworkInterface::CNetworkInterface - exit\n");
}

CNetworkInterface::~CNetworkInterface() {
  BMC_TRACE("CNetworkInterface::~CNetworkInterface() - entry\n");
  m_typeName.reset();
  m_portName.reset();
  CNetworkInterface::Close();
  BMC_TRACE("CNetworkInterface::~CNetworkInterface() - exit\n");
}

void CNetworkInterface::Close() {
  BMC_TRACE("CNetworkInterface::Close() - entry\n");
  std::lock_guard<std::recursive_mutex> hold(m_portLock);
  if (m_port && m_port->IsOpen()) m_port->Close();
  BMC_TRACE("CNetworkInterface::Close() - exit\n");
}

std::optional<std::string> CNetworkInterface::GetPortName() {
  BMC_TRACE("CNetworkInterface::GetPortName() - entry\n");
  std::lock_guard<std::recursive_mutex> hold(m_portLock);
  std::optional<std::string> copy = m_portName;
  BMC_TRACE("CNetworkInterface::GetPortName() - exit\n");
  return copy;
}

int32_t CNetworkInterface::GetBaudRate() {
  BMC_TRACE("CNetworkInterface::GetBaudRate() - entry\n");
  std::lock_guard<std::recursive_mutex> hold(m_portLock);
  const int32_t rate = m_currentRate;
  BMC_TRACE("CNetworkInterface::GetBaudRate() - exit\n");
  return rate;
}

bool CNetworkInterface::SetTypeName(const std::string& name) {
  BMC_TRACE("CNetworkInterface::SetTypeName() - entry\n");
  std::lock_guard<std::recursive_mutex> hold(m_portLock);
  m_typeName.reset();
  try {
    m_typeName = name;
  } catch (const std::bad_alloc&) {
    m_typeName.reset();
    return false;
  }
  BMC_TRACE("CNetworkInterface::SetTypeName - exit\n");
  return true;
}

std::optional<std::string> CNetworkInterface::GetTypeName() {
  BMC_TRACE("CNetworkInterface::GetTypeName() - entry\n");
  std::lock_guard<std::recursive_mutex> hold(m_portLock);
  std::optional<std::string> copy = m_typeName;
  BMC_TRACE("CNetworkInterface::GetTypeName() - exit\n");
  return copy;
}

bool CNetworkInterface::SetTimeout(int32_t milliseconds) {
  BMC_TRACE("CNetworkInterface::SetTimeout() - entry\n");
  std::lock_guard<std::recursive_mutex> hold(m_portLock);
  m_timeout = milliseconds;
  BMC_TRACE("CNetworkInterface::SetTimeout() - exit\n");
  return true;
}

int32_t CNetworkInterface::GetTimeout() {
  BMC_TRACE("CNetworkInterface::GetTimeout() - entry\n");
  std::lock_guard<std::recursive_mutex> hold(m_portLock);
  const int32_t t = m_timeout;
  BMC_TRACE("CNetworkInterface::GetTimeout() - exit\n");
  return t;
}

bool CNetworkInterface::IsOpen() {
  std::lock_guard<std::recursive_mutex> hold(m_portLock);
  return m_port && m_port->IsOpen();
}

}  // namespace bmc
