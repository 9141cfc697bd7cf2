#include <deque>
#include <utility>

#include "runtime/clock.h"
#include "runtime/messages.h"

namespace bmc {
namespace {

struct Message {
  uint32_t id;
  std::function<void()> handler;
};

std::deque<Message>& Queue() {
  thread_local std::deque<Message> queue;
  return queue;
}

}  // namespace

void PostThreadMessageToSelf(uint32_t message, std::function<void()> handler) {
  Queue().push_back(Message{message, std::move(handler)});
}

void PostQuitMessageToSelf() { Queue().push_back(Message{kQuitMessage, nullptr}); }

size_t PendingThreadMessages() { return Queue().size(); }

bool QuitMessageAtHead() { return !Queue().empty() && Queue().front().id == kQuitMessage; }

void ClearThreadMessages() { Queue().clear(); }

bool PumpOneWindowMessage() {
  auto& queue = Queue();
  if (queue.empty() || queue.front().id == kQuitMessage) return false;
  // Taken off the queue before it runs: a handler may post or pump again.
  Message m = std::move(queue.front());
  queue.pop_front();
  if (m.handler) m.handler();
  return true;
}

bool DispatchOneWaitingMessage() {
  waitcheck::BusyWaitStep();
  auto& queue = Queue();
  if (queue.empty()) return false;
  Message m = std::move(queue.front());
  queue.pop_front();
  if (m.handler) m.handler();  // the quit message has none: taken, nothing runs
  return true;
}

}  // namespace bmc
