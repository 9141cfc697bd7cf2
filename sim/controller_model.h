// A model of a controller with its axes, standing behind the serial line in
// tests and demos. It takes request frames together with the rate the line
// runs at and decides what goes back: a reply, nothing, or a faulty reply.
//
// Thread-safe: the pty server's thread, the control channel and a test may
// all use one model.
#pragma once

#include <array>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <map>
#include <mutex>
#include <optional>
#include <random>
#include <string>
#include <vector>

#include "runtime/clock.h"

namespace bmc::sim {

struct Request {
  uint8_t address = 0;  // byte 0
  uint8_t cmd = 0;      // byte 1 (a code above 255 has carried into the address)
  uint16_t word0 = 0;
  uint16_t p1 = 0;
  uint16_t p2 = 0;
};

struct Reply {
  uint16_t msg = 0;
  uint16_t p1 = 0;
  uint16_t p2 = 0;
};

enum class FaultKind {
  None,
  NoReply,   // the request is swallowed
  Short,     // only the first 7 bytes of the reply
  Long,      // the reply followed by 4 more bytes (12 in all)
  BadCheck,  // byte 7 of the reply off by one bit
  Late,      // the reply, but only after Fault::lateMs
  Garbage,   // 3 stray bytes, then the reply
  HangUp,    // the line is hung up; nothing comes back
};

// What the model keeps for one bus address (an axis, or the controller).
struct AxisState {
  std::map<uint16_t, uint16_t> parameters;  // command 149 reads, 150 writes
  std::map<uint16_t, uint16_t> registers;   // command 10 reads
  bool enabled = false;
  int32_t target = 0;    // last commanded move end (40, 41, 70)
  int32_t setpoint = 0;  // command 4
  int32_t position = 0;  // command 5
  bool moving = false;
  // Every position a move came to rest at, in order (the path the axis
  // went); the encoder reset starts no entry.
  std::vector<int32_t> stops;
  uint32_t moveStartMs = 0;
  uint32_t pollsSinceGo = 0;
  // Latched when a move ends, cleared by Go(1) and command 102; command 100
  // reports them only while parameter 68 (done) or 69 (nearly done) is set.
  bool doneFlag = false;
  bool nearlyDoneFlag = false;
  uint16_t inputs = 0;  // bit 0 index pulse, bit 8 negative, bit 9 positive limit
  int16_t jogVelocity = 0;
  uint16_t velocitySet = 0, velocityAct = 0;  // command 63: Msg, MsgParameter1
  uint16_t currentSet = 0, currentAct = 0;    // command 64: Msg, MsgParameter1

  // What the controller itself answers at its bus address.
  uint32_t softwareVersion = 0x00010000;  // command 9, high word first
  int32_t softwareDateTime = 0;           // parameter 16270 read with CmdParameter2 0x200
  // Command 32: one bit per opto channel, n in bit n - 1; a set bit is an
  // idle line. Command 31 with selector n (1 to 16) sets bit n - 1 when its
  // word is not 0.
  uint16_t optoOutputs = 0xFFFF;
  uint16_t optoInputs = 0xFFFF;
  // Differential output words written with command 31 (selectors 4 to 7 and
  // 0x104 to 0x107), taken into registers 15939 and 15940 by command 16: the
  // selector's low byte is the bit, set while the word's low byte (Ton) is
  // not 0.
  std::map<uint16_t, uint16_t> pendingDiffOutputs;
  std::array<uint16_t, 7> analog{};              // command 33, channels 1 to 6 (0 unused)
  uint32_t faults = 0;                           // command 61, cleared by 23
  std::map<uint16_t, uint16_t> savedParameters;  // command 151 saves, 254 recovers
  // Data log samples of channels 0 to 2 (commands 11 to 13), indices 0 to
  // 1000. Command 200 records: sample i of a channel becomes its signal
  // selector (parameter 53, 54 or 66) times 1000 plus i.
  std::array<std::vector<uint16_t>, 3> samples;
  uint32_t triggers = 0;  // commands 200
  uint32_t restarts = 0;  // commands 7
};

inline constexpr size_t kDataLogSamples = 1001;

struct Fault {
  FaultKind kind = FaultKind::None;
  uint32_t lateMs = 0;  // for Late
};

// Names used on command lines and the control channel: none, noreply, short,
// long, badcheck, late[:MS], garbage, hangup.
std::optional<Fault> ParseFault(const std::string& text);
std::string FaultName(const Fault& fault);

inline constexpr size_t kFaultKinds = 8;  // FaultKind::None to FaultKind::HangUp

// What the model has done to the frames it answered, since it was made or
// reset.
struct FaultStats {
  uint64_t frames = 0;                         // request frames it had a reply for
  std::array<uint64_t, kFaultKinds> byKind{};  // faults applied, indexed by FaultKind
  uint64_t Total() const;
};

struct LogEntry {
  enum class Dir { ToDevice, FromDevice };
  uint32_t timeMs = 0;
  Dir dir = Dir::ToDevice;
  int32_t lineRate = 0;  // the line's rate when the bytes passed
  std::vector<uint8_t> bytes;
};

// "T rx|tx RATE HH HH ..." (rx: host to device); and back.
std::string FormatLogEntry(const LogEntry& entry);
std::optional<LogEntry> ParseLogEntry(const std::string& line);

// How the line hands a reply over, as USB adapters and RS-485 converters
// do: after the adapter's latency, in pieces with a gap between them.
struct Delivery {
  static constexpr uint32_t kMaxPieces = 8;
  uint32_t pieces = 1;  // 1 to kMaxPieces, as even as the reply's length allows
  uint32_t gapUs = 0;   // between the end of one piece and the next
  uint32_t latencyUs = 0;
};

// What the line carries back for one request.
struct Output {
  std::vector<uint8_t> bytes;
  uint32_t delayMs = 0;
  bool hangUp = false;
  Delivery delivery;
};

// The bytes of a reply cut into delivery.pieces pieces (fewer for a shorter
// reply), each with its time after the reply is ready, in microseconds:
// latency first, then a gap before every piece after the first.
struct Piece {
  std::vector<uint8_t> bytes;
  uint64_t afterUs = 0;
};
std::vector<Piece> CutIntoPieces(const std::vector<uint8_t>& bytes, const Delivery& delivery);

class ControllerModel {
 public:
  static constexpr int32_t kStartRate = 9600;
  static constexpr int32_t kFastRate = 115200;

  // Answers the request, or nullopt for no reply. Runs under the model's
  // lock; a handler may call the *Locked accessors only.
  using Handler = std::function<std::optional<Reply>(ControllerModel&, const Request&)>;

  explicit ControllerModel(Clock& clock = SystemClock());

  // One request frame, received while the line ran at lineRate.
  Output HandleFrame(const uint8_t* frame, int32_t lineRate);

  // Logs bytes the device sent unasked (the servers call this).
  void LogUnsolicited(const std::vector<uint8_t>& bytes, int32_t lineRate);

  // The rate the device listens and answers at.
  int32_t PresentRate();
  void SetPresentRate(int32_t rate);

  // Fixed reply words for a command code (byte 1), for one address or for
  // every address (address < 0). The address-specific entry wins.
  void SetReply(int address, uint8_t cmd, Reply reply);
  void ClearReplies();

  // Handlers keyed by command code; one set here replaces the built-in one.
  void SetHandler(uint8_t cmd, Handler handler);

  // Axis state by bus address.
  AxisState Axis(uint8_t address);
  void SetParameter(uint8_t address, uint16_t number, uint16_t value);
  void SetRegister(uint8_t address, uint16_t number, uint16_t value);
  void SetInputs(uint8_t address, uint16_t inputs);  // see AxisState::inputs
  // Any other change to the state of one bus address, under the model's lock.
  void Modify(uint8_t address, const std::function<void(AxisState&)>& change);
  // A move started by Go ends at the polls-th status poll (command 100 with
  // parameter 0) after Go, or once ms have passed (when ms > 0), whichever
  // comes first. polls 0 with ms 0: the move ends at once.
  void SetMoveDuration(uint32_t polls, uint32_t ms);

  // The points two axes came to rest at together, in order: the n-th stop
  // of the x axis with the n-th stop of the y axis (an XY table moves both
  // for every point). Cut to the shorter of the two trails.
  std::vector<std::pair<int32_t, int32_t>> VisitedPoints(uint8_t xAddress, uint8_t yAddress);
  // Forgets the stops of every axis; positions stay.
  void ClearStops();

  // Faults. A one-shot fault hits the next frame the device answers; a
  // persistent fault hits every one until cleared; an address fault hits
  // every frame to that bus address (byte 0). A one-shot fault may let
  // `skip` answered frames pass first.
  void SetFaultOnce(Fault fault, unsigned skip = 0);
  void SetFaultAlways(Fault fault);
  void SetAddressFault(uint8_t address, Fault fault);  // FaultKind::None clears it
  // Random faults: each answered frame that no other fault hits gets, with
  // probability rate (0 to 1), one of kinds picked at random. The same seed
  // gives the same faults to the same stream of frames.
  void SetRandomFaults(double rate, uint32_t seed, std::vector<Fault> kinds);
  void ClearFaults();  // random faults too; the counts stay
  FaultStats Stats();

  // Log of every frame, both directions.
  std::vector<LogEntry> Log();
  size_t LogSize();
  void ClearLog();
  // Waits until the log holds at least count entries; false at the deadline.
  bool WaitForLog(size_t count, uint32_t deadlineMs);
  // Called for each entry as it is logged, under the model's lock: it must
  // not call back into the model.
  void SetLogSink(std::function<void(const LogEntry&)> sink);

  // How replies are handed to the line (both servers honour it).
  void SetDelivery(Delivery delivery);
  Delivery GetDelivery();

  // Replaces the model for every request (a replay of a recording): the
  // responder gets the request as it came and gives the bytes to send back,
  // none for no reply. Rates, handlers and faults no longer apply; the log
  // still holds both directions. An empty responder brings the model back.
  using Responder = std::function<std::vector<uint8_t>(const uint8_t* frame)>;
  void SetResponder(Responder responder);

  // Back to the start state: rate 9600, no faults, no fixed replies, empty
  // log, built-in handlers, replies in one piece. A responder stays.
  void Reset();

  // Frames answered so far.
  uint64_t Answered();

 private:
  void InstallBuiltinHandlers();
  void AppendLog(LogEntry entry);                   // lock held
  std::optional<Reply> Answer(const Request& req);  // lock held

  Clock& clock_;
  std::mutex mu_;
  std::condition_variable logGrew_;
  int32_t presentRate_ = kStartRate;
  std::optional<int32_t> pendingRate_;  // takes effect after the reply
  std::map<std::pair<int, uint8_t>, Reply> replies_;
  std::map<uint8_t, Handler> handlers_;
  std::optional<Fault> onceFault_;
  unsigned onceSkip_ = 0;
  std::optional<Fault> alwaysFault_;
  std::map<uint8_t, Fault> addressFaults_;
  double randomRate_ = 0;
  std::vector<Fault> randomKinds_;
  std::mt19937 random_;
  FaultStats stats_;
  std::vector<LogEntry> log_;
  std::function<void(const LogEntry&)> sink_;
  uint64_t answered_ = 0;
  Delivery delivery_;
  Responder responder_;

 public:
  // For handlers (the lock is already held while they run): the device
  // answers at its present rate and moves to the new one afterwards.
  void SwitchRateAfterReplyLocked(int32_t rate) { pendingRate_ = rate; }
  AxisState& AxisLocked(uint8_t address) { return axes_[address]; }
  uint32_t NowLocked() { return clock_.Ticks(); }
  uint32_t MovePollsLocked() const { return movePolls_; }
  uint32_t MoveMsLocked() const { return moveMs_; }

 private:
  std::map<uint8_t, AxisState> axes_;
  uint32_t movePolls_ = 3;
  uint32_t moveMs_ = 0;
};

// Takes the whole request frames off the front of pending, in order, and
// hands what the model answers to each to deliver; a partial frame stays.
// Nothing after a hang-up is answered: the rest is dropped with it.
void AnswerFrames(ControllerModel& model, std::vector<uint8_t>& pending, int32_t lineRate,
                  const std::function<void(const Output&)>& deliver);

// Installs the axis commands (4, 5, 10, 21, 22, 30, 40..44, 50, 51, 60, 63,
// 64, 70, 80, 100, 102, 111, 112, 149, 150) into a handler table.
void InstallAxisHandlers(std::map<uint8_t, ControllerModel::Handler>& table);
// Installs the controller's own commands (7, 9, 11..13, 16, 20, 23, 31..33,
// 61, 151, 200, 254) and its parameter reads on top of the axis commands.
void InstallControllerHandlers(std::map<uint8_t, ControllerModel::Handler>& table);

}  // namespace bmc::sim
