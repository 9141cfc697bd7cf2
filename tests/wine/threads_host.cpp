// A multi-threaded C++ host of the registered DLL, the way a .NET or C++
// program uses it: objects made by ProgID through the system's component
// runtime, calls through the dual interfaces, so every call between
// apartments goes through the automation marshaler.
//
//   threads_host own COM1 COM2 COM3 COM4
//     four MTA threads, each with its own system object on its own line
//   threads_host shared COM1
//     one system object made on this (STA) thread and handed through the
//     Global Interface Table to two STA and two MTA threads, each with its
//     own axis on that one line
//
// Each thread writes and reads back an axis parameter a few hundred times
// with values of its own, so a reply meant for another thread shows. Every
// failure is printed with its description; the run ends within a deadline
// whatever the threads do, with exit status 0 only when every exchange gave
// the right reply.
#include <windows.h>
#include <objbase.h>

#include <atomic>
#include <cstdio>
#include <string>
#include <vector>

#include "runtime/ref.h"
#include "server/interfaces.h"

namespace {

using bmc::Ref;

constexpr int kRounds = 150;           // each a write and a read: 300 exchanges a thread
constexpr DWORD kDeadlineMs = 90'000;  // for the whole run: some seconds are needed
constexpr LONG kParameterBase = 200;   // numbers the library gives no meaning

std::string Narrow(const wchar_t* text) {
  if (!text) return {};
  const int n = WideCharToMultiByte(CP_UTF8, 0, text, -1, nullptr, 0, nullptr, nullptr);
  std::string out(n > 0 ? n - 1 : 0, '\0');
  if (n > 1) WideCharToMultiByte(CP_UTF8, 0, text, -1, out.data(), n, nullptr, nullptr);
  return out;
}

// The failure as the host sees it: the code and the calling thread's
// description, or a note that there was none.
std::string Failure(HRESULT hr) {
  char code[16];
  std::snprintf(code, sizeof code, "%08lX", static_cast<unsigned long>(hr));
  std::string text = std::string("0x") + code;
  IErrorInfo* info = nullptr;
  if (GetErrorInfo(0, &info) == S_OK && info) {
    BSTR description = nullptr;
    if (SUCCEEDED(info->GetDescription(&description)) && description && *description)
      text += " \"" + Narrow(description) + "\"";
    else
      text += " (no description)";
    SysFreeString(description);
    info->Release();
  } else {
    text += " (no error object)";
  }
  return text;
}

template <class I>
HRESULT Create(const wchar_t* progId, Ref<I>* out) {
  CLSID clsid;
  const HRESULT hr = CLSIDFromProgID(progId, &clsid);
  if (FAILED(hr)) return hr;
  return CoCreateInstance(clsid, nullptr, CLSCTX_INPROC_SERVER, I::Iid(), reinterpret_cast<void**>(out->put()));
}

// A system object with its line open and searched to 115200.
HRESULT OpenSystem(const std::wstring& port, Ref<TolvaControlSystem>* system, std::string* step) {
  *step = "create TolvaControlSystem";
  HRESULT hr = Create(L"BrenikMotionCtrl.TolvaControlSystem.1", system);
  if (FAILED(hr)) return hr;
  Ref<TolNetInterface> net;
  *step = "NetInterface";
  if (FAILED(hr = (*system)->get_NetInterface(net.put()))) return hr;
  BSTR type = SysAllocString(L"RS232"), name = SysAllocString(port.c_str());
  *step = "NetworkType";
  hr = net->put_NetworkType(type);
  if (SUCCEEDED(hr)) {
    *step = "PortName " + Narrow(port.c_str());
    hr = net->put_PortName(name);
  }
  if (SUCCEEDED(hr)) {
    *step = "BaudRate search";
    hr = net->put_BaudRate(0);
  }
  SysFreeString(type);
  SysFreeString(name);
  return hr;
}

struct Worker {
  int index = 0;
  bool sta = false;
  std::wstring port;              // "own": the line of its own system
  DWORD shared = 0;               // "shared": the system's cookie in the Global Interface Table
  std::atomic<int> exchanges{0};  // calls made so far, for a report on a hang
  std::atomic<bool> finished{false};
  std::vector<std::string> failures;  // read only after the thread has ended
  int wrong = 0, failed = 0;
};

IGlobalInterfaceTable* Git() {
  IGlobalInterfaceTable* git = nullptr;
  CoCreateInstance(CLSID_StdGlobalInterfaceTable, nullptr, CLSCTX_INPROC_SERVER, IID_IGlobalInterfaceTable,
                   reinterpret_cast<void**>(&git));
  return git;
}

void Note(Worker& w, const std::string& what) {
  if (w.failures.size() < 5) w.failures.push_back(what);
}

void Work(Worker& w) {
  std::string step;
  Ref<TolvaControlSystem> system;
  HRESULT hr = S_OK;
  if (w.shared) {
    step = "system from the Global Interface Table";
    IGlobalInterfaceTable* git = Git();
    hr = git ? git->GetInterfaceFromGlobal(w.shared, TolvaControlSystem::Iid(), reinterpret_cast<void**>(system.put()))
             : E_NOINTERFACE;
    if (git) git->Release();
  } else {
    hr = OpenSystem(w.port, &system, &step);
  }
  Ref<TolAxis> axis;
  const ULONG address = static_cast<ULONG>(w.index + 1);
  if (SUCCEEDED(hr)) {
    step = "create TolAxis";
    hr = Create(L"BrenikMotionCtrl.TolAxis.1", &axis);
  }
  if (SUCCEEDED(hr)) {
    step = "axis System";
    hr = axis->put_System(system.get());
  }
  if (SUCCEEDED(hr)) {
    step = "axis Address";
    hr = axis->put_Address(address);
  }
  if (FAILED(hr)) {
    ++w.failed;
    Note(w, step + ": " + Failure(hr));
    return;
  }
  const LONG number = kParameterBase + w.index;
  for (int round = 0; round < kRounds; ++round) {
    const LONG value = (w.index + 1) * 1000 + round;
    hr = axis->put_Parameter(number, value);
    ++w.exchanges;
    if (FAILED(hr)) {
      ++w.failed;
      Note(w, "round " + std::to_string(round) + " Parameter put: " + Failure(hr));
      continue;
    }
    LONG got = -1;
    hr = axis->get_Parameter(number, &got);
    ++w.exchanges;
    if (FAILED(hr)) {
      ++w.failed;
      Note(w, "round " + std::to_string(round) + " Parameter get: " + Failure(hr));
    } else if (got != value) {
      ++w.wrong;
      Note(w, "round " + std::to_string(round) + " Parameter get: " + std::to_string(got) + ", wanted " +
                  std::to_string(value));
    }
  }
}

DWORD WINAPI WorkerThread(void* arg) {
  auto& w = *static_cast<Worker*>(arg);
  const HRESULT hr = CoInitializeEx(nullptr, w.sta ? COINIT_APARTMENTTHREADED : COINIT_MULTITHREADED);
  if (FAILED(hr)) {
    ++w.failed;
    Note(w, "CoInitializeEx: " + Failure(hr));
  } else {
    Work(w);
    CoUninitialize();
  }
  w.finished = true;
  return 0;
}

bool Clean(const Worker& w) { return !w.failed && !w.wrong && w.exchanges == 2 * kRounds; }

// A finished thread's result, with the first few failures' texts.
void PrintResult(const Worker& w) {
  std::printf("%s thread %d (%s): %d calls, %d failed, %d wrong replies\n", Clean(w) ? "ok  " : "FAIL", w.index,
              w.sta ? "STA" : "MTA", w.exchanges.load(), w.failed, w.wrong);
  for (const std::string& f : w.failures) std::printf("       %s\n", f.c_str());
}

// Waits for every worker while this thread's apartment keeps serving calls
// (the shared system lives here). On the deadline, reports who is stuck and
// ends the process at once: a hang must never hold up the harness.
void WaitFor(std::vector<Worker>& workers, std::vector<HANDLE>& threads) {
  const DWORD start = GetTickCount();
  size_t done = 0;
  while (done < threads.size()) {
    const DWORD spent = GetTickCount() - start;
    DWORD which = 0;
    const HRESULT hr = spent < kDeadlineMs
                           ? CoWaitForMultipleHandles(0, kDeadlineMs - spent, static_cast<ULONG>(threads.size() - done),
                                                      threads.data() + done, &which)
                           : RPC_S_CALLPENDING;
    if (hr == RPC_S_CALLPENDING) {
      for (const Worker& w : workers) {
        if (w.finished)
          PrintResult(w);
        else
          std::printf("FAIL thread %d (%s) hung after %d calls: no answer within %lu s\n", w.index,
                      w.sta ? "STA" : "MTA", w.exchanges.load(), kDeadlineMs / 1000);
      }
      std::fflush(stdout);
      TerminateProcess(GetCurrentProcess(), 3);
    }
    if (FAILED(hr)) {
      std::printf("FAIL waiting for the threads: %s\n", Failure(hr).c_str());
      std::fflush(stdout);
      TerminateProcess(GetCurrentProcess(), 4);
    }
    // The handle that ended goes to the front; the rest are still waited on.
    std::swap(threads[done], threads[done + which]);
    ++done;
  }
}

int Report(const char* mode, std::vector<Worker>& workers) {
  int bad = 0;
  for (Worker& w : workers) {
    PrintResult(w);
    if (!Clean(w)) ++bad;
  }
  std::printf("%s: %zu threads, %d with faults\n", mode, workers.size(), bad);
  return bad ? 1 : 0;
}

int Run(const std::string& mode, std::vector<Worker>& workers) {
  std::vector<HANDLE> threads;
  for (Worker& w : workers) {
    HANDLE t = CreateThread(nullptr, 0, &WorkerThread, &w, 0, nullptr);
    if (!t) {
      std::printf("FAIL CreateThread: error %lu\n", GetLastError());
      TerminateProcess(GetCurrentProcess(), 4);
    }
    threads.push_back(t);
  }
  WaitFor(workers, threads);
  for (HANDLE t : threads) CloseHandle(t);
  return Report(mode.c_str(), workers);
}

}  // namespace

int main(int argc, char** argv) {
  const std::string mode = argc > 1 ? argv[1] : "";
  if (!((mode == "own" && argc == 6) || (mode == "shared" && argc == 3))) {
    std::fprintf(stderr, "usage: threads_host own COM1 COM2 COM3 COM4 | threads_host shared COM1\n");
    return 2;
  }
  setvbuf(stdout, nullptr, _IONBF, 0);
  // This thread is an STA: it holds the shared system and serves its calls.
  if (FAILED(CoInitializeEx(nullptr, COINIT_APARTMENTTHREADED))) return 4;
  std::vector<Worker> workers(4);
  int rc = 0;
  if (mode == "own") {
    for (int i = 0; i < 4; ++i) {
      workers[i].index = i;
      const std::string port = argv[2 + i];
      workers[i].port.assign(port.begin(), port.end());
    }
    rc = Run(mode, workers);
  } else {
    const std::string port = argv[2];
    Ref<TolvaControlSystem> system;
    std::string step;
    HRESULT hr = OpenSystem(std::wstring(port.begin(), port.end()), &system, &step);
    IGlobalInterfaceTable* git = SUCCEEDED(hr) ? Git() : nullptr;
    DWORD cookie = 0;
    if (SUCCEEDED(hr)) {
      step = "Global Interface Table";
      hr = git ? git->RegisterInterfaceInGlobal(system.get(), TolvaControlSystem::Iid(), &cookie) : E_NOINTERFACE;
    }
    if (FAILED(hr)) {
      std::printf("FAIL shared system, %s: %s\n", step.c_str(), Failure(hr).c_str());
      return 1;
    }
    for (int i = 0; i < 4; ++i) {
      workers[i].index = i;
      workers[i].sta = i % 2 == 0;
      workers[i].shared = cookie;
    }
    rc = Run(mode, workers);
    git->RevokeInterfaceFromGlobal(cookie);
    git->Release();
  }
  CoUninitialize();
  return rc;
}
