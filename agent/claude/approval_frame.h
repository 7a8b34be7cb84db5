// Frames on the tool-approval socket shared by the broker and the hook process: a 4-byte
// big-endian length, then that many bytes of one JSON object. Blocking calls on one descriptor;
// any thread may use them on a descriptor it owns.
#pragma once

#include <cstddef>
#include <stdexcept>
#include <string>
#include <string_view>

#include "protocol/raw_json.h"
#include "protocol/record.h"

namespace wendloft::claude {

// The hook's question: which tool, with what input, in which Claude session and folder.
struct ApprovalRequestFrame {
  std::string sessionId;
  std::string toolName;
  protocol::RawJson toolInput;
  std::string cwd;
  static constexpr auto fields() {
    return std::tuple{protocol::field("cwd", &ApprovalRequestFrame::cwd),
                      protocol::field("sessionId", &ApprovalRequestFrame::sessionId),
                      protocol::field("toolInput", &ApprovalRequestFrame::toolInput),
                      protocol::field("toolName", &ApprovalRequestFrame::toolName)};
  }
};

// The broker's answer.
struct ApprovalResponseFrame {
  bool allow = false;
  std::string reason;
  static constexpr auto fields() {
    return std::tuple{protocol::field("allow", &ApprovalResponseFrame::allow),
                      protocol::field("reason", &ApprovalResponseFrame::reason)};
  }
};

inline constexpr std::size_t kMaxApprovalFrame = 1048576;

// Every failure to read or write a frame: a too-large length, a short read, a socket error.
class FrameError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Writes one frame. Throws FrameError ("approval frame too large: <n>" above the limit).
void writeApprovalFrame(int fd, std::string_view body);
// Reads one frame, waiting as long as it takes. Throws FrameError, also when the peer closes
// before a whole frame arrived; a length above the limit is refused before reading the body.
std::string readApprovalFrame(int fd);

// Writes all of `bytes` to a socket without raising SIGPIPE; false on any error.
bool sendAll(int fd, std::string_view bytes);

}  // namespace wendloft::claude
