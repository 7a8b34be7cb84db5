// The modification time of a stat record in nanoseconds; the field is named differently on
// macOS and Linux.
#pragma once

#include <sys/stat.h>

#include <cstdint>

namespace wendloft::platform {

inline std::int64_t modificationTimeNanos(const struct stat& st) {
#if defined(__APPLE__)
  return static_cast<std::int64_t>(st.st_mtimespec.tv_sec) * 1'000'000'000 + st.st_mtimespec.tv_nsec;
#else
  return static_cast<std::int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
#endif
}

}  // namespace wendloft::platform
