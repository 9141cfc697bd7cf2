#include "server/mcnetclient.h"

#include "server/pc.h"

TolNetInterface* CTolNetClient::NetworkLink() const {
  std::lock_guard<std::mutex> hold(linkLock_);
  return link_;
}

CTolNetClient::~CTolNetClient() {
  if (link_) link_->Release();
}

bool CTolNetClient::NetSendCommand(const bmc::SystemKey& key, uint16_t address, CPC* registry,
                                   std::initializer_list<CommandStep> steps) {
  TolNetInterface* link;
  {
    std::lock_guard<std::mutex> hold(linkLock_);
    if (!link_) {
      // Without a system there is no network interface to find; keying the
      // lookup on null would bind the object for good to an interface that no
      // host can ever configure.
      if (!registry || !key) return false;
      link_ = registry->GetNetInterface(key);  // the registry's reference for its caller becomes ours
      if (!link_) return false;
      linkSystem_ = key.identity;
    } else if (linkSystem_ && !CPC::IsLive(linkSystem_)) {
      return false;  // its system has gone: the line is no longer this object's
    }
    link = link_;  // never rebound while this object lives
  }
  HRESULT status = S_OK;
  for (const CommandStep& step : steps) {
    if (step.Cmd == kEndOfList || FAILED(status)) break;
    status = link->SendCommand(address, step.Cmd, step.CmdParameter1, step.CmdParameter2, step.Msg, step.MsgParameter1,
                               step.MsgParameter2);
  }
  return SUCCEEDED(status);
}
