/*
 * Runs text commands against a simulated controller and turns the answers into yes/no checks, log
 * entries and request frames. The shared helpers rest on Command(), which on POSIX calls the model
 * in this process and on Windows goes over a serial control port. SimLine::Start() builds the
 * platform's class and hands it out only after that class's own Start() has succeeded, because the
 * port name is set there.
 */
#include "support/sim_line.h"

#include <cstdlib>

#include "runtime/clock.h"

#ifdef _WIN32
#include "transport/serialport.h"
#else
#include "runtime/portmap.h"
#include "sim/control.h"
#include "sim/pty_server.h"
#endif

namespace bmc::test {

bool SimLine::Ok(const std::string& line) {
  const std::vector<std::string> answer = Command(line);
  return !answer.empty() && answer.back().compare(0, 2, "ok") == 0;
}

std::vector<sim::LogEntry> SimLine::Log() {
  std::vector<std::string> lines = Command("log");
  std::vector<sim::LogEntry> log;
  // The last line is the status, so the loop stops before it. Adding 1 to i, rather than taking 1
  // from size(), keeps an empty answer from wrapping round.
  for (size_t i = 0; i + 1 < lines.size(); ++i) {
    if (auto e = sim::ParseLogEntry(lines[i])) log.push_back(*e);
  }
  return log;
}

std::vector<std::vector<uint8_t>> SimLine::Requests() {
  std::vector<std::vector<uint8_t>> out;
  for (const sim::LogEntry& e : Log())
    if (e.dir == sim::LogEntry::Dir::ToDevice) out.push_back(e.bytes);
  return out;
}

bool SimLine::WaitForLog(size_t count, uint32_t deadlineMs) {
  Clock& clock = SystemClock();
  const uint32_t start = clock.Ticks();
  for (;;) {
    // The count is asked for before the deadline is looked at, so a deadline of 0 still gets one
    // try. An answer of "ok 12" is read from its fourth character and satisfies a count of 12 or
    // less.
    const std::vector<std::string> a = Command("count");
    if (!a.empty() && a.back().compare(0, 3, "ok ") == 0 && std::strtoull(a.back().c_str() + 3, nullptr, 10) >= count)
      return true;
    if (clock.Ticks() - start >= deadlineMs) return false;
  }
}

namespace {

#ifndef _WIN32

class PtySimLine final : public SimLine {
 public:
  PtySimLine(int comNumber) : comNumber_(comNumber), server_(model_) {}
  ~PtySimLine() override {
    // This body runs before the members are destroyed, so the server is stopped while the model it
    // was given still exists.
    server_.Stop();
    SetComPortPath(comNumber_, "");
  }

  bool Start(std::string* why) {
    if (!server_.Start()) {
      *why = "no pseudo-terminal available";
      return false;
    }
    SetComPortPath(comNumber_, server_.LinePath());
    portName_ = "COM" + std::to_string(comNumber_);
    return true;
  }

  std::vector<std::string> Command(const std::string& line) override {
    return sim::RunControlCommand(
        model_, line, [this](const std::vector<uint8_t>& bytes) { return server_.InjectUnsolicited(bytes); });
  }

  bool WaitForLog(size_t count, uint32_t deadlineMs) override { return model_.WaitForLog(count, deadlineMs); }

 private:
  int comNumber_;
  sim::ControllerModel model_;
  sim::PtyServer server_;
};

#else

// Talks to the harness's simulator over its control line.
class RemoteSimLine final : public SimLine {
 public:
  bool Start(const std::string& linePort, const std::string& controlPort, std::string* why) {
    control_ = MakeSystemSerialPort();
    if (!control_->Open(controlPort) || !control_->SetRate(9600)) {
      *why = "cannot open the simulator's control port " + controlPort;
      return false;
    }
    portName_ = linePort;
    if (!Ok("reset")) {
      *why = "the simulator does not answer on " + controlPort;
      return false;
    }
    return true;
  }

  std::vector<std::string> Command(const std::string& line) override {
    control_->Purge();
    const std::string out = line + "\n";
    if (!control_->Write(reinterpret_cast<const uint8_t*>(out.data()), out.size(), Deadline(SystemClock(), 10000)))
      return {"err write failed"};
    std::vector<std::string> answer;
    std::string partial;
    Clock& clock = SystemClock();
    const uint32_t start = clock.Ticks();
    // The 10 seconds cover the whole answer, not each line. When they run out, the lines so far
    // are kept and an err line closes them, so Ok() returns false.
    while (clock.Ticks() - start < 10000) {
      const size_t queued = control_->QueuedBytes();
      if (queued == 0) {
        control_->WaitForInput(0, 10);
        continue;
      }
      std::string chunk(queued, '\0');
      if (!control_->Read(reinterpret_cast<uint8_t*>(&chunk[0]), queued)) return {"err read failed"};
      partial += chunk;
      size_t eol;
      // A chunk can end in mid-line: "ok 1" followed by "2\r\n" must give "ok 12". Only text up to
      // a newline is taken, and the rest waits in partial.
      while ((eol = partial.find('\n')) != std::string::npos) {
        std::string l = partial.substr(0, eol);
        partial.erase(0, eol + 1);
        if (!l.empty() && l.back() == '\r') l.pop_back();
        answer.push_back(l);
        if (l.compare(0, 2, "ok") == 0 || l.compare(0, 3, "err") == 0) return answer;
      }
    }
    answer.push_back("err no answer");
    return answer;
  }

 private:
  std::unique_ptr<SerialPort> control_;
};

#endif

}  // namespace

std::unique_ptr<SimLine> SimLine::Start(std::string* why, int comNumber) {
#ifndef _WIN32
  auto line = std::make_unique<PtySimLine>(comNumber);
  // A failed start destroys the line here, so the destructor also runs for a server that did not
  // start.
  if (!line->Start(why)) return nullptr;
  return line;
#else
  (void)comNumber;
  const char* linePort = std::getenv("BRENIK_SIM_LINE_PORT");
  const char* controlPort = std::getenv("BRENIK_SIM_CONTROL_PORT");
  if (!linePort || !controlPort) {
    *why = "BRENIK_SIM_LINE_PORT / BRENIK_SIM_CONTROL_PORT not set: no simulator line";
    return nullptr;
  }
  auto line = std::make_unique<RemoteSimLine>();
  if (!line->Start(linePort, controlPort, why)) return nullptr;
  return line;
#endif
}

}  // namespace bmc::test
