#include "platform/pipe_io.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <string>
#include <system_error>

namespace wendloft::platform {

bool pumpPipe(int fd, int stopFd, std::size_t chunk,
              const std::function<void(std::string_view bytes)>& onBytes) {
  std::string buf(chunk, '\0');
  while (true) {
    pollfd fds[2] = {{fd, POLLIN, 0}, {stopFd, POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return true;
    }
    if (fds[1].revents != 0) return false;
    const ssize_t n = ::read(fd, buf.data(), buf.size());
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return true;
    onBytes(std::string_view(buf.data(), static_cast<std::size_t>(n)));
  }
}

std::size_t writeBefore(int fd, std::string_view data,
                        std::chrono::steady_clock::time_point deadline) {
  std::size_t written = 0;
  while (written < data.size()) {
    const ssize_t n = ::write(fd, data.data() + written, data.size() - written);
    if (n > 0) {
      written += static_cast<std::size_t>(n);
      continue;
    }
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno != EAGAIN) throw std::system_error(errno, std::generic_category(), "write");
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
        deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) return written;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
  }
  return written;
}

void signalStop(int stopWriteFd) {
  const char byte = 1;
  while (::write(stopWriteFd, &byte, 1) < 0 && errno == EINTR) {
  }
}

}  // namespace wendloft::platform
