// The agent's own folders: creating them (~/.wendloft and below) with the permission bits the
// caller asks for, and finding the user's cache folder. Safe from any thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace wendloft::platform {

// Creates `path` and any missing parents with `mode` (before the umask, like mkdir -p).
// Existing folders are left as they are. Throws std::system_error.
void makeFolders(const std::string& path, mode_t mode);

// The user's cache folder: ~/Library/Caches on macOS; elsewhere $XDG_CACHE_HOME when it is an
// absolute path, else ~/.cache. Empty when the home folder is unknown.
std::string userCacheFolder();

}  // namespace wendloft::platform
