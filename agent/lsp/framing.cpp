/*
 * Cuts a byte stream into messages by their Content-Length header and writes messages in the same
 * form. feed appends to buffer_, and next works in two states: readHeaderLine consumes lines until
 * a blank one sets inBody_, then the body is handed out once length_ bytes are buffered. pos_
 * marks what is consumed, and searchFrom_, never behind it, where the newline search resumes. A
 * malformed stream ends in fail, after which feed and next do nothing.
 */
#include "lsp/framing.h"

#include <charconv>
#include <stdexcept>

#include "common/strings.h"
#include "platform/pipe_io.h"

namespace wendloft::lsp {
namespace {

constexpr std::string_view kContentLength = "Content-Length";
constexpr std::size_t kCompactAfter = 64 * 1024;
constexpr std::size_t kQuotedBytes = 80;  // of a bad header line shown in the error

}  // namespace

void FrameReader::feed(std::string_view bytes) {
  if (failed()) return;
  compact();
  buffer_.append(bytes);
}

bool FrameReader::next(std::string& body) {
  if (failed()) return false;
  while (!inBody_) {
    if (!readHeaderLine()) return false;
  }
  if (buffered() < length_) return false;
  // With the header already dropped by compact and nothing after the body, the strings trade
  // places and a large body is not copied.
  if (pos_ == 0 && buffer_.size() == length_) {
    body.swap(buffer_);
    buffer_.clear();
  } else {
    body.assign(buffer_, pos_, length_);
    pos_ += length_;
  }
  inBody_ = false;
  sawLength_ = false;
  length_ = 0;
  headerBytes_ = 0;
  searchFrom_ = pos_;
  return true;
}

// Consumes one complete header line; false when the line is incomplete or malformed. The
// blank line ending the block switches to the body.
bool FrameReader::readHeaderLine() {
  const std::size_t newline = buffer_.find('\n', searchFrom_);
  if (newline == std::string::npos) {
    searchFrom_ = buffer_.size();
    // Counts the unfinished line too, so a server that never sends a newline is stopped at the
    // limit.
    if (headerBytes_ + buffered() > limits_.maxHeaderBytes) {
      return fail("header block longer than " + std::to_string(limits_.maxHeaderBytes) + " bytes");
    }
    return false;
  }
  const std::size_t lineBytes = newline + 1 - pos_;
  headerBytes_ += lineBytes;
  if (headerBytes_ > limits_.maxHeaderBytes) {
    return fail("header block longer than " + std::to_string(limits_.maxHeaderBytes) + " bytes");
  }
  std::string_view line(buffer_.data() + pos_, newline - pos_);
  if (!line.empty() && line.back() == '\r') line.remove_suffix(1);
  pos_ = newline + 1;
  searchFrom_ = pos_;

  if (line.empty()) {
    if (!sawLength_) return fail("header block without Content-Length");
    inBody_ = true;
    return true;
  }
  const std::size_t colon = line.find(':');
  if (colon == std::string_view::npos)
    return fail("malformed header line " + strings::quote(line.substr(0, kQuotedBytes)));
  // Other headers, such as Content-Type, count towards the header limit but are otherwise ignored.
  if (!strings::equalsIgnoringCase(strings::trim(line.substr(0, colon)), kContentLength))
    return true;

  const std::string_view value = strings::trim(line.substr(colon + 1));
  std::size_t length = 0;
  const auto [end, ec] = std::from_chars(value.data(), value.data() + value.size(), length);
  // The whole value must be one positive number in range: "12x", "-1", "0" and an overflowing
  // number all fail.
  if (value.empty() || ec != std::errc() || end != value.data() + value.size() || length == 0) {
    return fail("bad Content-Length " + strings::quote(value.substr(0, kQuotedBytes)));
  }
  // A repeated header with the same length is accepted.
  if (sawLength_ && length != length_) return fail("conflicting Content-Length headers");
  if (length > limits_.maxBodyBytes) {
    return fail("message of " + std::to_string(length) + " bytes exceeds the limit of " +
                std::to_string(limits_.maxBodyBytes));
  }
  sawLength_ = true;
  length_ = length;
  return true;
}

// The message must not be empty, since failed() tests error_ for text. The result is false so that
// callers can return it directly.
bool FrameReader::fail(std::string message) {
  error_ = std::move(message);
  buffer_.clear();
  buffer_.shrink_to_fit();
  pos_ = searchFrom_ = 0;
  return false;
}

// Drops consumed bytes once they are many and most of the buffer, so a steady stream of small
// messages does not move the tail on every one.
void FrameReader::compact() {
  // With 70,000 bytes consumed, a buffer of 100,000 is shifted and one of 200,000 is left alone.
  if (pos_ == buffer_.size()) {
    buffer_.clear();
  } else if (pos_ < kCompactAfter || pos_ < buffer_.size() / 2) {
    return;
  } else {
    buffer_.erase(0, pos_);
  }
  searchFrom_ -= pos_;
  pos_ = 0;
}

std::string frameHeader(std::size_t bodyBytes) {
  return "Content-Length: " + std::to_string(bodyBytes) + "\r\n\r\n";
}

void writeFrame(int fd, std::string_view body, std::chrono::steady_clock::time_point deadline) {
  const std::string header = frameHeader(body.size());
  // Both writes share one deadline, and a short header write skips the body.
  if (platform::writeBefore(fd, header, deadline) != header.size() ||
      platform::writeBefore(fd, body, deadline) != body.size()) {
    throw std::runtime_error("language server stopped reading its input");
  }
}

}  // namespace wendloft::lsp
