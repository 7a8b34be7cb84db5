// Content-Length framing of language-server messages: an incremental reader that takes the
// bytes of a pipe in chunks of any size and yields whole message bodies, with limits on the
// header block and the body so a misbehaving server can neither grow the buffer without end
// nor make the reader lose its place; and the writer of one framed message. A FrameReader
// belongs to one reading thread; the free functions are safe from any thread, one per fd.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string>
#include <string_view>

namespace wendloft::lsp {

struct FrameLimits {
  std::size_t maxHeaderBytes = 8 * 1024;
  std::size_t maxBodyBytes = 32 * 1024 * 1024;
};

class FrameReader {
 public:
  explicit FrameReader(FrameLimits limits = {}) : limits_(limits) {}

  // Appends bytes as they came from the pipe. Call next() until it answers false after each
  // feed: that keeps the buffer within one message and one chunk. Ignored once failed.
  void feed(std::string_view bytes);

  // Moves the next whole body into `body`; false when more bytes are needed or the stream is
  // malformed. A malformed stream cannot be resynchronised (the body's end is unknown), so the
  // reader stays failed and the session has to end.
  bool next(std::string& body);

  bool failed() const { return !error_.empty(); }
  const std::string& error() const { return error_; }
  // Bytes received and not yet handed out.
  std::size_t buffered() const { return buffer_.size() - pos_; }

 private:
  bool readHeaderLine();
  bool fail(std::string message);
  void compact();

  const FrameLimits limits_;
  std::string buffer_;
  std::size_t pos_ = 0;          // first byte not yet consumed
  std::size_t searchFrom_ = 0;   // where the search for the current header line's end resumes
  std::size_t headerBytes_ = 0;  // of the header block being read
  bool inBody_ = false;
  bool sawLength_ = false;
  std::size_t length_ = 0;
  std::string error_;
};

// "Content-Length: N\r\n\r\n" for a body of N bytes.
std::string frameHeader(std::size_t bodyBytes);

// Writes one framed message to the non-blocking `fd`. Throws std::system_error when the write
// fails (the server has gone) and std::runtime_error when the server stops reading until
// `deadline`: a message cut short leaves the stream unusable either way.
void writeFrame(int fd, std::string_view body, std::chrono::steady_clock::time_point deadline);

}  // namespace wendloft::lsp
