#include "transport/rs232interface.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "transport/frame.h"
#include "protocol/protocol.h"
#include "runtime/trace.h"

namespace bmc {
namespace {

// Send and Recv write these lines, and so does an exchange around its request
// and its reply.
const trace::Site kSendSite = BMC_SITE("CRS232Interface::Send()");
const trace::Site kRecvSite = BMC_SITE("CRS232Interface::Recv()");

// Runs undo when it goes out of scope, unless Keep() was called first.
template <class Undo>
class UndoUnlessKept {
 public:
  explicit UndoUnlessKept(Undo undo) : undo_(std::move(undo)) {}
  UndoUnlessKept(const UndoUnlessKept&) = delete;
  UndoUnlessKept& operator=(const UndoUnlessKept&) = delete;
  ~UndoUnlessKept() {
    if (!kept_) undo_();
  }
  void Keep() { kept_ = true; }

 private:
  Undo undo_;
  bool kept_ = false;
};

}  // namespace

CRS232Interface::CRS232Interface(std::unique_ptr<SerialPort> port, Clock& clock)
    : CNetworkInterface(std::move(port)), clock_(clock) {
  static_assert(std::size(protocol::kLineRates) == std::tuple_size_v<decltype(rates_)>, "one rate table");
  std::copy(std::begin(protocol::kLineRates), std::end(protocol::kLineRates), rates_.begin());
  trace::Run(BMC_SITE("CRS232Interface::CRS232Interface()"), [] { return true; });
}

CRS232Interface::~CRS232Interface() {
  trace::Run(BMC_SITE("CRS232Interface::~CRS232Interface()"), [this] {
    portName_.reset();
    return true;
  });
}

bool CRS232Interface::IsValidPortName(const std::string& name) {
  if (name.size() != 4) return false;
  if (name[0] != 'C' || name[1] != 'O' || name[2] != 'M') return false;
  const signed char digit = static_cast<signed char>(name[3]);
  return digit > '0' && digit <= '9';
}

bool CRS232Interface::IsListedRate(int32_t rate) const {
  return std::find(rates_.begin(), rates_.end(), rate) != rates_.end();
}

bool CRS232Interface::SetPortName(const std::string& name) {
  LineHold hold(*this, LineHold::Clear);
  return trace::Run(BMC_SITE("CRS232Interface::SetPortName()"), [&] {
    portName_.reset();
    if (!IsValidPortName(name)) return false;  // an open port stays open
    portName_ = name;
    if (port_->IsOpen()) Close();
    Open();
    return port_->IsOpen();
  });
}

bool CRS232Interface::Send(uint8_t* frame) {
  LineHold hold(*this, LineHold::Clear);
  return trace::Run(kSendSite, [&] { return SendFrame(frame, Deadline(clock_, timeout_)); });
}

bool CRS232Interface::Recv(uint8_t* frame) {
  LineHold hold(*this, LineHold::Clear);
  return trace::Run(kRecvSite, [&] { return RecvFrame(frame, Deadline(clock_, timeout_)); });
}

// What an opening leaves is the port's state; Open itself has no result.
void CRS232Interface::Open() {
  LineHold hold(*this, LineHold::Clear);
  trace::Run(BMC_SITE("CRS232Interface::Open()"), [this] {
    if (!portName_) return false;
    if (auto other = port_->ReplacementFor(*portName_)) port_ = std::move(other);
    if (!port_->Open(*portName_)) return false;
    // Whatever stops the opening half-way leaves the port closed, never open
    // at a rate nobody set.
    UndoUnlessKept close([this] {
      Close();
      currentRate_ = kDefaultRate;
    });
    currentRate_ = kDefaultRate;
    if (!port_->SetupQueues(kQueueBytes, kQueueBytes)) return false;
    // No rate recorded, so SetBaudRate really configures the port. A port we
    // cannot configure is of no use: it is closed rather than left open at
    // an unknown rate.
    currentRate_ = -1;
    if (!SetBaudRate(kDefaultRate)) return false;
    close.Keep();
    return true;
  });
}

bool CRS232Interface::TestBaudRate(int32_t rate) {
  LineHold hold(*this, LineHold::Clear);
  return trace::Run(BMC_SITE("CRS232Interface::TestBaudRate()"), [&] {
    ReopenIfBack();
    if (!port_->IsOpen()) return false;
    if (!port_->SetRate(rate)) return false;
    lineRate_ = rate;
    port_->Purge();
    return true;
  });
}

bool CRS232Interface::ScanBaudRate() {
  LineHold hold(*this, LineHold::Clear);
  return trace::Run(BMC_SITE("CRS232Interface::ScanBaudRate()"), [this] {
    // On failure the port goes back to the recorded rate, so that the
    // recorded rate and the port agree whatever rate the search stopped at.
    auto fail = [this] {
      if (IsListedRate(currentRate_)) TestBaudRate(currentRate_);
      return false;
    };
    // The probe and the switch go to bus address 0, which every controller
    // on the line answers during the search.
    auto probe = [this] { return SendCommand(0, protocol::cmd::kEcho, 0, 0, nullptr, nullptr, nullptr); };
    int32_t found = 0;
    for (int32_t rate : rates_) {
      if (TestBaudRate(rate) && probe()) {
        found = rate;
        break;
      }
    }
    if (found == 0) return fail();
    BMC_TRACE("CRS232Interface::ScanBaudRate() - Controller found\n");
    // Once switched, the controller answers only at the fast rate: a line
    // whose own side cannot take it (an adapter, a fixed-rate bridge) would
    // lose the controller for good. Such a line stays where it was found.
    if (found != kFastRate) {
      const bool fastPossible = TestBaudRate(kFastRate);
      if (!TestBaudRate(found)) return fail();
      if (!fastPossible) {
        BMC_TRACE("CRS232Interface::ScanBaudRate() - the line cannot run at 115200; it stays at the rate found\n");
        currentRate_ = found;
        return false;
      }
    }
    if (!SendCommand(0, protocol::cmd::kRateSwitch, protocol::kRateSwitchWord1, protocol::kRateSwitchWord2,
                           nullptr, nullptr, nullptr))
      return fail();
    if (!TestBaudRate(kFastRate)) return fail();
    if (!probe()) return fail();
    currentRate_ = kFastRate;
    return true;
  });
}

bool CRS232Interface::SetBaudRate(int32_t rate) {
  LineHold hold(*this, LineHold::Clear);
  return trace::Run(BMC_SITE("CRS232Interface::SetBaudRate()"), [&] {
    if (rate == currentRate_) return true;
    if (rate == 0) return ScanBaudRate();
    if (!IsListedRate(rate)) return false;
    // Recording a rate the port is not at would make every later request to
    // set that rate a silent no-op.
    if (!TestBaudRate(rate)) return false;
    currentRate_ = rate;
    return true;
  });
}

void CRS232Interface::ReopenIfBack() {
  if (port_->IsOpen() && port_->ReopenIfBack())
    BMC_TRACE("CRS232Interface: the line came back and was opened again at the rate it had\n");
}

void CRS232Interface::Tap(bool toDevice, const uint8_t* frame) const {
  static const std::string kNoName;
  if (linetap::Enabled()) linetap::Deliver(toDevice, lineRate_, portName_ ? *portName_ : kNoName, frame);
}

bool CRS232Interface::SendFrame(uint8_t* frame, const Deadline& deadline) {
  if (!port_->IsOpen()) return false;
  // Drops whatever an earlier exchange left behind, a reply that came
  // after its time-out included.
  port_->Purge();
  frame::SetCheckBytes(frame);
  requestAddress_ = frame[0];
  if (!port_->Write(frame, frame::kSize, deadline)) return false;
  Tap(true, frame);
  return true;
}

bool CRS232Interface::RecvFrame(uint8_t* frame, const Deadline& deadline) {
  size_t queued = 0;
  for (;;) {
    queued = port_->QueuedBytes();
    if (queued >= frame::kSize) break;
    // A line that has hung up fails at once, whatever the time-out. A wait
    // may end early (a signal); the deadline then gives what is left.
    if (!port_->WaitForInput(queued, deadline.LeftMs())) return false;
    if (deadline.Passed()) {
      if (port_->TakesInputWhileWaiting()) queued = port_->QueuedBytes();
      break;
    }
  }
  if (queued < frame::kSize) {
    NoteReplyFailure(queued, false);
    return false;
  }
  if (!port_->Read(frame, frame::kSize)) return false;
  Tap(false, frame);
  if (frame::CheckBytesValid(frame)) return true;
  NoteReplyFailure(frame::kSize, true);
  return false;
}

// The catalogue's texts say only that an exchange failed; the host reads
// this beside them (TakePortFailure). A port that failed has said why
// already, so these are only the exchange's own outcomes.
void CRS232Interface::NoteReplyFailure(size_t arrived, bool checkBytesWrong) const noexcept {
  try {
    const std::string address = std::to_string(requestAddress_);
    if (checkBytesWrong) {
      linetap::SetPortFailure("check bytes wrong in the reply from address " + address);
      return;
    }
    // A wait without limit ends with nothing only when the host gave it up,
    // and one the host gave up did not last its time-out.
    const std::string within =
        " from address " + address +
        (timeout_ == Deadline::kNoLimit || waitcheck::GaveUp()
             ? std::string(" before the wait was given up")
             : " within " + std::to_string(static_cast<uint32_t>(timeout_)) + " ms");
    linetap::SetPortFailure(arrived == 0 ? "no reply" + within
                                         : std::to_string(arrived) + " of " + std::to_string(frame::kSize) +
                                               " bytes" + within);
  } catch (...) {
  }
}

bool CRS232Interface::SendCommand(uint16_t Address, uint16_t Cmd, uint16_t CmdParameter1, uint16_t CmdParameter2,
                                  uint16_t* Msg, uint16_t* MsgParameter1, uint16_t* MsgParameter2) {
  LineHold hold(*this, LineHold::Clear);
  return trace::Run(BMC_SITE("CRS232Interface::SendCommand()"), [&] {
    ReopenIfBack();
    frame::Bytes buf{};
    frame::PutWords(buf.data(), frame::Words{frame::Word0(Address, Cmd), CmdParameter1, CmdParameter2});
    // A line slow to take the request (a full driver queue, a device server
    // behind a slow link) is bounded by the time-out too, but the reply is
    // given the whole time-out from when the request is out.
    trace::Entry(kSendSite);
    if (!SendFrame(buf.data(), Deadline(clock_, timeout_))) return false;
    trace::Exit(kSendSite);
    trace::Entry(kRecvSite);
    if (!RecvFrame(buf.data(), Deadline(clock_, timeout_))) return false;
    trace::Exit(kRecvSite);
    const frame::Words reply = frame::GetWords(buf.data());
    if (Msg) *Msg = reply.w0;
    if (MsgParameter1) *MsgParameter1 = reply.p1;
    if (MsgParameter2) *MsgParameter2 = reply.p2;
    return true;
  });
}

}  // namespace bmc
