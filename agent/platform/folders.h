// Creating folders for the agent's own files (~/.wendloft and below), with the permission bits
// the caller asks for on every folder it creates. Safe from any thread.
#pragma once

#include <sys/types.h>

#include <string>

namespace wendloft::platform {

// Creates `path` and any missing parents with `mode` (before the umask, like mkdir -p).
// Existing folders are left as they are. Throws std::system_error.
void makeFolders(const std::string& path, mode_t mode);

}  // namespace wendloft::platform
