// The per-stream sequence numbers of the version 2 framing, kept by the relay task for its whole
// life so that they carry across reconnections: the last number sent on each stream, and the
// last number accepted on each. Thread-safe: senders number frames under their session's write
// lock, the reading thread accepts and skips.
#pragma once

#include <cstdint>
#include <map>
#include <string>

#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace wendloft::relay {

class SequenceTables {
 public:
  // Stream names come from the relay, which could make up any number of them: the tables keep
  // at most this many incoming streams, and a connection refuses names longer than the limit.
  static constexpr std::size_t kMaxStreams = 64;
  static constexpr std::size_t kMaxStreamName = 128;

  // The number of the next data frame sent on `stream` (the first is 1).
  std::uint64_t nextSend(const std::string& stream) WL_EXCLUDES(mu_);

  // Where an incoming data frame with sequence number `seq` stands on its stream.
  enum class Arrival {
    kUnnumbered,  // seq 0: delivered each time, nothing recorded
    kRepeat,      // at or below the last accepted: acknowledged, not delivered
    kGap,         // beyond the next expected: acknowledged with the last, not delivered
    kNext,        // the next expected: delivered, then recorded
  };
  Arrival classify(const std::string& stream, std::uint64_t seq) const WL_EXCLUDES(mu_);
  std::uint64_t lastAccepted(const std::string& stream) const WL_EXCLUDES(mu_);
  void accept(const std::string& stream, std::uint64_t seq) WL_EXCLUDES(mu_);
  // Whether `stream` has an entry or there is room for one.
  bool hasRoomFor(const std::string& stream) const WL_EXCLUDES(mu_);
  // The peer says frames before `to` will not come: the next accepted is `to`. Never lowers;
  // ignored for a new stream once kMaxStreams are known.
  void skipTo(const std::string& stream, std::uint64_t to) WL_EXCLUDES(mu_);

  // Every stream that has accepted frames, with its last number (the "resume" frame's table).
  std::map<std::string, std::uint64_t> resumeFrom() const WL_EXCLUDES(mu_);

 private:
  mutable Mutex mu_;
  std::map<std::string, std::uint64_t> sent_ WL_GUARDED_BY(mu_);
  std::map<std::string, std::uint64_t> accepted_ WL_GUARDED_BY(mu_);
};

}  // namespace wendloft::relay
