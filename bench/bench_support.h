// What the benchmarks that compare the library with pyserial add to
// loops.h: pyserial_loop.py as a child.
#pragma once

#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <string>
#include <vector>

#include "loops.h"
#include "protocol/protocol.h"
#include "runtime/com.h"
#include "server/comobject.h"
#include "server/interfaces.h"

namespace bmc::bench {

using ::bench::Library;
using ::bench::Now;
using ::bench::ThreadCpu;

// pyserial_loop.py as a child, fed counts on its stdin.
class Pyserial {
 public:
  // Starts the script with a pipe to its stdin and one from its stdout. If a pipe cannot be made,
  // the streams stay null and Run returns false.
  Pyserial(const std::string& port, int32_t rate, std::vector<std::string> extra = {}) {
    int in[2], out[2];
    if (pipe(in) != 0 || pipe(out) != 0) return;
    const std::string script = std::string(BMC_BENCH_DIR) + "/pyserial_loop.py";
    std::vector<std::string> argv = {"python3", script, port, std::to_string(rate)};
    argv.insert(argv.end(), extra.begin(), extra.end());
    // These pointers refer into argv's strings, so argv must not change between here and execv.
    std::vector<char*> args;
    for (std::string& a : argv) args.push_back(a.data());
    args.push_back(nullptr);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(in[0], STDIN_FILENO);
      dup2(out[1], STDOUT_FILENO);
      close(in[0]), close(in[1]), close(out[0]), close(out[1]);
      execv("/usr/bin/python3", args.data());
      // _exit skips the parent's exit handlers and stdio buffers, which the child has copies of.
      _exit(127);
    }
    // If the parent kept the child's ends open, Run would never see end of file after the script
    // exits.
    close(in[0]);
    close(out[1]);
    to_ = fdopen(in[1], "w");
    from_ = fdopen(out[0], "r");
  }
  ~Pyserial() {
    if (to_) fclose(to_);
    if (from_) fclose(from_);
    // The test matters: kill with -1 would signal every process it may reach.
    if (pid_ > 0) {
      kill(pid_, SIGTERM);
      waitpid(pid_, nullptr, 0);
    }
  }
  Pyserial(const Pyserial&) = delete;
  Pyserial& operator=(const Pyserial&) = delete;

  // Runs count exchanges; false when the script failed.
  bool Run(int count, double* wall, double* cpu) {
    if (!to_ || !from_) return false;
    std::fprintf(to_, "%d\n", count);
    // Without the flush the count could stay buffered while both sides wait.
    std::fflush(to_);
    return std::fscanf(from_, "%lf %lf", wall, cpu) == 2;
  }

 private:
  pid_t pid_ = -1;
  FILE* to_ = nullptr;
  FILE* from_ = nullptr;
};

}  // namespace bmc::bench
