#include "workspace/watch/tree.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <functional>

#include "common/path.h"
#include "platform/files.h"
#include "platform/beneath.h"
#include "workspace/errors.h"
#include "workspace/file_rules.h"
#include "workspace/inside_root.h"

namespace wendloft::workspace {
namespace {

protocol::CodedError watchNotDirectory() {
  return {"not_directory", "Watch subscriptions must target a directory."};
}

// Walks the tree below an open folder without following links. Entries that are not links are
// children of folders reached only through real folders from a start inside the root, so they
// are inside it; only links need their targets resolved. `visit` gets the root-relative path,
// the absolute path of the entry's folder, its name and its own metadata, and answers whether
// to descend into a folder. Absolute paths are built only where needed: a rescan visits every
// file and its cost is mostly per-entry work.
using Visit = std::function<bool(const std::string& rel, const std::string& folder,
                                 std::string_view name, const struct stat& own)>;

// `folder` is already clean and `name` a single element, so concatenation is enough.
std::string childOf(const std::string& folder, std::string_view name) {
  std::string out = folder;
  if (out.empty() || out.back() != '/') out.push_back('/');
  out.append(name);
  return out;
}

void walk(int dirFd, const std::string& rel, const std::string& abs, const Visit& visit) {
  const int listFd = platform::dupCloseOnExec(dirFd);
  DIR* dir = listFd < 0 ? nullptr : ::fdopendir(listFd);
  if (dir == nullptr) {
    if (listFd >= 0) ::close(listFd);
    return;  // unreadable folders are skipped
  }
  std::vector<std::pair<std::string, struct stat>> subfolders;
  while (const dirent* d = ::readdir(dir)) {
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    struct stat own {};
    if (::fstatat(dirFd, d->d_name, &own, AT_SYMLINK_NOFOLLOW) != 0) continue;
    const std::string childRel = rel == "." ? std::string(name) : rel + "/" + std::string(name);
    if (visit(childRel, abs, name, own) && S_ISDIR(own.st_mode)) {
      subfolders.emplace_back(name, own);
    }
  }
  ::closedir(dir);
  for (const auto& [name, own] : subfolders) {
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
    if (fd < 0) continue;
    platform::UniqueFd child(fd);
    const std::string childRel = rel == "." ? name : rel + "/" + name;
    walk(child.get(), childRel, childOf(abs, name), visit);
  }
}

// The root, open to look things up below it.
platform::UniqueFd openRoot(const std::string& realRoot) {
  return platform::openToExamine(AT_FDCWD, realRoot);
}

std::string relativeToRoot(const Root& root, const std::string& abs) {
  return path::relative(root.path, abs).value_or(".");
}

}  // namespace

void validateWatch(const Manager& manager, std::string_view workspaceId, std::string_view p) {
  const Resolved r = manager.resolve(workspaceId, p);
  if (!S_ISDIR(examineInRoot(r).st.st_mode)) throw watchNotDirectory();
}

WatchPlan planWatch(const Manager& manager, std::string_view workspaceId, std::string_view p) {
  const Resolved r = manager.resolve(workspaceId, p);
  manager.afterCheck();
  if (!S_ISDIR(examineInRoot(r).st.st_mode)) throw watchNotDirectory();
  return {r.root->path, r.path, collectWatchDirectories(*r.root, r.realRoot, r.path)};
}

std::vector<std::string> collectWatchDirectories(const Root& root, const std::string& realRoot,
                                                 const std::string& start) {
  std::vector<std::string> out;
  const std::string startRel = relativeToRoot(root, start);
  if (startRel != "." && shouldIgnore(root, startRel, path::baseName(start))) return out;
  // Opened below the root, following links only while they stay inside: a start that is (or
  // becomes) a link leading out is not watched.
  platform::UniqueFd fd;
  try {
    fd = platform::openBeneath(openRoot(realRoot).get(), startRel, O_RDONLY | O_DIRECTORY);
  } catch (const std::system_error&) {
    return out;
  }
  out.push_back(start);
  walk(fd.get(), startRel, start,
       [&](const std::string& rel, const std::string& folder, std::string_view name,
           const struct stat& own) {
         if (!S_ISDIR(own.st_mode)) return false;  // links to folders are not entered either
         if (shouldIgnore(root, rel, name)) return false;
         out.push_back(childOf(folder, name));
         return true;
       });
  return out;
}

Snapshot takeSnapshot(const Manager& manager, std::string_view workspaceId, std::string_view p) {
  const Resolved r = manager.resolve(workspaceId, p);
  manager.afterCheck();
  Snapshot out;
  const platform::UniqueFd fd = openInRoot(r, relativeInRoot(r), O_RDONLY | O_DIRECTORY);
  platform::UniqueFd rootFd;
  try {
    rootFd = openRoot(r.realRoot);
  } catch (const std::system_error& e) {
    throw errors::mapIOError(e);
  }
  const Root& root = *r.root;
  walk(fd.get(), relativeToRoot(root, r.path), r.path,
       [&](const std::string& rel, const std::string& /*folder*/, std::string_view name,
           const struct stat& own) {
         if (shouldIgnore(root, rel, name)) return false;
         if (S_ISDIR(own.st_mode)) return true;
         if (S_ISLNK(own.st_mode)) {
           // A link to a file inside the root counts with its target's metadata; a link to a
           // folder is neither recorded nor entered. The target is examined through the one
           // lookup that checks it stays inside.
           struct stat target {};
           try {
             const auto examined = platform::openBeneath(rootFd.get(), rel, platform::kExamineOnly);
             if (::fstat(examined.get(), &target) == 0 && !S_ISDIR(target.st_mode)) {
               out.emplace(rel, statVersion(target));
             }
           } catch (const std::system_error&) {
             // Broken, or leading out of the root: not recorded.
           }
           return false;
         }
         out.emplace(rel, statVersion(own));
         return false;
       });
  return out;
}

std::vector<protocol::WatchEvent> diffSnapshots(const Snapshot& previous, const Snapshot& next) {
  std::vector<protocol::WatchEvent> events;
  for (const auto& [p, version] : next) {
    const auto it = previous.find(p);
    if (it == previous.end()) {
      events.push_back({"created", p, version});
    } else if (it->second != version) {
      events.push_back({"changed", p, version});
    }
  }
  for (const auto& [p, version] : previous) {
    if (!next.contains(p)) events.push_back({"deleted", p, {}});
  }
  return events;
}

}  // namespace wendloft::workspace
