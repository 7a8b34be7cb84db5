/*
 * Moves length-prefixed messages over a blocking stream socket and turns read, write and size
 * failures into FrameError. Writer and reader apply the same size limit, the writer before it
 * narrows the length to four bytes, the reader before it allocates the body.
 */
#include "claude/approval_frame.h"

#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

#include "platform/unix_socket.h"

namespace wendloft::claude {

namespace {

std::string tooLarge(std::uint64_t length) {
  return "approval frame too large: " + std::to_string(length);
}

// Reads exactly `size` bytes; false when the peer closes first or the socket fails.
bool readExactly(int fd, char* out, std::size_t size) {
  // A stream read may return only part of what was asked for, hence the loop. A size of zero
  // succeeds without reading, as an empty body needs.
  while (size > 0) {
    const ssize_t n = ::read(fd, out, size);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    out += n;
    size -= static_cast<std::size_t>(n);
  }
  return true;
}

}  // namespace

bool sendAll(int fd, std::string_view bytes) { return platform::sendAll(fd, bytes); }

void writeApprovalFrame(int fd, std::string_view body) {
  if (body.size() > kMaxApprovalFrame) throw FrameError(tooLarge(body.size()));
  const auto size = static_cast<std::uint32_t>(body.size());
  std::string frame;
  frame.reserve(4 + body.size());
  // Highest byte first: a body of 300 bytes gets the header 0, 0, 1, 44, which the reader turns
  // back into 256 + 44.
  frame.push_back(static_cast<char>(size >> 24));
  frame.push_back(static_cast<char>(size >> 16));
  frame.push_back(static_cast<char>(size >> 8));
  frame.push_back(static_cast<char>(size));
  frame.append(body);
  if (!sendAll(fd, frame))
    throw FrameError(std::string("approval frame write: ") + std::strerror(errno));
}

std::string readApprovalFrame(int fd) {
  // Unsigned, so a byte above 127 is not sign-extended when the length is put together.
  unsigned char header[4];
  if (!readExactly(fd, reinterpret_cast<char*>(header), sizeof header)) {
    throw FrameError("approval frame read: connection closed");
  }
  const std::uint32_t size = (std::uint32_t{header[0]} << 24) | (std::uint32_t{header[1]} << 16) |
                             (std::uint32_t{header[2]} << 8) | std::uint32_t{header[3]};
  if (size > kMaxApprovalFrame) throw FrameError(tooLarge(size));
  std::string body(size, '\0');
  if (!readExactly(fd, body.data(), body.size())) {
    throw FrameError("approval frame read: connection closed");
  }
  return body;
}

}  // namespace wendloft::claude
