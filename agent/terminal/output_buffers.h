// The two buffers a terminal keeps of its output: the scroll-back history (the last N bytes)
// and the output not yet sent, coalesced by time and size and never ending inside a UTF-8
// character. Plain values: the terminal manager guards them with its lock.
#pragma once

#include <chrono>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

namespace wendloft::terminal {

// The last `cap` bytes of everything appended (the cut may fall inside a character). Appends
// are amortised O(1): the buffer grows to twice the cap before the front is dropped.
class History {
 public:
  explicit History(std::size_t cap) : cap_(cap) {}
  void append(std::string_view bytes);
  std::string_view view() const;
  void clear() { buf_.clear(); }

 private:
  std::size_t cap_;
  std::string buf_;
};

// Output waiting to be sent as an event. Data is due `delay` after the first byte that found
// the buffer empty, or at once when `threshold` bytes are waiting. take() keeps back the
// beginning of a character whose remaining bytes have not arrived yet, so that a character
// split between two reads is never sent as two broken halves.
class PendingOutput {
 public:
  using Clock = std::chrono::steady_clock;

  PendingOutput(std::chrono::milliseconds delay, std::size_t threshold)
      : delay_(delay), threshold_(threshold) {}

  // Adds output read at `now`; true when the buffer reached the threshold and must go now.
  bool add(std::string_view bytes, Clock::time_point now);
  // When the waiting data must be sent; none when nothing is scheduled.
  std::optional<Clock::time_point> deadline() const { return deadline_; }
  bool due(Clock::time_point now) const { return deadline_ && now >= *deadline_; }
  // True when take(final) would return something.
  bool hasData(bool final) const;
  // Empties the buffer and cancels the deadline. Without `final`, an incomplete character at
  // the end stays behind for the next call; with it (the output has ended) everything goes.
  std::string take(bool final);
  void clear();

 private:
  std::chrono::milliseconds delay_;
  std::size_t threshold_;
  std::string data_;
  std::optional<Clock::time_point> deadline_;
};

}  // namespace wendloft::terminal
