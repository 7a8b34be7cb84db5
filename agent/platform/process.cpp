/*
 * Starts a child with posix_spawn in its own process group, signals that group, and reaps the
 * leader once. A started Process owns its child until the reap: wait() and poll() first see that
 * the leader has ended, then reap it and keep its status for later calls, while destroying or
 * overwriting the object kills and reaps a child still held. The run helper builds on this to feed
 * input, collect both outputs and hold the child to a time limit.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <utility>

#include "platform/descriptor_limit.h"
#include "platform/executables.h"
#include "platform/exit_kill.h"
#include "platform/files.h"

extern char** environ;

namespace wendloft::platform {
namespace {

// The agent's own variables come first, then the options change them: with FOO=a inherited, a
// value "b" gives FOO=b and an entry without a value removes FOO. The map keeps each name once.
std::vector<std::string> buildEnvironment(const ProcessOptions& options) {
  std::map<std::string, std::string> vars;
  for (char** e = environ; e != nullptr && *e != nullptr; ++e) {
    const std::string entry(*e);
    // Split at the first '=', so "A=b=c" is the name "A" with the value "b=c".
    const auto eq = entry.find('=');
    if (eq == std::string::npos) continue;
    vars[entry.substr(0, eq)] = entry.substr(eq + 1);
  }
  for (const auto& [name, value] : options.environment) {
    if (value) {
      vars[name] = *value;
    } else {
      vars.erase(name);
    }
  }
  std::vector<std::string> out;
  out.reserve(vars.size());
  for (const auto& [name, value] : vars) out.push_back(name + "=" + value);
  return out;
}

// Frees both spawn objects on every way out of start(), which can throw between setting them up
// and spawning.
class SpawnAttributes {
 public:
  SpawnAttributes() {
    posix_spawnattr_init(&attr_);
    posix_spawn_file_actions_init(&actions_);
  }
  ~SpawnAttributes() {
    posix_spawnattr_destroy(&attr_);
    posix_spawn_file_actions_destroy(&actions_);
  }
  posix_spawnattr_t attr_;
  posix_spawn_file_actions_t actions_;
};

}  // namespace

// Exit code 3 gives {3, 0} and death by SIGKILL gives {0, 9}; a status that is neither gives {-1,
// 0}.
ExitStatus ExitStatus::fromWaitStatus(int waitStatus) {
  if (WIFEXITED(waitStatus)) return {WEXITSTATUS(waitStatus), 0};
  if (WIFSIGNALED(waitStatus)) return {0, WTERMSIG(waitStatus)};
  return {-1, 0};
}

std::string ExitStatus::text() const {
  // Tested before the code, because a child ended by a signal has code 0 and would otherwise read
  // as a success, whose text is empty.
  if (signal != 0) {
    // strsignal's names, lower-cased: "killed", "terminated", "hangup".
    std::string name = ::strsignal(signal);
    for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "signal: " + name;
  }
  if (code == 0) return "";
  return "exit status " + std::to_string(code);
}

Process Process::start(const ProcessOptions& options) {
  if (options.argv.empty()) throw std::system_error(EINVAL, std::generic_category(), "empty command");
  std::string program = options.argv[0];
  if (program.find('/') == std::string::npos) {
    // Look the program up on the PATH the child will have.
    const auto found = findExecutable(program);
    if (!found) throwErrno(ENOENT, "exec", program);
    program = *found;
  }

  // These also hold the child's ends, which close when start() returns. Left open here, the
  // child's outputs would never reach end of file for the reader.
  Pipe in, out, err;
  SpawnAttributes sa;
  // The child starts its own process group with default signal handling and nothing blocked,
  // whatever the agent itself does with signals.
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  posix_spawnattr_setsigdefault(&sa.attr_, &all);
  posix_spawnattr_setsigmask(&sa.attr_, &none);
  // Group 0 means a new group whose id is the child's pid; signal() relies on that when it sends
  // to -pid_.
  posix_spawnattr_setpgroup(&sa.attr_, 0);
  short spawnFlags = POSIX_SPAWN_SETSIGDEF | POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETPGROUP;

  // Piping wins over inheriting, and a stream with neither gets /dev/null. The pipe ends are
  // close-on-exec, but dup2 gives the child a copy on `target` that survives the exec.
  const auto wire = [&](bool piped, Pipe& p, int target, bool childReads, bool inherit = false) {
    if (inherit && !piped) return;
    if (!piped) {
      posix_spawn_file_actions_addopen(&sa.actions_, target, "/dev/null", childReads ? O_RDONLY : O_WRONLY, 0);
      return;
    }
    p = makePipe();
    posix_spawn_file_actions_adddup2(&sa.actions_, childReads ? p.read.get() : p.write.get(), target);
  };
  wire(options.pipeStdin, in, STDIN_FILENO, true);
  wire(options.pipeStdout, out, STDOUT_FILENO, false);
  wire(options.pipeStderr, err, STDERR_FILENO, false, options.inheritStderr);
  if (!options.workingFolder.empty()) {
    // A missing folder is reported here rather than as a failed exec in the child.
    const struct stat st = statPath(options.workingFolder);
    if (!S_ISDIR(st.st_mode)) throwErrno(ENOTDIR, "chdir", options.workingFolder);
    // Before the descriptors are closed: the folder may be named through one of ours
    // (/proc/self/fd/N, a folder opened inside a workspace root).
    posix_spawn_file_actions_addchdir_np(&sa.actions_, options.workingFolder.c_str());
  }
  // The child gets 0, 1 and 2 and nothing else, even a descriptor that a library opened
  // without close-on-exec or that another thread opened a moment ago.
#if defined(__GLIBC__) && (__GLIBC__ > 2 || (__GLIBC__ == 2 && __GLIBC_MINOR__ >= 34))
  posix_spawn_file_actions_addclosefrom_np(&sa.actions_, STDERR_FILENO + 1);
#elif defined(POSIX_SPAWN_CLOEXEC_DEFAULT)
  spawnFlags |= POSIX_SPAWN_CLOEXEC_DEFAULT;
#endif

  const std::vector<std::string> envStrings = buildEnvironment(options);
  std::vector<char*> envp;
  // These pointers lead into envStrings, which must stay unchanged until posix_spawn has returned.
  for (const auto& e : envStrings) envp.push_back(const_cast<char*>(e.c_str()));
  envp.push_back(nullptr);
  std::vector<char*> argv;
  // argv[0] stays as the caller wrote it, even when the program was found on the PATH.
  for (const auto& a : options.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);

  posix_spawnattr_setflags(&sa.attr_, spawnFlags);

  pid_t pid = -1;
  // posix_spawn returns the error number itself, so rc is reported and not errno.
  const int rc = posix_spawn(&pid, program.c_str(), &sa.actions_, &sa.attr_, argv.data(), envp.data());
  if (rc != 0) throwErrno(rc, "exec", program);

  Process p;
  p.pid_ = pid;
  // From here on the destructor kills and reaps the child if a later step throws.
  p.reaped_ = false;
  giveStartingDescriptorLimit(pid);
  // Whatever ends the agent, the group goes with it.
  endGroupAtExit(pid);
  p.stdin_ = std::move(in.write);
  p.stdout_ = std::move(out.read);
  p.stderr_ = std::move(err.read);
  return p;
}

// The source is left with pid -1 and marked reaped, so its destructor does not kill the child that
// moved.
Process::Process(Process&& other) noexcept
    : pid_(std::exchange(other.pid_, -1)),
      reaped_(std::exchange(other.reaped_, true)),
      ended_(other.ended_),
      stdin_(std::move(other.stdin_)),
      stdout_(std::move(other.stdout_)),
      stderr_(std::move(other.stderr_)) {}

Process& Process::operator=(Process&& other) noexcept {
  if (this != &other) {
    if (pid_ > 0 && !reaped_) {
      kill();
      wait();
    }
    pid_ = std::exchange(other.pid_, -1);
    reaped_ = std::exchange(other.reaped_, true);
    ended_ = other.ended_;
    stdin_ = std::move(other.stdin_);
    stdout_ = std::move(other.stdout_);
    stderr_ = std::move(other.stderr_);
  }
  return *this;
}

Process::~Process() {
  if (pid_ > 0 && !reaped_) {
    kill();
    wait();
  }
}

void Process::signal(int sig) {
  // A negative pid addresses the whole group, so the child's own children in it are reached too.
  // Nothing is sent after the reap, when the number may belong to another process.
  if (pid_ > 0 && !reaped_) ::kill(-pid_, sig);
}

void Process::kill() { signal(SIGKILL); }

bool Process::leaderEnded(bool block) {
  // WNOWAIT leaves the zombie in place, so the group id stays reserved until the reap.
  siginfo_t info{};
  for (;;) {
    const int rc = ::waitid(P_PID, static_cast<id_t>(pid_), &info,
                            WEXITED | WNOWAIT | (block ? 0 : WNOHANG));
    // With WNOHANG and a child still running, waitid succeeds and si_pid stays 0, so the answer is
    // false.
    if (rc == 0) return info.si_pid == pid_;
    if (errno != EINTR) return true;  // nothing to wait for: the reap below says why
  }
}

void Process::reap() {
  // Forgotten before the reap: once reaped, the pid may name someone else's group.
  forgetGroupAtExit(pid_);
  int status = 0;
  pid_t r;
  while ((r = ::waitpid(pid_, &status, 0)) < 0 && errno == EINTR) {
  }
  reaped_ = true;
  ended_ = r == pid_ ? ExitStatus::fromWaitStatus(status) : ExitStatus{-1, 0};
}

int Process::wait() {
  if (pid_ <= 0 || reaped_) return ended_.shellStatus();
  // Blocks without reaping, so the group stays registered for the agent's exit while the child
  // runs; reap() takes it off only after the leader has ended.
  leaderEnded(true);
  reap();
  return ended_.shellStatus();
}

// Empty while the leader runs. The call that finds it ended also reaps it, after which signal()
// does nothing.
std::optional<int> Process::poll() {
  if (pid_ <= 0 || reaped_) return ended_.shellStatus();
  if (!leaderEnded(false)) return std::nullopt;
  reap();
  return ended_.shellStatus();
}

RunResult runProcess(const ProcessOptions& options, std::string_view input,
                     std::chrono::milliseconds timeout, std::size_t outputLimit) {
  ProcessOptions opts = options;
  // Without input the child's stdin is /dev/null, so it reads end of file at once.
  opts.pipeStdin = !input.empty();
  opts.pipeStdout = true;
  opts.pipeStderr = true;
  Process child = Process::start(opts);
  // A blocking write of a large input could wait on a child that is itself waiting for its full
  // output pipe to be read.
  if (child.stdinFd().valid()) ::fcntl(child.stdinFd().get(), F_SETFL, O_NONBLOCK);

  RunResult result;
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  std::size_t written = 0;
  char buf[65536];
  // One read per call; end of file or an error closes the descriptor, which is what ends the loop
  // below. Output past the limit is still read and dropped, so the child does not stall on a full
  // pipe: with a limit of 100, 90 bytes kept and 30 read, 10 are added and 20 lost. Only a cut in
  // stdout is flagged.
  const auto drain = [&](UniqueFd& fd, std::string& sink, bool isOut) {
    const ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n <= 0) {
      if (n < 0 && errno == EINTR) return;
      fd.reset();
      return;
    }
    const std::size_t room = outputLimit > sink.size() ? outputLimit - sink.size() : 0;
    const std::size_t keep = std::min(room, static_cast<std::size_t>(n));
    sink.append(buf, keep);
    if (keep < static_cast<std::size_t>(n) && isOut) result.outTruncated = true;
  };

  // Runs until both outputs are closed, not until the child ends: a grandchild holding one open
  // keeps it going up to the deadline.
  while (child.stdoutFd().valid() || child.stderrFd().valid()) {
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) {
      result.timedOut = true;
      child.kill();
      break;
    }
    pollfd fds[3];
    nfds_t count = 0;
    // Positions shift as descriptors close: once stdout is gone, stderr takes slot 0. An index of
    // -1 means not polled this round.
    int outIdx = -1, errIdx = -1, inIdx = -1;
    if (child.stdoutFd().valid()) { outIdx = static_cast<int>(count); fds[count++] = {child.stdoutFd().get(), POLLIN, 0}; }
    if (child.stderrFd().valid()) { errIdx = static_cast<int>(count); fds[count++] = {child.stderrFd().get(), POLLIN, 0}; }
    if (child.stdinFd().valid()) { inIdx = static_cast<int>(count); fds[count++] = {child.stdinFd().get(), POLLOUT, 0}; }
    const int ready = ::poll(fds, count, static_cast<int>(std::min<long long>(left.count(), 1000)));
    if (ready < 0) {
      if (errno == EINTR) continue;
      throwErrno(errno, "poll", "");
    }
    if (outIdx >= 0 && fds[outIdx].revents != 0) drain(child.stdoutFd(), result.out, true);
    if (errIdx >= 0 && fds[errIdx].revents != 0) drain(child.stderrFd(), result.err, false);
    if (inIdx >= 0 && fds[inIdx].revents != 0) {
      const ssize_t n = ::write(child.stdinFd().get(), input.data() + written, input.size() - written);
      if (n > 0) written += static_cast<std::size_t>(n);
      // Closing stdin after the last byte shows the child the end of its input. A write error
      // other than EAGAIN or EINTR gives up the rest of the input but not the run.
      if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == input.size()) child.stdinFd().reset();
    }
  }
  // The outputs may close before all input is taken; a child still reading then sees the end.
  child.stdinFd().reset();
  // The child may close its outputs and still run on; the time limit holds for that too.
  while (!result.timedOut && !child.poll()) {
    if (std::chrono::steady_clock::now() >= deadline) {
      result.timedOut = true;
      child.kill();
      break;
    }
    ::usleep(2000);
  }
  // After a timeout this reaps the killed child; otherwise poll() has already reaped it and the
  // stored status comes back.
  result.exitStatus = child.wait();
  result.ended = child.exitStatus();
  return result;
}

}  // namespace wendloft::platform
