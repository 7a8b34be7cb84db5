// Platforms without a native watcher yet (macOS until its kqueue/FSEvents watcher lands):
// creating one fails, and every watch polls.
#if !defined(__linux__)

#include <cerrno>
#include <system_error>

#include "platform/file_watcher.h"

namespace wendloft::platform {

std::unique_ptr<FileWatcher> makeFileWatcher() {
  throw std::system_error(ENOSYS, std::generic_category(),
                          "no native file watcher on this platform");
}

}  // namespace wendloft::platform

#endif
