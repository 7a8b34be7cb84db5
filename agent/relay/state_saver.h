// Saves the codec state in the background. A save (temporary file, two flushes to disk, rename)
// takes 12-24 ms here; saving after every message on the reading thread would hold a
// connection to about 50-80 incoming messages a second, and building the state alone costs
// some 20 us per message. So the codec only says that something changed; a writer thread reads
// the newest state when it writes, at most once per interval, covering every change before it.
// A change that reserves send counters is different: the codec may use them only once they
// are on disk, so that one is written at once and waited for. Thread-safe.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <thread>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "relay/codec_state.h"

namespace wendloft::relay {

class StateSaver {
 public:
  // The longest a change waits for its save after the one before (the time after a crash in
  // which an envelope accepted just before it could be accepted again).
  static constexpr std::chrono::milliseconds kDefaultInterval{20};

  // `source` gives the state to write; it is called on the writer thread. An empty path saves
  // nothing.
  StateSaver(std::string path, std::function<secure::State()> source,
             std::chrono::milliseconds interval = kDefaultInterval);
  // Writes what is still pending, then stops.
  ~StateSaver();
  StateSaver(const StateSaver&) = delete;
  StateSaver& operator=(const StateSaver&) = delete;

  // The codec's change handler. Returns once the state is written when it is the first change
  // or `savedSend` is higher than any before; otherwise at once.
  void changed(std::uint64_t savedSend) WL_EXCLUDES(mu_);
  // Waits until every change so far is written.
  void flush() WL_EXCLUDES(mu_);

 private:
  void run() WL_EXCLUDES(mu_);

  const std::string path_;
  const std::function<secure::State()> source_;
  const std::chrono::milliseconds interval_;
  Mutex mu_;
  CondVar changed_;
  std::uint64_t handed_ WL_GUARDED_BY(mu_) = 0;   // changes reported
  std::uint64_t written_ WL_GUARDED_BY(mu_) = 0;  // of those, covered by a finished write
  bool urgent_ WL_GUARDED_BY(mu_) = false;        // someone waits: write without the interval
  bool idle_ WL_GUARDED_BY(mu_) = false;          // the writer waits for a change
  std::optional<std::uint64_t> highestSend_ WL_GUARDED_BY(mu_);
  bool stopping_ WL_GUARDED_BY(mu_) = false;
  std::thread writer_;
};

}  // namespace wendloft::relay
