// Child processes started from an argument vector (never a shell string) with a working folder,
// an environment, pipes, a time limit and a kill. Used by every subsystem that runs a program:
// git, rg, coding agents, language servers, ngrok. Each child leads its own process group so a
// kill reaches whatever it started in turn, and the group is registered with exit_kill.h until
// the reap, so it never outlives the agent. The child gets descriptors 0, 1 and 2 and no other.
// A Process object belongs to one thread at a time.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "platform/fd.h"

namespace wendloft::platform {

// How a child ended: its exit code, or the signal that ended it.
struct ExitStatus {
  int code = 0;    // the exit code; -1 when the end could not be learned
  int signal = 0;  // the terminating signal; 0 when the child exited

  static ExitStatus fromWaitStatus(int waitStatus);
  bool ok() const { return code == 0 && signal == 0; }
  // The shell's convention: the exit code, or 128 + the signal.
  int shellStatus() const { return signal != 0 ? 128 + signal : code; }
  // The one wording of an end for people: "exit status 3", "signal: killed"; empty when ok().
  std::string text() const;
};

struct ProcessOptions {
  std::vector<std::string> argv;  // argv[0] is looked up on PATH when it has no "/"
  std::string workingFolder;      // empty: the agent's own
  // Variables to set (or, with an empty optional, remove) on top of the agent's environment.
  std::map<std::string, std::optional<std::string>> environment;
  bool pipeStdin = false;   // otherwise /dev/null
  bool pipeStdout = true;   // otherwise /dev/null
  bool pipeStderr = true;   // otherwise /dev/null, or the agent's own with inheritStderr
  bool inheritStderr = false;
};

class Process {
 public:
  // Starts the program; throws std::system_error when it cannot be started (missing program,
  // bad working folder).
  static Process start(const ProcessOptions& options);

  // A moved-from Process no longer owns the child, so only one object ever kills or reaps it.
  Process(Process&& other) noexcept;
  Process& operator=(Process&& other) noexcept;
  ~Process();  // kills and reaps a child that is still running

  pid_t pid() const { return pid_; }
  UniqueFd& stdinFd() { return stdin_; }
  UniqueFd& stdoutFd() { return stdout_; }
  UniqueFd& stderrFd() { return stderr_; }

  // Sends SIGKILL to the child's whole process group.
  void kill();
  // Sends `signal` to the child's process group.
  void signal(int signal);
  // Waits for the child to end; returns its exit status, or 128 + signal when killed.
  int wait();
  // The exit status if the child has ended, without blocking.
  std::optional<int> poll();
  // How the child ended, once wait() or poll() has seen the end.
  const ExitStatus& exitStatus() const { return ended_; }

 private:
  Process() = default;
  // Whether the child has ended, leaving it unreaped; `block` waits for the end.
  bool leaderEnded(bool block);
  // Forgets the child's group and reaps it.
  void reap();

  pid_t pid_ = -1;
  bool reaped_ = true;
  ExitStatus ended_;
  UniqueFd stdin_, stdout_, stderr_;
};

struct RunResult {
  int exitStatus = 0;  // as Process::wait() reports it
  ExitStatus ended;
  bool timedOut = false;
  std::string out;
  std::string err;
  bool outTruncated = false;  // more than the limit was written; the rest was read and dropped
};

// Runs a program to completion, feeding `input` to its standard input, collecting its output
// (each stream up to `outputLimit` bytes) and killing it when `timeout` passes.
RunResult runProcess(const ProcessOptions& options, std::string_view input,
                     std::chrono::milliseconds timeout, std::size_t outputLimit = 64 << 20);

}  // namespace wendloft::platform
