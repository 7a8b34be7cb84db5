// Removing a folder with everything in it, without following symbolic links found inside it
// (a link is removed, never what it points to). Safe from any thread.
#pragma once

#include <string>

namespace wendloft::platform {

// Removes `path` and everything below it. A path that does not exist is success. Throws
// std::system_error on the first failure; what was removed before it stays removed.
void removeTree(const std::string& path);
// The same for `name` inside the open folder `dirFd`: no folder on the way is looked up by its
// path again, so a link swapped in above it cannot send the removal elsewhere.
void removeTreeAt(int dirFd, const std::string& name);

}  // namespace wendloft::platform
