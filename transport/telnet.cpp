#include "transport/telnet.h"

#include <utility>

namespace bmc::telnet {
namespace {

// A subnegotiation longer than any COM-PORT answer is kept only in part.
constexpr size_t kMaxSubnegotiation = 64;

// COM-PORT is agreed to on our side only: a server that offers it with WILL is answered DONT.
bool WeDo(uint8_t option) { return option == kBinary || option == kSuppressGoAhead || option == kComPort; }
bool WeAccept(uint8_t option) { return option == kBinary || option == kSuppressGoAhead; }

}  // namespace

// Only value bytes are doubled, so that a 255 among them can't be read as the start of IAC SE. A
// rate of 65280 has the bytes 0, 0, 255, 0 and goes out as 0, 0, 255, 255, 0.
void AppendComPort(std::vector<uint8_t>* out, uint8_t command, std::initializer_list<uint8_t> value) {
  out->insert(out->end(), {kIac, kSb, kComPort, command});
  for (uint8_t b : value) {
    out->push_back(b);
    if (b == kIac) out->push_back(b);
  }
  out->insert(out->end(), {kIac, kSe});
}

void AppendLineSettings(std::vector<uint8_t>* out, uint32_t rate) {
  // The rate travels high byte first: 9600 becomes 0, 0, 37, 128.
  AppendComPort(out, comport::kSetBaudRate,
                {static_cast<uint8_t>(rate >> 24), static_cast<uint8_t>(rate >> 16), static_cast<uint8_t>(rate >> 8),
                 static_cast<uint8_t>(rate)});
  AppendComPort(out, comport::kSetDataSize, {8});
  AppendComPort(out, comport::kSetParity, {comport::kParityNone});
  AppendComPort(out, comport::kSetStopSize, {comport::kOneStopBit});
  AppendComPort(out, comport::kSetControl, {comport::kNoFlowControl});
}

void Session::Start(std::vector<uint8_t>* out) {
  state_ = In::Data;
  lastWasCr_ = false;
  sb_.clear();
  owedUs_.fill(0);
  owedHim_.fill(0);
  owedOrder_.clear();
  us_.fill(Q::No);
  him_.fill(Q::No);
  report_ = {};
  auto ask = [out](uint8_t verb, uint8_t option, std::array<Q, 256>& side) {
    out->insert(out->end(), {kIac, verb, option});
    side[option] = Q::WantYes;
  };
  ask(kWill, kBinary, us_);
  ask(kDo, kBinary, him_);
  ask(kWill, kSuppressGoAhead, us_);
  ask(kDo, kSuppressGoAhead, him_);
  ask(kWill, kComPort, us_);
}

// The parse state lives in members, so a command may be split anywhere between calls. The limit
// counts what *data already holds, not just this call's bytes.
void Session::Receive(const uint8_t* bytes, size_t count, std::vector<uint8_t>* data, size_t limit) {
  auto queue = [&](uint8_t b) {
    if (data->size() < limit) data->push_back(b);
  };
  for (size_t i = 0; i < count; ++i) {
    const uint8_t b = bytes[i];
    switch (state_) {
      case In::Data:
        if (b == kIac) {
          state_ = In::Iac;
          break;
        }
        // Outside binary mode the server sends a CR as CR NUL.
        if (!(b == 0 && lastWasCr_ && him_[kBinary] != Q::Yes)) queue(b);
        // Updated even for a dropped NUL, so CR NUL NUL yields CR and one real NUL.
        lastWasCr_ = b == '\r';
        break;
      case In::Iac:
        state_ = In::Data;
        if (b == kIac) {
          queue(b);
          // A literal 255 came between, so a NUL after it is data.
          lastWasCr_ = false;
        } else if (b >= kWill && b <= kDont) {
          verb_ = b;
          state_ = In::Option;
        } else if (b == kSb) {
          sb_.clear();
          state_ = In::Sub;
        }  // other commands (NOP, GA, ...) carry nothing for us
        break;
      case In::Option:
        state_ = In::Data;
        HandleOption(verb_, b);
        break;
      case In::Sub:
        if (b == kIac) {
          state_ = In::SubIac;
        } else if (sb_.size() < kMaxSubnegotiation) {
          sb_.push_back(b);
        }
        break;
      case In::SubIac:
        if (b == kIac) {
          if (sb_.size() < kMaxSubnegotiation) sb_.push_back(b);
          state_ = In::Sub;
        } else {
          state_ = In::Data;
          if (b == kSe) HandleSubnegotiation();
        }
        break;
    }
  }
}

void Session::AppendData(std::vector<uint8_t>* out, const uint8_t* data, size_t count) const {
  for (size_t i = 0; i < count; ++i) {
    out->push_back(data[i]);
    if (data[i] == kIac) out->push_back(kIac);
    // Until the server confirms binary mode our side is still WantYes, and CR gets its NUL.
    if (data[i] == '\r' && us_[kBinary] != Q::Yes) out->push_back(0);
  }
}

std::vector<uint8_t> Session::TakeReplies() {
  std::vector<uint8_t> out;
  out.reserve(3 * owedOrder_.size());
  for (const uint16_t key : owedOrder_) {
    const uint8_t option = static_cast<uint8_t>(key);
    uint8_t& verb = (key >> 8) ? owedUs_[option] : owedHim_[option];
    out.insert(out.end(), {kIac, verb, option});
    verb = 0;
  }
  owedOrder_.clear();
  return out;
}

void Session::Owe(bool ours, uint8_t verb, uint8_t option) {
  uint8_t& owed = ours ? owedUs_[option] : owedHim_[option];
  if (owed == 0) owedOrder_.push_back(static_cast<uint16_t>((ours ? 0x100 : 0) | option));
  owed = verb;
}

// DO and DONT ask about our side of an option, WILL and WONT about the
// server's. A side we support is agreed to once (no answer to an answer, so
// the two ends never loop); any other is refused; switching off is
// acknowledged when it was on.
void Session::HandleOption(uint8_t verb, uint8_t option) {
  const bool ours = verb == kDo || verb == kDont;
  const bool on = verb == kDo || verb == kWill;
  Q& side = ours ? us_[option] : him_[option];
  const uint8_t yes = ours ? kWill : kDo;
  const uint8_t no = ours ? kWont : kDont;
  auto reply = [&](uint8_t v) { Owe(ours, v, option); };
  if (!on) {
    if (side == Q::Yes) reply(no);
    side = Q::No;
  } else if (!(ours ? WeDo(option) : WeAccept(option))) {
    reply(no);
  } else if (side != Q::Yes) {
    if (side == Q::No) reply(yes);
    side = Q::Yes;
  }
}

void Session::HandleSubnegotiation() {
  // sb_ holds the option, the answer code and then the value, with doubled IACs already reduced to
  // one. The lengths checked below keep a malformed answer from changing the report.
  if (sb_.size() < 2 || sb_[0] != kComPort) return;
  const uint8_t answer = sb_[1];
  const size_t n = sb_.size() - 2;
  const uint8_t* v = sb_.data() + 2;
  if (answer == comport::kServerOffset + comport::kSetBaudRate && n == 4) {
    // Widened before shifting, because a first byte of 128 or more would not fit a signed int.
    report_.rate =
        static_cast<uint32_t>(v[0]) << 24 | static_cast<uint32_t>(v[1]) << 16 | static_cast<uint32_t>(v[2]) << 8 | v[3];
  } else if (n == 1 && answer == comport::kServerOffset + comport::kSetDataSize) {
    report_.dataSize = v[0];
  } else if (n == 1 && answer == comport::kServerOffset + comport::kSetParity) {
    report_.parity = v[0];
  } else if (n == 1 && answer == comport::kServerOffset + comport::kSetStopSize) {
    report_.stopSize = v[0];
  }  // purge, control and state reports need nothing from us
}

}  // namespace bmc::telnet
