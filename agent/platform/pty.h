// Pseudo-terminals: starts a program as the leader of a new session on a new pty (its standard
// input, output, error and controlling terminal) and gives the controlling side to the caller.
// read() belongs to one reader thread; write(), resize(), hangUp() and kill() may be called
// from any thread at the same time; waitForExit() and reap() belong to one waiter thread.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"
#include "platform/fd.h"
#include "platform/pipe_io.h"

namespace wendloft::platform {

struct PtyOptions {
  std::string program;  // looked up on PATH when it has no "/"; run with no arguments
  std::string workingFolder;
  // "NAME=value" entries set on top of the agent's environment (replacing a variable of the
  // same name).
  std::vector<std::string> environment;
  unsigned short cols = 80;
  unsigned short rows = 24;
};

class Pty {
 public:
  // Starts the program; throws std::system_error when it cannot be started (missing program,
  // bad working folder, no pty available). The child is reaped before the throw.
  static std::unique_ptr<Pty> start(const PtyOptions& options);

  Pty(const Pty&) = delete;
  Pty& operator=(const Pty&) = delete;
  ~Pty();  // hangs up and kills the child's group if it was never reaped

  pid_t pid() const { return pid_; }

  enum class ReadResult { kData, kEnd, kTimeout, kHungUp };
  // Waits up to `timeout` (forever when absent) for output and reads at most `size` bytes into
  // `buf`. kEnd: the terminal's last writer went away; kHungUp: hangUp() was called. Throws
  // std::system_error on other failures.
  ReadResult read(char* buf, std::size_t size, std::size_t& got,
                  std::optional<std::chrono::milliseconds> timeout);
  // Writes all of `data`, waiting at most `patience` in total while the terminal's input is
  // full. Throws std::system_error (also after hangUp()).
  void write(std::string_view data, std::chrono::milliseconds patience);
  void resize(unsigned short cols, unsigned short rows);
  // Stops the reader and makes every later write fail; the terminal file itself is closed by
  // closeTerminal(), once the reader has let go of it.
  void hangUp();
  // Closes the terminal file and every other descriptor of the Pty (the reader calls it once it
  // has stopped reading); later writes fail, and whatever still has the terminal open is hung
  // up.
  void closeTerminal();
  // Sends `signal` to the child's process group (its session's first group), unless reaped.
  void kill(int signal);

  // Blocks until the child has ended without reaping it, so the pid stays valid for kill().
  void waitForExit();
  // Reaps the child; returns its text ("exit status 1", "signal: killed"), empty for status 0.
  std::string reap();

 private:
  Pty() = default;

  pid_t pid_ = -1;
  UniqueFd master_;
  StopPipe wake_;  // hangUp() wakes the reader's poll
  std::atomic<bool> hungUp_{false};
  Mutex pidMu_;     // kill() and reap() never overlap, so a reaped pid is never signalled
  bool reaped_ WL_GUARDED_BY(pidMu_) = false;
  Mutex writeMu_;   // one write at a time, so inputs never interleave; guards master_ closing
};

}  // namespace wendloft::platform
