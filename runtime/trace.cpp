#include "runtime/trace.h"

#include <atomic>
#include <cstdio>
#include <memory>
#include <mutex>

#include "runtime/immortal.h"
#include "runtime/trace_platform.h"

namespace bmc::trace {
namespace {

// A host's globals release objects and make calls that trace on their way
// out, after these would have been destroyed.
std::mutex& SinkLock() {
  static Immortal<std::mutex> m;
  return m.get();
}
std::shared_ptr<Sink>& SinkSlot() {
  static Immortal<std::shared_ptr<Sink>> s;
  return s.get();
}
std::atomic<bool> g_hasSink{false};

}  // namespace

void SetSink(Sink sink) {
  std::lock_guard<std::mutex> hold(SinkLock());
  if (sink) {
    SinkSlot() = std::make_shared<Sink>(std::move(sink));
    g_hasSink = true;
  } else {
    SinkSlot().reset();
    g_hasSink = false;
  }
}

bool Enabled() { return platform::kAlwaysWrites || g_hasSink.load(std::memory_order_relaxed); }

// Tracing runs inside every entry point: a line that cannot be made (memory
// exhausted) or a sink that throws loses that line, nothing more.
void Write(const char* file, int line, const char* text) noexcept {
  try {
    char prefix[512];
    std::snprintf(prefix, sizeof prefix, "%s(%d) : ", file, line);
    std::string full = std::string(prefix) + text;
    platform::WriteDebuggerOutput(full);
    if (!g_hasSink.load(std::memory_order_relaxed)) return;
    std::shared_ptr<Sink> sink;
    {
      std::lock_guard<std::mutex> hold(SinkLock());
      sink = SinkSlot();
    }
    if (sink) (*sink)(full);
  } catch (...) {
  }
}

void WriteSite(const Site& site, bool exit) noexcept {
  try {
    std::string text = site.cls ? std::string(site.cls) + "::" + site.name + "()"
                                : std::string(exit && site.exitName ? site.exitName : site.name);
    text += exit ? " - exit\n" : " - entry\n";
    Write(site.file, site.line, text.c_str());
  } catch (...) {
  }
}

}  // namespace bmc::trace
