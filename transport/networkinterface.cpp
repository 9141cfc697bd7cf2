/*
 * Implements the state and closing that concrete transports share. Public operations take the
 * line's lock once, and all but IsOpen then run their body through Traced. The mutex is not
 * recursive, so code that already holds it must call CloseLocked rather than Close.
 */
#include "transport/networkinterface.h"

#include "transport/traced.h"

namespace bmc {

// The constructor's and SetTypeName's trace lines are irregular (no
// parentheses) as the device family's hosts have always seen them.
CNetworkInterface::CNetworkInterface(std::unique_ptr<SerialPort> port) : m_port(std::move(port)) {
  Traced(BMC_SITE("CNetworkInterface::CNetworkInterface"), [] { return true; });
}

CNetworkInterface::~CNetworkInterface() {
  // Takes no lock, so no other thread may still be using the object. CloseLocked is not virtual
  // and works on this class's own port, as the derived part is already destroyed here.
  Traced(BMC_SITE("CNetworkInterface::~CNetworkInterface()"), [this] {
    m_typeName.reset();
    m_portName.reset();
    CloseLocked();
    return true;
  });
}

void CNetworkInterface::Close() {
  Hold hold(m_lock);
  CloseLocked();
}

void CNetworkInterface::CloseLocked() {
  // Traced under the name of Close, so destruction shows this entry too, inside the destructor's
  // own.
  Traced(BMC_SITE("CNetworkInterface::Close()"), [this] {
    // A missing or already closed port is skipped, which makes repeated closing harmless.
    if (m_port && m_port->IsOpen()) m_port->Close();
    return true;
  });
}

std::optional<std::string> CNetworkInterface::GetPortName() {
  Hold hold(m_lock);
  return Traced(BMC_SITE("CNetworkInterface::GetPortName()"), [this] { return m_portName; });
}

int32_t CNetworkInterface::GetBaudRate() {
  Hold hold(m_lock);
  return Traced(BMC_SITE("CNetworkInterface::GetBaudRate()"), [this] { return m_currentRate; });
}

bool CNetworkInterface::SetTypeName(const std::string& name) {
  Hold hold(m_lock);
  return Traced(BMC_SITE_EXIT("CNetworkInterface::SetTypeName()", "CNetworkInterface::SetTypeName"), [&] {
    m_typeName.reset();  // a copy that cannot be made leaves no type name
    m_typeName = name;
    return true;
  });
}

std::optional<std::string> CNetworkInterface::GetTypeName() {
  Hold hold(m_lock);
  return Traced(BMC_SITE("CNetworkInterface::GetTypeName()"), [this] { return m_typeName; });
}

bool CNetworkInterface::SetTimeout(int32_t milliseconds) {
  Hold hold(m_lock);
  return Traced(BMC_SITE("CNetworkInterface::SetTimeout()"), [&] {
    // Stored as given, with no range check; the result is true for every value.
    m_timeout = milliseconds;
    return true;
  });
}

int32_t CNetworkInterface::GetTimeout() {
  Hold hold(m_lock);
  return Traced(BMC_SITE("CNetworkInterface::GetTimeout()"), [this] { return m_timeout; });
}

bool CNetworkInterface::IsOpen() {
  Hold hold(m_lock);
  return m_port && m_port->IsOpen();
}

}  // namespace bmc
