// The nonces of envelopes the agent has accepted, remembered so that none opens a second time:
// not after the peer restarts its counters (the window starts again below them) and not after
// the agent restarts (they are saved with the codec state). Bounded: the most recent ones, plus
// the first envelope of each recent peer run kept apart so that a long run cannot push it out
// (a replayed first envelope would otherwise restart the window and let the whole run replay).
// Not thread-safe: the codec guards it.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <string>
#include <string_view>
#include <unordered_set>

namespace wendloft::relay::secure {

class NonceMemory {
 public:
  static constexpr std::size_t kDefaultRecent = 1024;
  static constexpr std::size_t kDefaultStarts = 64;

  explicit NonceMemory(std::size_t recentLimit = kDefaultRecent,
                       std::size_t startLimit = kDefaultStarts);

  // `nonce` must be 12 bytes; anything else is never remembered.
  bool contains(std::string_view nonce) const;
  void remember(std::string_view nonce, std::uint64_t counter);

  // Saved form: the nonces concatenated, oldest first, of the recent ones and of the starts.
  std::string recentBytes() const;
  std::string startBytes() const;
  // Restores from the saved form; a part whose length is not a whole number of nonces is
  // ignored (the counters still refuse everything below the window).
  void restore(std::string_view recent, std::string_view starts);

  std::size_t size() const { return recent_.size() + starts_.size(); }

 private:
  using Nonce = std::array<unsigned char, 12>;
  struct NonceHash {
    std::size_t operator()(const Nonce& n) const;
  };
  static void push(std::deque<Nonce>& list, std::size_t limit, const Nonce& n,
                   std::unordered_set<Nonce, NonceHash>& index);
  static std::string concat(const std::deque<Nonce>& list);

  std::size_t recentLimit_;
  std::size_t startLimit_;
  std::deque<Nonce> recent_;
  std::deque<Nonce> starts_;
  std::unordered_set<Nonce, NonceHash> index_;  // every nonce in recent_ and starts_
};

}  // namespace wendloft::relay::secure
