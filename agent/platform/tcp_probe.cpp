/*
 * Finds out whether a TCP address can be listened on or reached by actually doing it and closing
 * the socket on return. Both probes resolve the host first and answer with a string that is empty
 * on success and otherwise holds the reason. The bind probe uses the first resolved address, while
 * the connect probe tries them in turn until one opens.
 */
#include "platform/tcp_probe.h"

#include <fcntl.h>
#include <netdb.h>
#include <poll.h>
#include <sys/socket.h>

#include <cerrno>
#include <memory>
#include <system_error>

#include "platform/fd.h"

namespace wendloft::platform {

namespace {

std::string reason(int error) { return std::generic_category().message(error); }

using AddrInfoPtr = std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)>;

// Resolves into `out`; empty on success, else the resolver's reason.
std::string resolve(const std::string& host, const std::string& port, int flags, AddrInfoPtr& out) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = flags | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &found);
  // EAI_SYSTEM says only that the cause is in errno; the other codes have their own texts.
  if (rc != 0) return rc == EAI_SYSTEM ? reason(errno) : ::gai_strerror(rc);
  out.reset(found);
  return {};
}

UniqueFd newSocket(const addrinfo& ai) {
  return UniqueFd(::socket(ai.ai_family, ai.ai_socktype | SOCK_CLOEXEC, ai.ai_protocol));
}

// Empty when the connection opened; the socket is non-blocking.
std::string connectOne(const addrinfo& ai, std::chrono::steady_clock::time_point deadline) {
  UniqueFd fd = newSocket(ai);
  if (!fd.valid()) return reason(errno);
  ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) | O_NONBLOCK);
  if (::connect(fd.get(), ai.ai_addr, ai.ai_addrlen) == 0) return {};
  // A non-blocking connect normally stops here with EINPROGRESS, and the socket turns writable
  // once the attempt is over.
  if (errno != EINPROGRESS) return reason(errno);
  for (;;) {
    // Recomputed on each pass, so an interrupted poll() does not restart the full wait.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return "no answer in time";
    pollfd p{fd.get(), POLLOUT, 0};
    const int n = ::poll(&p, 1, static_cast<int>(left.count()));
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return reason(errno);
    if (n > 0) break;
  }
  int err = 0;
  socklen_t len = sizeof err;
  // Writable means finished, not connected: a refused attempt also ends the poll, and SO_ERROR
  // tells which it was.
  if (::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
  return err == 0 ? std::string() : reason(err);
}

}  // namespace

std::string tryBindTcp(const std::string& host, const std::string& port) {
  AddrInfoPtr found(nullptr, ::freeaddrinfo);
  if (auto why = resolve(host.empty() ? "0.0.0.0" : host, port, AI_PASSIVE, found); !why.empty()) {
    return why;
  }
  const addrinfo& ai = *found;
  UniqueFd fd = newSocket(ai);
  if (!fd.valid()) return reason(errno);
  // Without this, old connections still in TIME_WAIT could make a free port look taken.
  const int on = 1;
  ::setsockopt(fd.get(), SOL_SOCKET, SO_REUSEADDR, &on, sizeof on);
  if (::bind(fd.get(), ai.ai_addr, ai.ai_addrlen) != 0) return reason(errno);
  // Listening is what finds a port that another socket with SO_REUSEADDR listens on.
  if (::listen(fd.get(), 1) != 0) return reason(errno);
  return {};
}

std::string tryConnectTcp(const std::string& host, const std::string& port,
                          std::chrono::milliseconds timeout) {
  // One deadline covers everything: if resolving takes 500 ms of a 2000 ms timeout, all the
  // addresses together share the remaining 1500.
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  AddrInfoPtr found(nullptr, ::freeaddrinfo);
  if (auto why = resolve(host, port, 0, found); !why.empty()) return why;
  std::string why = "no address";
  for (const addrinfo* ai = found.get(); ai != nullptr; ai = ai->ai_next) {
    why = connectOne(*ai, deadline);
    if (why.empty()) return {};
  }
  // The reason given is that of the last address tried.
  return why;
}

}  // namespace wendloft::platform
