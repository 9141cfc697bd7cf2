/*
 * Starts the simulator with fork and execv, its stdout and stderr on two pipes, and takes the pty
 * paths from its first one or two output lines. If those lines do not come, the stderr text goes
 * into the error message and the child is stopped. The pid is kept twice: in the object for Stop,
 * and in a file-wide variable that the signal clean-up can read without an object. RemoveOnSignal
 * must have stored its paths before the signal arrives for the clean-up to remove them.
 */
#include "sim_process.h"

#include <fcntl.h>
#include <limits.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#ifdef __linux__
#include <sys/prctl.h>
#endif

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "clock.h"

namespace brenikctl {
namespace {

// For the signal handler: only async-signal-safe calls on plain data.
volatile pid_t g_runningSim = -1;
// Fixed buffers, since a signal handler may not allocate; an empty first character means nothing
// to remove.
char g_file[PATH_MAX] = {}, g_folder[PATH_MAX] = {};

// The child's first `count` lines of output, read until they are all there,
// its output ends or the deadline passes; what came before that goes to
// *rest for the error message.
bool ReadLines(int fd, int deadlineMs, size_t count, std::vector<std::string>* lines, std::string* rest) {
  std::string got;
  const int64_t start = NowMs();
  for (;;) {
    size_t eol;
    while (lines->size() < count && (eol = got.find('\n')) != std::string::npos) {
      lines->push_back(got.substr(0, eol));
      got.erase(0, eol + 1);
    }
    if (lines->size() == count) return true;
    const int64_t elapsed = NowMs() - start;
    if (elapsed >= deadlineMs) break;
    pollfd p{fd, POLLIN, 0};
    // Only the time left, so output in small pieces cannot stretch the deadline: 3200 ms into
    // 10000, poll waits at most 6800.
    const int rc = poll(&p, 1, static_cast<int>(deadlineMs - elapsed));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) break;
    char buf[256];
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    got.append(buf, static_cast<size_t>(n));
  }
  *rest = got;
  return false;
}

// The 2000 ms limit applies to each wait, not to the whole text; once the child has exited, end of
// file ends the loop without that wait.
std::string ReadAll(int fd) {
  std::string all;
  char buf[512];
  for (;;) {
    pollfd p{fd, POLLIN, 0};
    if (poll(&p, 1, 2000) <= 0) break;
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n <= 0) break;
    all.append(buf, static_cast<size_t>(n));
  }
  while (!all.empty() && all.back() == '\n') all.pop_back();
  return all;
}

}  // namespace

std::string SimProcess::NextToSelf() {
  char self[PATH_MAX];
  // readlink writes no terminator, so n alone marks the end.
  const ssize_t n = readlink("/proc/self/exe", self, sizeof self - 1);
  if (n <= 0) return "";
  std::string path(self, static_cast<size_t>(n));
  const size_t slash = path.rfind('/');
  if (slash == std::string::npos) return "";
  path = path.substr(0, slash + 1) + "brenik-sim";
  return access(path.c_str(), X_OK) == 0 ? path : "";
}

bool SimProcess::Start(const std::string& exe, const std::vector<std::string>& args, std::string* error) {
  Stop();
  int out[2], err[2];
  if (pipe2(out, O_CLOEXEC) != 0) return *error = std::strerror(errno), false;
  if (pipe2(err, O_CLOEXEC) != 0) {
    close(out[0]), close(out[1]);
    return *error = std::strerror(errno), false;
  }
  std::vector<char*> argv;
  argv.push_back(const_cast<char*>(exe.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  const pid_t parent = getpid();
  const pid_t pid = fork();
  if (pid < 0) {
    *error = std::strerror(errno);
    close(out[0]), close(out[1]), close(err[0]), close(err[1]);
    return false;
  }
  if (pid == 0) {
#ifdef __linux__
    // The simulator must not outlive a brenikctl that is killed.
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    // If the parent died before prctl took effect, no signal would come; a changed parent pid
    // reveals that case.
    if (getppid() != parent) _exit(127);
#endif
    const int devnull = open("/dev/null", O_RDONLY);
    if (devnull >= 0) dup2(devnull, STDIN_FILENO);
    dup2(out[1], STDOUT_FILENO);
    dup2(err[1], STDERR_FILENO);
    execv(exe.c_str(), argv.data());
    const char* why = std::strerror(errno);
    (void)!write(STDERR_FILENO, why, std::strlen(why));
    _exit(127);
  }
  // With a write end still open in the parent, its reads would never meet end of file when the
  // child exits.
  close(out[1]);
  close(err[1]);
  pid_ = pid;
  g_runningSim = pid;
  // With --control the simulator names its control pty on a second line.
  const bool control = std::find(args.begin(), args.end(), "--control") != args.end();
  std::string rest;
  std::vector<std::string> lines;
  const bool ok = ReadLines(out[0], 10000, control ? 2 : 1, &lines, &rest);
  close(out[0]);
  linePath_ = lines.empty() ? "" : lines[0];
  controlPath_ = lines.size() > 1 ? lines[1] : "";
  if (!ok || linePath_.empty() || (control && controlPath_.empty())) {
    const std::string said = ReadAll(err[0]);
    close(err[0]);
    Stop();
    *error = "the simulator " + exe + " reported no pty" + (said.empty() ? "" : ": " + said);
    return false;
  }
  close(err[0]);
  return true;
}

void SimProcess::RemoveOnSignal(const std::string& file, const std::string& folder) {
  // A path too long for its buffer leaves both buffers as they were.
  if (file.size() >= sizeof g_file || folder.size() >= sizeof g_folder) return;
  std::memcpy(g_file, file.c_str(), file.size() + 1);
  std::memcpy(g_folder, folder.c_str(), folder.size() + 1);
}

void SimProcess::CleanUpForSignal() {
  if (g_runningSim > 0) kill(g_runningSim, SIGTERM);
  // The file goes first, because rmdir removes only an empty folder.
  if (g_file[0]) unlink(g_file);
  if (g_folder[0]) rmdir(g_folder);
}

void SimProcess::Stop() {
  if (pid_ <= 0) return;
  const pid_t pid = pid_;
  // Both copies are cleared before the child is reaped, since afterwards its pid may belong to
  // another process.
  pid_ = -1;
  g_runningSim = -1;
  kill(pid, SIGTERM);
  // 200 rounds of 10 ms make up the two seconds; ECHILD means there is no such child left to wait
  // for.
  for (int i = 0; i < 200; ++i) {
    int status = 0;
    const pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid || (r < 0 && errno == ECHILD)) return;
    timespec ts{0, 10 * 1000 * 1000};
    nanosleep(&ts, nullptr);
  }
  kill(pid, SIGKILL);
  waitpid(pid, nullptr, 0);
}

}  // namespace brenikctl
