#include "workspace/inside_root.h"

#include <fcntl.h>

#include <system_error>

#include "common/path.h"
#include "platform/beneath.h"
#include "platform/files.h"
#include "workspace/errors.h"

namespace wendloft::workspace {

std::string relativeInRoot(const Resolved& resolved) {
  // resolve() made the path by joining a cleaned relative path to the root's.
  return path::relative(resolved.root->path, resolved.path).value_or(".");
}

platform::UniqueFd openInRoot(const Resolved& resolved, const std::string& relative, int flags) {
  try {
    const platform::UniqueFd rootFd = platform::openToExamine(AT_FDCWD, resolved.realRoot);
    return platform::openBeneath(rootFd.get(), relative, flags);
  } catch (const std::system_error& e) {
    if (e.code() == std::errc::cross_device_link) throw errors::pathTraversalRejected();
    throw errors::mapIOError(e);
  }
}

}  // namespace wendloft::workspace
