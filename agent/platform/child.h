// Long-lived children (coding agents, language servers, the tunnel): a program started with
// pipes, one reader thread that hands out its output as lines or raw bytes, writes with a
// deadline, a stop, and one report of the end once the output has drained. write(), closeInput(),
// signal(), kill() and stop() may be called from any thread; the handlers run on the reader
// thread, one at a time, with no lock of the Child held.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "platform/fd.h"
#include "platform/pipe_io.h"
#include "platform/process.h"

namespace wendloft::platform {

// What the reader does with one output pipe of the child.
struct OutputHandling {
  // Gets each line without its line feed (lines = true), else each chunk as read. Unset: the
  // output is read and dropped, so the child never blocks on a full pipe.
  std::function<void(std::string_view)> onData;
  bool lines = true;
  std::size_t readSize = 64 * 1024;  // bytes per read; also the line buffer's first size
  // A longer line is never buffered: it is dropped whole, up to its line feed.
  std::size_t maxLine = 1024 * 1024;
  std::function<void()> onLineDropped;  // once per dropped line
};

struct ChildEnd {
  ExitStatus status;
  bool stopped = false;   // stop() came first
  std::string readError;  // why reading the output failed; empty when it simply ended
};

struct ChildWatch {
  std::string name;  // names the child in log lines: "codex app-server"
  OutputHandling out, err;
  // How stop() ends the child: SIGKILL at once, or SIGTERM and SIGKILL after this long.
  std::chrono::milliseconds stopGrace{0};
  // Once the child has ended, its pipes are read for this long at most: something it started
  // may hold them open for ever.
  std::chrono::milliseconds drainAfterExit{500};
  // Whatever the child left running in its process group is killed with it.
  bool endGroupWithLeader = false;
  // After the output has drained and the child is reaped; the reader's last handler.
  std::function<void(const ChildEnd&)> onEnd;
};

class Child {
 public:
  // Starts the program (its standard input non-blocking when piped) as the leader of its own
  // process group, which is ended with the agent. Throws std::system_error.
  static std::unique_ptr<Child> spawn(const ProcessOptions& options);
  Child(const Child&) = delete;
  Child& operator=(const Child&) = delete;
  // Stops the child and waits for the reader; never call it from the child's own handlers.
  ~Child();

  // Starts the reader thread; at most once. A child that is never watched is killed and reaped
  // by the destructor.
  void startReader(ChildWatch watch);

  pid_t pid() const { return pid_; }

  enum class WriteResult {
    kWritten,      // all of it
    kTimedOut,     // the deadline passed before the first byte went out
    kCutShort,     // part went out: the child cannot make sense of what follows and was ended
    kInputClosed,  // closeInput() came first, or the input was never piped
  };
  // Writes one message whole; messages from several threads never interleave. Throws
  // std::system_error for a failed write (EPIPE once the child has closed its input).
  WriteResult write(std::string_view message, std::chrono::steady_clock::time_point deadline);
  void closeInput();
  bool inputOpen();

  // Sends `signal` to the child's process group, never after it was reaped.
  void signal(int signal);
  void kill();
  // Ends the child as the watch says; output read from now on is dropped.
  void stop();

  // The reader has run its last handler; join() returns at once.
  bool finished() const { return finished_.load(); }
  void join();

 private:
  struct Stream;

  explicit Child(Process process);
  WriteResult writeLocked(std::string_view message,
                          std::chrono::steady_clock::time_point deadline) WL_REQUIRES(inputMu_);
  void readUntilEnd();
  bool leaderEnded();
  ExitStatus reap();

  // Constant after spawn.
  const pid_t pid_;
  // Readable once the child has ended (Linux); invalid where the system has no such thing.
  UniqueFd exitFd_;

  Mutex inputMu_;
  UniqueFd stdin_ WL_GUARDED_BY(inputMu_);

  // Set before the reader starts, then the reader's alone.
  ChildWatch watch_;
  UniqueFd stdout_, stderr_;

  StopPipe stop_;
  std::atomic<long long> stopGraceMs_{0};  // the watch's stopGrace, for stop() on any thread

  Mutex exitMu_;
  Process process_ WL_GUARDED_BY(exitMu_);
  bool reaped_ WL_GUARDED_BY(exitMu_) = false;  // after this the pid may belong to another

  std::thread reader_;
  std::atomic<bool> ended_{false};  // the child is reaped; its input goes with it
  std::atomic<bool> finished_{false};
};

}  // namespace wendloft::platform
