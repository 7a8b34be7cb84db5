// Saves the codec state in the background, keeping only the newest state while a write is in
// progress, so that opening a message does not wait for the disk (one atomic save takes
// 12-24 ms here, which would hold every connection to about 50-80 incoming messages a second).
// A state whose send counter moved (a new reservation) is different: the codec may use those
// counters only once they are on disk, so that save is waited for. Thread-safe.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <thread>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "relay/codec_state.h"

namespace wendloft::relay {

class StateSaver {
 public:
  // An empty path saves nothing.
  explicit StateSaver(std::string path);
  // Writes what is still pending, then stops.
  ~StateSaver();
  StateSaver(const StateSaver&) = delete;
  StateSaver& operator=(const StateSaver&) = delete;

  // Hands over the newest state: the codec's state callback. Returns once it is written when
  // it is the first state or its send counter is higher than any handed over before.
  void save(const secure::State& state) WL_EXCLUDES(mu_);
  // Waits until everything handed over is written.
  void flush() WL_EXCLUDES(mu_);

 private:
  void run() WL_EXCLUDES(mu_);

  const std::string path_;
  Mutex mu_;
  CondVar changed_;
  std::optional<secure::State> pending_ WL_GUARDED_BY(mu_);
  std::uint64_t handed_ WL_GUARDED_BY(mu_) = 0;   // states handed over
  std::uint64_t written_ WL_GUARDED_BY(mu_) = 0;  // of those, written (or superseded)
  std::optional<std::uint64_t> highestSend_ WL_GUARDED_BY(mu_);
  bool stopping_ WL_GUARDED_BY(mu_) = false;
  std::thread writer_;
};

}  // namespace wendloft::relay
