// Pipes of long-lived children: a stop pipe that wakes a reader blocked in poll, and a writer
// that never waits longer than its deadline on a child that has stopped reading. StopPipe may be
// signalled from any thread; writeBefore has one caller per descriptor at a time.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <string_view>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "platform/fd.h"

namespace wendloft::platform {

// A close-on-exec pipe whose read end turns readable, for good, once signal() is called: a
// reader polls it beside the descriptors it waits on.
class StopPipe {
 public:
  StopPipe();  // throws std::system_error
  StopPipe(const StopPipe&) = delete;
  StopPipe& operator=(const StopPipe&) = delete;

  // The end to poll for POLLIN; for the polling thread only, and invalid after close().
  int fd() const { return read_.get(); }
  // Wakes the poller. Only the first call writes, so the pipe never fills up.
  void signal();
  bool signalled() const { return signalled_.load(); }
  // Releases both ends, for the polling thread once it polls no more; a later signal() does
  // nothing.
  void close();

 private:
  std::atomic<bool> signalled_{false};
  UniqueFd read_;
  Mutex writeMu_;
  UniqueFd write_ WL_GUARDED_BY(writeMu_);
};

// Writes `data` to the non-blocking `fd`, waiting for room while `deadline` has not passed.
// Returns how many bytes went out: all of them, or fewer when the deadline passed first.
// Throws std::system_error for a failed write (EPIPE once the reader has gone).
std::size_t writeBefore(int fd, std::string_view data,
                        std::chrono::steady_clock::time_point deadline);

}  // namespace wendloft::platform
