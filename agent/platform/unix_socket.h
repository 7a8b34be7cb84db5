// Unix-domain stream sockets for local peers (the approval hook and its broker, the orphan
// watcher): listening, accepting, connecting with a time limit, connected pairs, and asking who
// the peer is. Every descriptor is close-on-exec and never raises SIGPIPE on macOS. Safe from
// any thread.
#pragma once

#include <sys/types.h>
#include <sys/un.h>

#include <chrono>
#include <string>
#include <string_view>

#include "platform/fd.h"

namespace wendloft::platform {

// Longest socket path, terminating zero included.
inline constexpr std::size_t kMaxUnixSocketPath = sizeof(sockaddr_un::sun_path);

// A non-blocking listener bound to `path` (which must not exist). Throws std::system_error.
UniqueFd listenUnix(const std::string& path);
// Accepts one connection as a blocking socket; an invalid fd with errno set when none could be
// taken.
UniqueFd acceptUnix(int listener);
// A blocking socket connected to `path`, or std::system_error when that fails or takes longer
// than `timeout`.
UniqueFd connectUnix(const std::string& path, std::chrono::milliseconds timeout);
struct SocketPair {
  UniqueFd first, second;
};
// Two connected stream sockets; throws std::system_error.
SocketPair makeSocketPair();
// Whether the connected peer runs under this process's effective user id.
bool peerIsSameUser(int fd);
// Writes all of `bytes` to a socket (a plain descriptor works too) without raising SIGPIPE,
// going on after short writes and interruptions; false on any error, with errno set.
bool sendAll(int fd, std::string_view bytes);

}  // namespace wendloft::platform
