#include "platform/pty.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <stdlib.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <map>
#include <system_error>
#include <utility>

#include "platform/descriptor_limit.h"
#include "platform/executables.h"
#include "platform/exit_kill.h"
#include "platform/files.h"
#include "platform/process.h"

extern char** environ;

namespace wendloft::platform {
namespace {

[[maybe_unused]] UniqueFd openFlagged(int fd) {
  if (fd >= 0) setCloseOnExec(fd);
  return UniqueFd(fd);
}

std::vector<std::string> buildEnvironment(const std::vector<std::string>& extra) {
  std::map<std::string, std::string> vars;
  const auto put = [&](const std::string& entry) {
    const auto eq = entry.find('=');
    if (eq == std::string::npos) return;
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  };
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) put(*e);
  for (const auto& entry : extra) put(entry);
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

[[noreturn]] void failChild(int report, int err) {
  [[maybe_unused]] ssize_t n = ::write(report, &err, sizeof err);
  ::_exit(127);
}

// In the child between fork and exec: only async-signal-safe calls. On failure the errno goes
// to the parent through `report` (close-on-exec, so a successful exec closes it silently).
[[noreturn]] void runChild(int slave, int report, int maxFd, const char* program, char* const* argv,
                           char* const* envp, const char* folder) {
  const auto fail = [report](int err) { failChild(report, err); };
  // Whatever the agent does with signals, the shell starts with the defaults and nothing
  // blocked (an ignored SIGPIPE or SIGINT would otherwise survive exec).
  resetSignalsAfterFork();
  restoreStartingDescriptorLimitInChild();

  if (::setsid() < 0) fail(errno);
  if (::ioctl(slave, TIOCSCTTY, 0) < 0) fail(errno);
  for (int target = 0; target <= 2; ++target) {
    if (::dup2(slave, target) < 0) fail(errno);
    ::fcntl(target, F_SETFD, 0);  // in case the terminal itself was opened as 0, 1 or 2
  }
  if (folder[0] != '\0' && ::chdir(folder) < 0) fail(errno);
  closeDescriptorsFrom(3, report, maxFd);
  ::execve(program, argv, envp);
  failChild(report, errno);
}

}  // namespace

std::unique_ptr<Pty> Pty::start(const PtyOptions& options) {
  std::string program = options.program;
  if (program.empty()) throw std::system_error(EINVAL, std::generic_category(), "empty command");
  if (program.find('/') == std::string::npos) {
    const auto found = findExecutable(program);
    if (!found) throwErrno(ENOENT, "exec", program);
    program = *found;
  }
  if (!options.workingFolder.empty()) {
    const struct stat st = statPath(options.workingFolder);
    if (!S_ISDIR(st.st_mode)) throwErrno(ENOTDIR, "chdir", options.workingFolder);
  }

  // posix_openpt rather than forkpty: the controlling side must be close-on-exec from the
  // first instant, or a program started by another thread meanwhile would keep it open.
  std::unique_ptr<Pty> owned(new Pty());
  Pty& pty = *owned;
#if defined(O_CLOEXEC) && defined(__linux__)
  pty.master_ = UniqueFd(::posix_openpt(O_RDWR | O_NOCTTY | O_CLOEXEC));
#else
  pty.master_ = openFlagged(::posix_openpt(O_RDWR | O_NOCTTY));
#endif
  if (!pty.master_.valid()) throwErrno(errno, "open pseudo-terminal", "");
  if (::grantpt(pty.master_.get()) != 0 || ::unlockpt(pty.master_.get()) != 0) {
    throwErrno(errno, "unlock pseudo-terminal", "");
  }
  char slaveName[128];
#if defined(__APPLE__)
  if (::ioctl(pty.master_.get(), TIOCPTYGNAME, slaveName) != 0) throwErrno(errno, "ptsname", "");
#else
  if (::ptsname_r(pty.master_.get(), slaveName, sizeof slaveName) != 0)
    throwErrno(errno, "ptsname", "");
#endif
  UniqueFd slave(::open(slaveName, O_RDWR | O_NOCTTY | O_CLOEXEC));
  if (!slave.valid()) throwErrno(errno, "open", slaveName);
  const struct winsize size { options.rows, options.cols, 0, 0 };
  ::ioctl(pty.master_.get(), TIOCSWINSZ, &size);
  ::fcntl(pty.master_.get(), F_SETFL, ::fcntl(pty.master_.get(), F_GETFL) | O_NONBLOCK);

  // Everything the child needs is prepared before fork: after it only async-signal-safe calls.
  const std::vector<std::string> envStrings = buildEnvironment(options.environment);
  std::vector<char*> envp;
  for (const auto& e : envStrings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  char* argv[] = {const_cast<char*>(program.c_str()), nullptr};
  const int maxFd = descriptorCeiling();
  Pipe report = makePipe();

  const pid_t pid = ::fork();
  if (pid < 0) throwErrno(errno, "fork", "");
  if (pid == 0) {
    runChild(slave.get(), report.write.get(), maxFd, program.c_str(), argv, envp.data(),
             options.workingFolder.c_str());
  }
  report.write.reset();
  slave.reset();

  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(report.read.get(), &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
    }
    throwErrno(childErr, "exec", program);
  }
  pty.pid_ = pid;
  endGroupAtExit(pid);
  return owned;
}

Pty::~Pty() {
  if (pid_ <= 0) return;
  kill(SIGKILL);
  reap();
}

Pty::ReadResult Pty::read(char* buf, std::size_t size, std::size_t& got,
                          std::optional<std::chrono::milliseconds> timeout) {
  got = 0;
  // Read first and wait only when nothing is there: under a flood of output that is one
  // system call per chunk instead of two.
  bool waited = false;
  for (;;) {
    if (hungUp_) return ReadResult::kHungUp;
    const ssize_t n = ::read(master_.get(), buf, size);
    if (n > 0) {
      got = static_cast<std::size_t>(n);
      return ReadResult::kData;
    }
    if (n == 0) return ReadResult::kEnd;
    if (errno == EINTR) continue;
    // The controlling side reports EIO once no process holds the terminal open any more: the
    // normal end of a shell, not a failure.
    if (errno == EIO) return ReadResult::kEnd;
    if (errno != EAGAIN) throwErrno(errno, "read terminal", "");
    if (waited) return ReadResult::kTimeout;

    pollfd fds[2] = {{master_.get(), POLLIN, 0}, {wake_.fd(), POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout ? static_cast<int>(timeout->count()) : -1);
    if (ready < 0) {
      if (errno == EINTR) continue;
      throwErrno(errno, "poll terminal", "");
    }
    if (hungUp_ || fds[1].revents != 0) return ReadResult::kHungUp;
    if (ready == 0) return ReadResult::kTimeout;
    // Readable: the read above is tried once more; an EAGAIN after a wake-up counts as a
    // time-out, so that the caller re-checks its flush deadline.
    waited = timeout.has_value();
  }
}

void Pty::write(std::string_view data, std::chrono::milliseconds patience) {
  MutexLock lock(writeMu_);
  const auto deadline = std::chrono::steady_clock::now() + patience;
  while (!data.empty()) {
    if (hungUp_ || !master_.valid()) {
      throw std::system_error(EIO, std::generic_category(), "write to terminal");
    }
    const ssize_t n = ::write(master_.get(), data.data(), data.size());
    if (n > 0) {
      data.remove_prefix(static_cast<std::size_t>(n));
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN)
      throw std::system_error(errno, std::generic_category(), "write to terminal");
    // The terminal's input queue is full: the program is not reading. Wait, but not forever,
    // so that one stuck shell never holds up the client's other requests.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      throw std::system_error(ETIMEDOUT, std::generic_category(),
                              "write to terminal: the program is not reading its input");
    }
    pollfd fd{master_.get(), POLLOUT, 0};
    ::poll(&fd, 1, static_cast<int>(std::min<long long>(left.count(), 100)));
  }
}

void Pty::resize(unsigned short cols, unsigned short rows) {
  MutexLock lock(writeMu_);
  if (hungUp_ || !master_.valid()) return;
  const struct winsize size { rows, cols, 0, 0 };
  ::ioctl(master_.get(), TIOCSWINSZ, &size);
}

void Pty::hangUp() {
  hungUp_ = true;
  wake_.signal();
}

void Pty::closeTerminal() {
  hangUp();
  {
    MutexLock lock(writeMu_);
    master_.reset();
  }
  wake_.close();
}

void Pty::kill(int signal) {
  // Until reap() the child is at worst a zombie, so its pid cannot have been reused.
  MutexLock lock(pidMu_);
  if (pid_ > 0 && !reaped_) ::kill(-pid_, signal);
}

void Pty::waitForExit() {
  {
    MutexLock lock(pidMu_);
    if (pid_ <= 0 || reaped_) return;
  }
  siginfo_t info{};
  while (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
  }
}

std::string Pty::reap() {
  {
    MutexLock lock(pidMu_);
    if (pid_ <= 0 || reaped_) return "";
    reaped_ = true;
  }
  forgetGroupAtExit(pid_);
  int status = 0;
  while (::waitpid(pid_, &status, 0) < 0) {
    if (errno != EINTR) return std::string("wait: ") + std::strerror(errno);
  }
  return ExitStatus::fromWaitStatus(status).text();
}

}  // namespace wendloft::platform
