// Opening what Manager::resolve let through: every file operation that opens a client's path
// does it here, through a descriptor of the root with a lookup that cannot leave it, so a link
// swapped in after the containment check can lead nowhere outside. Callable from any thread.
#pragma once

#include <sys/stat.h>

#include <string>
#include <vector>

#include "platform/fd.h"
#include "workspace/manager.h"

namespace wendloft::workspace {

// The resolved path relative to its root ("." for the root itself).
std::string relativeInRoot(const Resolved& resolved);

// Opens `relative` (a path below the resolved root, "." for the root) through a descriptor of
// the root, following links only while they stay inside it. For reading files, listing folders
// and examining either (platform::kExamineOnly). Throws CodedError: path_traversal_rejected
// when the path leads out, or the file's own error (not_found, ...).
platform::UniqueFd openInRoot(const Resolved& resolved, const std::string& relative, int flags);

struct Examined {
  platform::UniqueFd fd;  // opened with platform::kExamineOnly
  struct stat st {};
};
// The resolved path opened inside the root only to be examined, and what fstat says of it:
// what is decided from the stat holds for this descriptor, not for a path looked up again.
// Throws CodedError as openInRoot does.
Examined examineInRoot(const Resolved& resolved);

// The lines numbered `wanted` (ascending, distinct, counted from 1) of the open file, each
// without its line feed; read only as far as the last of them. Fewer when the file is shorter.
std::vector<std::string> linesOf(int fd, const std::vector<int>& wanted);

}  // namespace wendloft::workspace
