/*
 * Opens and reads files relative to a descriptor of the workspace root. A Resolved from the
 * manager is first reduced to a relative path, and that path is then looked up beneath the root,
 * so the containment check is made again at the moment of opening. Reading lines works on a
 * descriptor already open.
 */
#include "workspace/inside_root.h"

#include <fcntl.h>

#include <cerrno>
#include <string_view>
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
    // The code for a lookup that would leave the root; it becomes the traversal error, all others
    // keep their file meaning.
    if (e.code() == std::errc::cross_device_link) throw errors::pathTraversalRejected();
    throw errors::mapIOError(e);
  }
}

Examined examineInRoot(const Resolved& resolved) {
  Examined out;
  out.fd = openInRoot(resolved, relativeInRoot(resolved), platform::kExamineOnly);
  if (::fstat(out.fd.get(), &out.st) != 0) {
    throw errors::mapIOError(
        std::system_error(errno, std::generic_category(), "stat " + resolved.path));
  }
  return out;
}

std::vector<std::string> linesOf(int fd, const std::vector<int>& wanted) {
  std::vector<std::string> out;
  std::string line;
  int number = 1;
  std::size_t next = 0;
  char buf[65536];
  while (next < wanted.size()) {
    const std::size_t n = platform::readSome(fd, buf, sizeof buf);
    if (n == 0) break;
    for (std::string_view rest(buf, n); !rest.empty() && next < wanted.size();) {
      const std::size_t nl = rest.find('\n');
      // Appends, since a line may span several reads.
      if (wanted[next] == number) line.append(rest.substr(0, nl));
      if (nl == std::string_view::npos) break;
      rest.remove_prefix(nl + 1);
      if (wanted[next] == number) {
        out.push_back(std::move(line));
        line.clear();
        ++next;
      }
      ++number;
    }
  }
  // A last line without a line feed.
  if (next < wanted.size() && wanted[next] == number && !line.empty()) out.push_back(std::move(line));
  return out;
}

}  // namespace wendloft::workspace
