// LineSplitter: cuts a byte stream read in arbitrary chunks into lines ending in a line feed,
// for readers of child-process pipes that must keep draining whatever the child writes. A line
// longer than the limit is dropped whole (up to its line feed) and counted, never buffered
// without bound. One splitter per stream; not shared between threads.
#pragma once

#include <cstddef>
#include <cstring>
#include <string>
#include <string_view>

namespace wendloft {

class LineSplitter {
 public:
  LineSplitter(std::size_t initialCapacity, std::size_t maxLine) : maxLine_(maxLine) {
    buffer_.reserve(initialCapacity);
  }

  // Calls onLine(std::string_view) for every complete line in `bytes` (without its line feed).
  template <class Fn>
  void feed(std::string_view bytes, Fn&& onLine) {
    while (!bytes.empty()) {
      const void* nl = std::memchr(bytes.data(), '\n', bytes.size());
      const std::size_t take =
          nl == nullptr ? bytes.size() : static_cast<std::size_t>(static_cast<const char*>(nl) - bytes.data());
      if (!overflow_) {
        if (buffer_.size() + take > maxLine_) {
          overflow_ = true;
          buffer_.clear();
        } else if (nl != nullptr && buffer_.empty()) {
          onLine(bytes.substr(0, take));  // the common case: a whole line in one chunk
        } else {
          buffer_.append(bytes.data(), take);
        }
      }
      if (nl == nullptr) return;
      if (overflow_) {
        ++dropped_;
      } else if (!buffer_.empty()) {
        onLine(std::string_view(buffer_));
      }
      buffer_.clear();
      overflow_ = false;
      bytes.remove_prefix(take + 1);
    }
  }

  // The unfinished last line, for a stream that ended without a final line feed.
  template <class Fn>
  void finish(Fn&& onLine) {
    if (!overflow_ && !buffer_.empty()) onLine(std::string_view(buffer_));
    if (overflow_) ++dropped_;
    buffer_.clear();
    overflow_ = false;
  }

  std::size_t droppedLines() const { return dropped_; }

 private:
  std::string buffer_;
  std::size_t maxLine_;
  bool overflow_ = false;
  std::size_t dropped_ = 0;
};

}  // namespace wendloft
