// Opening a path below an open folder so that the lookup itself cannot leave it: the one way a
// workspace file is opened from a client's path once the path has passed its checks, so that a
// link swapped in after those checks cannot lead a read, a listing or a write elsewhere.
// All functions are safe to call from any thread.
#pragma once

#include <fcntl.h>

#include <string>

#include "platform/fd.h"

namespace wendloft::platform {

// Flags that open a file only to examine it through the descriptor (fstat, pathOfFd, openat
// below a folder): on Linux without reading access, so a device is never opened for real.
#if defined(O_PATH)
inline constexpr int kExamineOnly = O_PATH;
#else
inline constexpr int kExamineOnly = O_RDONLY | O_NONBLOCK | O_NOCTTY;
#endif

// Opens `relPath` (relative, "." for the folder itself) below the open folder `rootFd`,
// following links only while they stay below it, to read an existing file, list a folder or
// examine either (kExamineOnly); never to create or write. Where the kernel can (Linux openat2
// with RESOLVE_BENEATH) the lookup itself is confined. Elsewhere, and for what the kernel
// refuses but may be fine (an absolute link back below the folder), the file is first opened
// only to be examined, its real location checked against the folder's, and only then opened
// as asked: nothing outside is ever opened for reading. Throws std::system_error; EXDEV when
// the path leads out of the folder.
UniqueFd openBeneath(int rootFd, const std::string& relPath, int flags);
// Opens `relPath` below `rootFd` only when no element of it is a link (with O_NOFOLLOW and
// kExamineOnly a final link is opened itself). Throws std::system_error; ELOOP for a link.
UniqueFd openBeneathNoLinks(int rootFd, const std::string& relPath, int flags);
// Makes both take their portable path even where the kernel could confine the lookup.
void setOpenat2DisabledForTest(bool disabled);

// A path naming exactly the open folder `fd` for as long as it stays open, whatever its own
// path names by then: on Linux its /proc entry (which a child started with posix_spawn also
// sees, as it keeps the descriptor until it runs its program); elsewhere its current path.
std::string pathThroughFd(int fd);

}  // namespace wendloft::platform
