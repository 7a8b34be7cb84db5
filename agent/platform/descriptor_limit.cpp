/*
 * Raises the soft descriptor limit as far as the system accepts and keeps the value it replaced in
 * one atomic. The two functions for children read that atomic: one lowers the limit from inside
 * the child, the other from the parent, by pid. While it holds 0, both return without changing a
 * limit.
 */
#include "platform/descriptor_limit.h"

#include <sys/resource.h>
#include <sys/types.h>

#include <atomic>
#include <climits>
#include <limits>

namespace wendloft::platform {

namespace {

std::size_t asSize(rlim_t value) {
  if (value == RLIM_INFINITY || value > std::numeric_limits<std::size_t>::max()) {
    return std::numeric_limits<std::size_t>::max();
  }
  return static_cast<std::size_t>(value);
}

// The soft limit before the raise; 0 while nothing was raised. Read after fork, so lock-free.
std::atomic<rlim_t> startingSoftLimit{0};
static_assert(std::atomic<rlim_t>::is_always_lock_free);

}  // namespace

std::size_t raiseDescriptorLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  rlim_t wanted = limit.rlim_max;
#if defined(__APPLE__) && defined(OPEN_MAX)
  // macOS reports an unlimited hard limit but refuses a soft limit above OPEN_MAX.
  if (wanted == RLIM_INFINITY || wanted > OPEN_MAX) wanted = OPEN_MAX;
#endif
  if (wanted > limit.rlim_cur) {
    struct rlimit raised = limit;
    raised.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) {
      // Stored only once setrlimit has succeeded, so a refusal leaves 0. A repeated call finds
      // nothing left to raise and skips this: after 256 became 4096, 256 stays stored.
      startingSoftLimit.store(limit.rlim_cur);
      return asSize(wanted);
    }
  }
  return asSize(limit.rlim_cur);
}

std::size_t descriptorLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  return asSize(limit.rlim_cur);
}

void restoreStartingDescriptorLimitInChild() {
  const rlim_t starting = startingSoftLimit.load();
  struct rlimit limit {};
  if (starting == 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  limit.rlim_cur = starting;
  ::setrlimit(RLIMIT_NOFILE, &limit);
}

void giveStartingDescriptorLimit([[maybe_unused]] int pid) {
#if defined(__linux__)
  const rlim_t starting = startingSoftLimit.load();
  struct rlimit limit {};
  if (starting == 0 || ::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
  // Only the soft value is replaced; the hard limit sent along is the calling process's own, read
  // just above.
  limit.rlim_cur = starting;
  ::prlimit(static_cast<pid_t>(pid), RLIMIT_NOFILE, &limit, nullptr);
#endif
}

}  // namespace wendloft::platform
