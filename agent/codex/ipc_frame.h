// Frames on the Codex desktop app's IPC socket (a 4-byte little-endian length, then that many
// bytes of one JSON object) and the checks made before anything is sent to that socket, which
// lives in a shared temporary folder. An assembler belongs to one reading thread; the other
// functions are pure or read the file system, and any thread may call them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace wendloft::codex {

inline constexpr std::uint32_t kMaxIpcFrame = 268435456;

// The length prefix followed by `body`; throws std::length_error above the limit.
std::string encodeIpcFrame(std::string_view body);

// Cuts a byte stream into frame bodies. A frame's buffer grows with the bytes that arrive, never
// to the announced length up front, so a false length cannot claim memory the peer never sends.
class IpcFrameAssembler {
 public:
  // Calls onFrame(std::string&& body) for each whole frame. Returns an error text for a length
  // of 0 or above the limit; the stream cannot be read further then.
  template <class Fn>
  std::optional<std::string> feed(std::string_view bytes, Fn&& onFrame) {
    while (!bytes.empty()) {
      if (header_ < 4) {
        length_ |= static_cast<std::uint32_t>(static_cast<unsigned char>(bytes[0]))
                   << (8 * header_);
        ++header_;
        bytes.remove_prefix(1);
        if (header_ < 4) continue;
        if (length_ == 0) return "desktop IPC frame of length 0";
        if (length_ > kMaxIpcFrame) {
          return "desktop IPC frame too large: " + std::to_string(length_) + " bytes";
        }
        continue;
      }
      const std::size_t take = std::min<std::size_t>(bytes.size(), length_ - body_.size());
      body_.append(bytes.data(), take);
      bytes.remove_prefix(take);
      if (body_.size() == length_) {
        std::string body = std::move(body_);
        body_ = std::string();
        header_ = 0;
        length_ = 0;
        onFrame(std::move(body));
      }
    }
    return std::nullopt;
  }
  std::size_t bufferedCapacityForTest() const { return body_.capacity(); }

 private:
  std::uint32_t length_ = 0;
  int header_ = 0;  // bytes of the length prefix read so far
  std::string body_;
};

// Why the socket at `path` must not be used (its folder is not a folder owned by this user, or
// is writable by others; the socket is not a socket owned by this user), or nothing when it may.
std::optional<std::string> ipcSocketRefusal(const std::string& path);

// <TMPDIR>/codex-ipc/ipc-<uid>.sock, /tmp when TMPDIR is unset.
std::string defaultCodexIpcSocketPath();

}  // namespace wendloft::codex
