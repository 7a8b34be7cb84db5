/*
 * Wraps the Unix-domain socket calls so that callers get owned descriptors in a known mode.
 * Listening and connecting share one path: addressOf checks the path, newSocket creates the socket
 * and prepare sets its flags. Accepted and paired sockets go through prepare as well. Listeners
 * end up non-blocking, while accepted and connected sockets end up blocking. Setup failures throw,
 * whereas acceptUnix, peerIsSameUser and sendAll report failure through their return value.
 */
#include "platform/unix_socket.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <thread>

#include "platform/files.h"

namespace wendloft::platform {

namespace {

// The address starts zeroed and the path must leave one byte over, so the copied path stays
// zero-terminated. With a 108-byte sun_path, 107 characters pass and 108 are refused. An empty
// path is refused with the same error.
sockaddr_un addressOf(const std::string& path, std::string_view op) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  if (path.empty() || path.size() >= kMaxUnixSocketPath) throwErrno(ENAMETOOLONG, op, path);
  path.copy(addr.sun_path, path.size());
  return addr;
}

void prepare(int fd) {
  ::fcntl(fd, F_SETFD, FD_CLOEXEC);
#if defined(SO_NOSIGPIPE)
  int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_NOSIGPIPE, &on, sizeof on);
#endif
}

// Changes only O_NONBLOCK and keeps the other status flags. When the flags cannot be read, the
// descriptor stays as it was.
void setNonBlocking(int fd, bool on) {
  const int flags = ::fcntl(fd, F_GETFL);
  if (flags >= 0) ::fcntl(fd, F_SETFL, on ? (flags | O_NONBLOCK) : (flags & ~O_NONBLOCK));
}

UniqueFd newSocket(const std::string& path, std::string_view op) {
#if defined(SOCK_CLOEXEC)
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
#else
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM, 0));
#endif
  if (!fd.valid()) throwErrno(errno, op, path);
  prepare(fd.get());
  return fd;
}

}  // namespace

UniqueFd listenUnix(const std::string& path) {
  const sockaddr_un addr = addressOf(path, "listen");
  UniqueFd fd = newSocket(path, "listen");
  if (::bind(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    throwErrno(errno, "bind", path);
  }
  if (::listen(fd.get(), SOMAXCONN) != 0) throwErrno(errno, "listen", path);
  setNonBlocking(fd.get(), true);
  return fd;
}

UniqueFd acceptUnix(int listener) {
#if defined(__linux__)
  UniqueFd fd(::accept4(listener, nullptr, nullptr, SOCK_CLOEXEC));
#else
  UniqueFd fd(::accept(listener, nullptr, nullptr));
#endif
  // Returned before prepare makes further system calls, so errno still tells why accept failed.
  if (!fd.valid()) return fd;
  prepare(fd.get());
  // BSD sockets inherit the listener's O_NONBLOCK; connections here are read blocking.
  setNonBlocking(fd.get(), false);
  return fd;
}

UniqueFd connectUnix(const std::string& path, std::chrono::milliseconds timeout) {
  using Clock = std::chrono::steady_clock;
  const sockaddr_un addr = addressOf(path, "connect");
  const auto deadline = Clock::now() + timeout;
  for (;;) {
    // Each attempt gets a fresh socket, because one whose connect failed cannot portably be
    // connected again.
    UniqueFd fd = newSocket(path, "connect");
    setNonBlocking(fd.get(), true);
    int rc = ::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
    if (rc != 0 && errno == EINPROGRESS) {
      // Wait for the connection to finish, then ask how it ended.
      for (;;) {
        // Recomputed on each pass, so a poll cut short by a signal does not start the full wait
        // again. Fractions are dropped: 0.4 ms left counts as 0 and times out.
        const auto left =
            std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now());
        if (left.count() <= 0) throwErrno(ETIMEDOUT, "connect", path);
        pollfd p{fd.get(), POLLOUT, 0};
        const int n = ::poll(&p, 1, static_cast<int>(left.count()));
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) throwErrno(errno, "connect", path);
        if (n > 0) break;
      }
      // Writability only says that the attempt has ended, not that it succeeded. The outcome is
      // copied into rc and errno, so the code below treats it like an immediate result.
      int err = 0;
      socklen_t len = sizeof err;
      if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      rc = err == 0 ? 0 : -1;
      errno = err;
    }
    if (rc == 0) {
      setNonBlocking(fd.get(), false);
      return fd;
    }
    // Linux answers a full backlog with EAGAIN instead of a pending connect: try again shortly.
    if (errno != EAGAIN && errno != EINTR) throwErrno(errno, "connect", path);
    // Checked after a failed attempt, so even a zero timeout gets one try. With 50 ms and quick
    // EAGAIN answers, tries fall near 0, 20, 40 and 60 ms, and the last one gives up.
    if (Clock::now() >= deadline) throwErrno(ETIMEDOUT, "connect", path);
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

bool peerIsSameUser(int fd) {
#if defined(__linux__)
  ucred cred{};
  socklen_t len = sizeof cred;
  // A peer whose credentials cannot be read counts as a different user.
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return false;
  return cred.uid == ::geteuid();
#else
  uid_t uid = 0;
  gid_t gid = 0;
  if (::getpeereid(fd, &uid, &gid) != 0) return false;
  return uid == ::geteuid();
#endif
}

SocketPair makeSocketPair() {
  int fds[2];
#if defined(SOCK_CLOEXEC)
  const int type = SOCK_STREAM | SOCK_CLOEXEC;
#else
  const int type = SOCK_STREAM;  // prepare() below makes them close-on-exec
#endif
  if (::socketpair(AF_UNIX, type, 0, fds) != 0) throwErrno(errno, "socketpair", "");
  SocketPair pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
  prepare(pair.first.get());
  prepare(pair.second.get());
  return pair;
}

// If 4 of 10 bytes are taken, the next round sends the remaining 6. After false, part of the data
// may already be out, so sending the whole text again could duplicate it. A full buffer on a
// non-blocking descriptor also ends in false.
bool sendAll(int fd, std::string_view bytes) {
#if defined(MSG_NOSIGNAL)
  constexpr int kFlags = MSG_NOSIGNAL;
#else
  constexpr int kFlags = 0;  // macOS: prepare() gave the socket SO_NOSIGPIPE instead
#endif
  while (!bytes.empty()) {
    ssize_t n = ::send(fd, bytes.data(), bytes.size(), kFlags);
    if (n < 0 && errno == ENOTSOCK) n = ::write(fd, bytes.data(), bytes.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    bytes.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

}  // namespace wendloft::platform
