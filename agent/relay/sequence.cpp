/*
 * Keeps two counters per stream, one for frames sent and one for frames accepted, where a missing
 * entry counts as 0. classify() records nothing, so an incoming number counts as taken only once
 * accept() or skipTo() stores it.
 */
#include "relay/sequence.h"

namespace wendloft::relay {

std::uint64_t SequenceTables::nextSend(const std::string& stream) {
  MutexLock lock(mu_);
  return ++sent_[stream];
}

SequenceTables::Arrival SequenceTables::classify(const std::string& stream,
                                                 std::uint64_t seq) const {
  if (seq == 0) return Arrival::kUnnumbered;
  const std::uint64_t last = lastAccepted(stream);
  if (seq <= last) return Arrival::kRepeat;
  // Subtracting cannot wrap, since seq is above last here. With last at 4, 5 is next and 6 is a
  // gap.
  if (seq - last > 1) return Arrival::kGap;
  return Arrival::kNext;
}

std::uint64_t SequenceTables::lastAccepted(const std::string& stream) const {
  MutexLock lock(mu_);
  const auto it = accepted_.find(stream);
  return it == accepted_.end() ? 0 : it->second;
}

void SequenceTables::accept(const std::string& stream, std::uint64_t seq) {
  MutexLock lock(mu_);
  accepted_[stream] = seq;
}

bool SequenceTables::hasRoomFor(const std::string& stream) const {
  MutexLock lock(mu_);
  return accepted_.size() < kMaxStreams || accepted_.contains(stream);
}

void SequenceTables::skipTo(const std::string& stream, std::uint64_t to) {
  if (to == 0) return;
  MutexLock lock(mu_);
  if (accepted_.size() >= kMaxStreams && !accepted_.contains(stream)) return;
  // For last 5 and to 8 this stores 7. A new stream with to 1 stays at 0 and is erased again, so
  // it takes up no place.
  auto& last = accepted_[stream];
  if (last < to - 1) last = to - 1;
  if (last == 0) accepted_.erase(stream);
}

std::map<std::string, std::uint64_t> SequenceTables::resumeFrom() const {
  MutexLock lock(mu_);
  return accepted_;
}

}  // namespace wendloft::relay
