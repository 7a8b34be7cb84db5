/*
 * Wakes a polling thread through a one-byte write, and writes data against a deadline by trying
 * first and polling for room only when the descriptor is full. The stop pipe's read end is used
 * without a lock, while the mutex keeps signal() from writing to an end that close() is releasing.
 */
#include "platform/pipe_io.h"

#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <system_error>

#include "platform/files.h"

namespace wendloft::platform {

StopPipe::StopPipe() {
  Pipe p = makePipe();
  read_ = std::move(p.read);
  MutexLock lock(writeMu_);
  write_ = std::move(p.write);
}

void StopPipe::signal() {
  if (signalled_.exchange(true)) return;
  MutexLock lock(writeMu_);
  if (!write_.valid()) return;
  const char byte = 1;
  while (::write(write_.get(), &byte, 1) < 0 && errno == EINTR) {
  }
}

void StopPipe::close() {
  read_.reset();
  MutexLock lock(writeMu_);
  write_.reset();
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
    // Checked only when there is no room, so data that keeps fitting goes out even after the
    // deadline. Less than a whole millisecond left counts as passed.
    if (left.count() <= 0) return written;
    pollfd p{fd, POLLOUT, 0};
    ::poll(&p, 1, static_cast<int>(std::min<long long>(left.count(), 1000)));
  }
  return written;
}

}  // namespace wendloft::platform
