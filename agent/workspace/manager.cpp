/*
 * Keeps the list of workspace roots and turns a workspace id with a relative path into a checked
 * absolute path. Roots come from the constructor or from openWorkspace, and resolve looks them up.
 * The lock guards the root list and the host id; disk access is kept outside it. Containment is
 * checked twice, first on the path's text and then on the real paths with links followed.
 */
#include "workspace/manager.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <stdexcept>

#include "common/encoding.h"
#include "common/path.h"
#include "common/strings.h"
#include "platform/files.h"
#include "platform/system.h"
#include "workspace/errors.h"
#include "workspace/project_locations.h"

namespace wendloft::workspace {

std::string contentVersion(std::string_view bytes) {
  return "sha256:" + encoding::hex(encoding::sha256(bytes));
}

std::string hostIdFor(std::string_view hostName) {
  const std::string version = contentVersion(hostName.empty() ? "darwin" : hostName);
  // Skips the 7 characters of "sha256:" and keeps the first 12 hex digits.
  return "host_" + version.substr(7, 12);
}

std::string absolutePath(std::string_view p) {
  if (path::isAbsolute(p)) return path::clean(p);
  return path::absoluteFrom(platform::currentFolder(), p);
}

std::vector<std::string> readGitignore(const std::string& folder) {
  std::vector<std::string> patterns;
  std::string content;
  try {
    // O_NONBLOCK keeps the open from hanging when the name turns out to be a pipe.
    auto fd = platform::openPath(path::join(folder, ".gitignore"), O_RDONLY | O_NONBLOCK);
    content = platform::readAll(fd.get());
  } catch (const std::system_error&) {
    // A missing or unreadable file simply means no patterns.
    return patterns;
  }
  for (std::string_view line : strings::split(content, '\n')) {
    line = strings::trim(line);
    if (line.empty() || line.starts_with('#') || line.starts_with('!')) continue;
    patterns.emplace_back(line);
  }
  return patterns;
}

Manager::Manager(const std::vector<std::string>& paths) {
  int number = 0;
  for (const auto& given : paths) {
    const std::string abs = absolutePath(given);
    const struct stat st = platform::statPath(abs);
    if (!S_ISDIR(st.st_mode)) throw std::runtime_error("workspace is not a directory: " + abs);
    auto root = std::make_shared<Root>();
    // Numbered by position, so the same folder gets another id when the order of the paths
    // changes.
    root->id = "ws_" + std::to_string(++number);
    root->name = path::baseName(abs);
    root->path = abs;
    root->ignorePatterns = readGitignore(abs);
    roots_.push_back(std::move(root));
  }
  hostId_ = hostIdFor(platform::hostName());
}

std::string Manager::hostId() const {
  ReaderLock lock(mu_);
  return hostId_;
}

void Manager::setHostId(std::string_view id) {
  // A blank id is ignored and the current one stays.
  if (strings::trim(id).empty()) return;
  WriterLock lock(mu_);
  hostId_ = std::string(id);
}

std::vector<protocol::Workspace> Manager::workspaces() const {
  ReaderLock lock(mu_);
  std::vector<protocol::Workspace> out;
  out.reserve(roots_.size());
  for (const auto& r : roots_) out.push_back({r->id, r->name, r->path});
  return out;
}

protocol::Workspace Manager::openWorkspace(std::string_view given) {
  const auto validated = validateProjectPath(given);
  // Tested first, so a path that is not allowed gets the same error whether or not it exists.
  if (!validated.isAllowed) throw errors::pathNotAllowed();
  if (!validated.exists) throw errors::missingDirectory();
  if (!validated.isDirectory) throw errors::notDirectory();
  // Read the ignore file before taking the lock: no disk access under it.
  auto root = std::make_shared<Root>();
  // Derived from the path, so opening the same folder again, even after a restart, gives the same
  // id.
  root->id = "ws_" + contentVersion(validated.path).substr(7, 12);
  root->name = path::baseName(validated.path);
  root->path = validated.path;
  root->ignorePatterns = readGitignore(validated.path);
  WriterLock lock(mu_);
  // Search and insertion share one write lock, so two threads opening the same folder add it once.
  // A root already listed answers with its own id, which may be a numbered one such as "ws_1".
  for (const auto& r : roots_) {
    if (samePath(r->path, validated.path)) return {r->id, r->name, r->path};
  }
  roots_.push_back(root);
  return {root->id, root->name, root->path};
}

Resolved Manager::resolve(std::string_view workspaceId, std::string_view relativePath) const {
  // The shared pointer keeps the root alive after the lock is released, so the disk checks below
  // run without it.
  std::shared_ptr<const Root> root;
  {
    ReaderLock lock(mu_);
    for (const auto& r : roots_) {
      if (r->id == workspaceId) {
        root = r;
        break;
      }
    }
  }
  if (!root) throw errors::workspaceNotAllowed();
  // Cleaning folds inner ".." but keeps leading ones: "a/../../x" becomes "../x", which the test
  // on the relative path then refuses.
  const std::string cleaned = path::clean(relativePath);
  const std::string full = path::join(root->path, cleaned == "." ? "" : cleaned);
  const auto rel = path::relative(root->path, full);
  if (!rel || rel->starts_with("..") || rel->starts_with("/")) throw errors::pathTraversalRejected();
  // Must run before root is moved into the result, since it reads through it.
  std::string realRoot = ensurePathInsideRoot(*root, full, /*allowMissing=*/true);
  return Resolved{std::move(root), full, std::move(realRoot)};
}

std::string ensurePathInsideRoot(const Root& root, const std::string& full, bool allowMissing) {
  std::string realRoot;
  try {
    // The root may itself be reached through a link, so both sides of the comparison have to be
    // real paths.
    realRoot = platform::realPath(root.path);
  } catch (const std::system_error& e) {
    throw errors::mapIOError(e);
  }
  struct stat st {};
  // lstat sees a link itself, so a dangling link is not "missing": it goes on to realPath below
  // and fails there, even with allowMissing.
  if (::lstat(full.c_str(), &st) != 0) {
    // Saved at once, before another call can change errno.
    const int err = errno;
    if (err != ENOENT || !allowMissing) {
      throw errors::mapIOError(std::system_error(err, std::generic_category(), "lstat " + full));
    }
    std::string parent;
    try {
      // A name that does not exist yet has no real path, so its folder is checked instead; that
      // folder must exist.
      parent = platform::realPath(path::dirName(full));
    } catch (const std::system_error& e) {
      throw errors::mapIOError(e);
    }
    if (!path::isSameOrDescendant(parent, realRoot)) throw errors::pathTraversalRejected();
    return realRoot;
  }
  std::string real;
  try {
    real = platform::realPath(full);
  } catch (const std::system_error& e) {
    throw errors::mapIOError(e);
  }
  if (!path::isSameOrDescendant(real, realRoot)) throw errors::pathTraversalRejected();
  return realRoot;
}

std::string cleanWorkspaceRelPath(std::string_view p) {
  std::string cleaned = path::clean(p);
  // "." is refused too: the caller needs something below the root. A name like "..notes" passes,
  // as only a whole ".." component leads upward.
  if (cleaned == "." || cleaned == ".." || cleaned.starts_with("../") || cleaned.starts_with("/")) {
    throw errors::pathTraversalRejected();
  }
  return cleaned;
}

// Compares text only: two paths that reach one folder through a link count as different.
bool samePath(std::string_view a, std::string_view b) { return absolutePath(a) == absolutePath(b); }

bool samePathOrDescendant(std::string_view p, std::string_view root) {
  return path::isSameOrDescendant(p, root);
}

}  // namespace wendloft::workspace
