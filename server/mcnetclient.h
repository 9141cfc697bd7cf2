// The command-sequence base that the controller and the axis share: ordered
// lists of frames to one bus address through the system's network interface.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <mutex>

#include "server/interfaces.h"
#include "server/systemholder.h"

class CPC;

// One frame of a list. A reply place left null drops that word. A step
// whose Cmd is kEndOfList ends the list there.
struct CommandStep {
  uint16_t Cmd;
  uint16_t CmdParameter1;
  uint16_t CmdParameter2;
  uint16_t* Msg = nullptr;
  uint16_t* MsgParameter1 = nullptr;
  uint16_t* MsgParameter2 = nullptr;
};

class CTolNetClient {
 public:
  static constexpr uint16_t kEndOfList = 0xFFFF;

  CTolNetClient() = default;
  virtual ~CTolNetClient();
  CTolNetClient(const CTolNetClient&) = delete;
  CTolNetClient& operator=(const CTolNetClient&) = delete;

  // Sends the steps in order and stops at the first failed exchange; the
  // places of earlier steps keep their words. The network link is taken
  // from the registry at the first call that finds one and kept for good,
  // but used only while the system it was found for lives: once that system
  // has gone, every list fails as it would with no system at all.
  // Records no description: the failing member reports its own.
  // system is the key a holder gives (SystemHolder::Current).
  bool NetSendCommand(const bmc::SystemKey& system, uint16_t address, CPC* registry,
                      std::initializer_list<CommandStep> steps);
  // The same for a reference the caller holds alive.
  bool NetSendCommand(IUnknown* system, uint16_t address, CPC* registry, std::initializer_list<CommandStep> steps) {
    return NetSendCommand(bmc::SystemHolder::KeyOf(system), address, registry, steps);
  }

  TolNetInterface* NetworkLink() const;

 private:
  // Bound once, under the lock: two threads making the first call on a fresh
  // object must not both take a network interface.
  mutable std::mutex linkLock_;
  TolNetInterface* link_ = nullptr;  // counted
  uint64_t linkSystem_ = 0;          // the identity of the system the link belongs to; 0 for a foreign key
};
