/*
 * Deletes a tree depth first, working from open folder descriptors below the starting folder. Both
 * entry points try a plain unlink first, which settles files, links and missing names, and
 * otherwise open the name as a folder, empty it through the recursive helper and remove it once
 * empty. A name already gone when it is unlinked counts as removed.
 */
#include "platform/remove_tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

#include "common/path.h"
#include "platform/files.h"

namespace wendloft::platform {
namespace {

// Empties the folder open as `dirFd` (taken over and closed here).
void removeContents(int dirFd, const std::string& shownPath) {
  DIR* dir = ::fdopendir(dirFd);
  if (dir == nullptr) {
    const int err = errno;
    ::close(dirFd);
    throwErrno(err, "opendir", shownPath);
  }
  // Names are collected first: removing entries while reading the folder may skip some.
  std::vector<std::string> names;
  // readdir() returns null both at the end and on an error; clearing errno before each call tells
  // them apart.
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
    errno = 0;
  }
  const int readErr = errno;
  // This descriptor still belongs to `dir`, so the stream stays open until the last entry is gone.
  const int fd = ::dirfd(dir);
  try {
    if (readErr != 0) throwErrno(readErr, "readdir", shownPath);
    for (const auto& name : names) {
      if (::unlinkat(fd, name.c_str(), 0) == 0 || errno == ENOENT) continue;
      // Unlinking a folder gives EISDIR on Linux and EPERM elsewhere; both mean it is worth
      // opening as a folder.
      if (errno != EISDIR && errno != EPERM)
        throwErrno(errno, "remove", path::join(shownPath, name));
      // With O_NOFOLLOW, a folder replaced by a link since the unlink fails here instead of being
      // descended into.
      const int child = ::openat(fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (child < 0) throwErrno(errno, "open", path::join(shownPath, name));
      removeContents(child, path::join(shownPath, name));
      if (::unlinkat(fd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
        throwErrno(errno, "remove", path::join(shownPath, name));
      }
    }
  } catch (...) {
    ::closedir(dir);
    throw;
  }
  ::closedir(dir);
}

}  // namespace

void removeTree(const std::string& path) {
  if (::unlink(path.c_str()) == 0 || errno == ENOENT) return;
  const int fd = ::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return;
    throwErrno(errno, "open", path);
  }
  removeContents(fd, path);
  if (::rmdir(path.c_str()) != 0 && errno != ENOENT) throwErrno(errno, "remove", path);
}

void removeTreeAt(int dirFd, const std::string& name) {
  if (::unlinkat(dirFd, name.c_str(), 0) == 0 || errno == ENOENT) return;
  const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
  if (fd < 0) {
    if (errno == ENOENT) return;
    throwErrno(errno, "open", name);
  }
  removeContents(fd, name);
  if (::unlinkat(dirFd, name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT) {
    throwErrno(errno, "remove", name);
  }
}

}  // namespace wendloft::platform
