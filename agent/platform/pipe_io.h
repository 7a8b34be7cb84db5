// Reading and writing the pipes of long-lived children (coding agents): a reader that drains a
// pipe until it ends or its owner says stop, and a writer that never waits on a child that has
// stopped reading for longer than its deadline. Safe from any thread, one caller per fd.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <string_view>

namespace wendloft::platform {

// Reads `fd` until it ends (or fails) or `stopFd` becomes readable, handing each chunk read to
// `onBytes`. Returns true when the pipe ended, false when stopped.
bool pumpPipe(int fd, int stopFd, std::size_t chunk,
              const std::function<void(std::string_view bytes)>& onBytes);

// Writes `data` to the non-blocking `fd`, waiting for room while `deadline` has not passed.
// Returns how many bytes went out: all of them, or fewer when the deadline passed first.
// Throws std::system_error for a failed write (EPIPE once the reader has gone).
std::size_t writeBefore(int fd, std::string_view data,
                        std::chrono::steady_clock::time_point deadline);

// Wakes a reader blocked in pumpPipe on the read end of `stopWriteFd`'s pipe.
void signalStop(int stopWriteFd);

}  // namespace wendloft::platform
