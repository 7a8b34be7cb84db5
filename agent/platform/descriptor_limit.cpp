#include "platform/descriptor_limit.h"

#include <sys/resource.h>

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
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) return asSize(wanted);
  }
  return asSize(limit.rlim_cur);
}

std::size_t descriptorLimit() {
  struct rlimit limit {};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 1024;
  return asSize(limit.rlim_cur);
}

}  // namespace wendloft::platform
