#include "workspace/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <numeric>

#include "common/path.h"
#include "common/strings.h"
#include "platform/files.h"
#include "platform/beneath.h"
#include "workspace/errors.h"
#include "workspace/file_rules.h"
#include "workspace/inside_root.h"

namespace wendloft::workspace {
namespace {

using platform::UniqueFd;

template <class F>
auto mappingIOErrors(F&& f) -> decltype(f()) {
  try {
    return f();
  } catch (const std::system_error& e) {
    throw errors::mapIOError(e);
  }
}

// Refuses a descriptor whose actual location is outside the resolved root.
void requireInside(int fd, const std::string& realRoot) {
  if (!path::isSameOrDescendant(platform::pathOfFd(fd), realRoot)) {
    throw errors::pathTraversalRejected();
  }
}

// Opens a path below the resolved root in one confined lookup, and checks what was opened,
// not what was named.
UniqueFd openInside(const Resolved& resolved, const std::string& relative, int flags) {
  UniqueFd fd = openInRoot(resolved, relative, flags);
  requireInside(fd.get(), resolved.realRoot);
  return fd;
}

bool sniffBinary(int fd) {
  char buf[kBinarySniffBytes];
  const std::size_t n = platform::readSome(fd, buf, sizeof buf);
  return hasNulByte(std::string_view(buf, n));
}

protocol::TreeEntry fileEntry(const std::string& relativePath, const std::string& name,
                              const struct stat& st, bool binary, bool readOnly,
                              std::string reason) {
  protocol::TreeEntry e;
  e.name = name;
  e.path = relativePath;
  e.kind = "file";
  e.language = languageFor(name);
  e.size = st.st_size;
  e.binary = binary;
  if (reason.empty() && st.st_size > kEditableSizeLimit) reason = "Read-only: file is larger than 1 MB.";
  e.readOnly = readOnly || binary || !reason.empty();
  e.reason = binary ? "Binary files are preview-only." : std::move(reason);
  e.version = statVersion(st);
  return e;
}

// One listing entry, or nothing when it cannot be examined or leads out of the root. Entries
// that are not links are children of a folder already checked to be inside the root, so only
// links need their targets resolved.
std::optional<protocol::TreeEntry> entryFor(const Resolved& resolved, int dirFd,
                                            const std::string& name, const std::string& relativePath) {
  struct stat st {};
  if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return std::nullopt;
  UniqueFd fileFd;
  if (S_ISLNK(st.st_mode)) {
    // The link is followed once, through the folder's descriptor, and what it reached is
    // checked and examined through that one descriptor: a path looked up again could meet a
    // link swapped in meanwhile and describe a file outside the root.
    try {
      const UniqueFd target = platform::openToExamine(dirFd, name);
      if (!path::isSameOrDescendant(platform::pathOfFd(target.get()), resolved.realRoot)) {
        return std::nullopt;
      }
      if (::fstat(target.get(), &st) != 0) return std::nullopt;
      if (S_ISREG(st.st_mode)) fileFd = platform::openToRead(target.get(), O_RDONLY | O_NONBLOCK);
    } catch (const std::system_error&) {
      return std::nullopt;
    }
  } else if (S_ISREG(st.st_mode)) {
    const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
    fileFd.reset(fd);
  }
  if (S_ISDIR(st.st_mode)) {
    protocol::TreeEntry e;
    e.name = name;
    e.path = relativePath;
    e.kind = "directory";
    return e;
  }
  // Only regular files are read for the binary flag: a named pipe would block the reader.
  const bool binary = fileFd.valid() && sniffBinary(fileFd.get());
  return fileEntry(relativePath, name, st, binary, false, {});
}

// What goes before an entry name to make its workspace-relative path: the request's folder,
// cleaned, without a leading "./" or "/", followed by "/" (nothing for the root). Computed once
// per listing; names read from a folder never hold "/" and are never "." or "..".
std::string childPrefix(std::string_view folder) {
  std::string prefix = path::clean(folder);
  while (prefix.starts_with('/')) prefix.erase(0, 1);
  if (prefix.empty() || prefix == ".") return {};
  return prefix + "/";
}

// Folders first, then by lower-cased name. Each entry's key (a folder mark, then the name
// lower-cased) is made once, not per comparison.
void sortEntries(std::vector<protocol::TreeEntry>& entries) {
  std::vector<std::string> keys;
  keys.reserve(entries.size());
  for (const auto& e : entries) {
    std::string& key = keys.emplace_back(1, e.kind == "directory" ? '0' : '1');
    key += strings::toLower(e.name);
  }
  std::vector<std::size_t> order(entries.size());
  std::iota(order.begin(), order.end(), std::size_t{0});
  std::sort(order.begin(), order.end(),
            [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
  std::vector<protocol::TreeEntry> sorted;
  sorted.reserve(entries.size());
  for (const std::size_t i : order) sorted.push_back(std::move(entries[i]));
  entries = std::move(sorted);
}

}  // namespace

protocol::ReadTreeResponse readTree(const Manager& manager, const protocol::ReadTreeRequest& request) {
  const Resolved resolved = manager.resolve(request.workspaceId, request.path);
  manager.afterCheck();
  // The folder is examined through the descriptor that lists it: a path examined first could
  // be a link to somewhere else by the time it is opened.
  const Examined examined = examineInRoot(resolved);
  requireInside(examined.fd.get(), resolved.realRoot);
  if (!S_ISDIR(examined.st.st_mode)) throw errors::pathIsNotDirectory();
  UniqueFd dirFd = mappingIOErrors(
      [&] { return platform::openAt(examined.fd.get(), ".", O_RDONLY | O_DIRECTORY); });

  const int listFd = platform::dupCloseOnExec(dirFd.get());
  DIR* dir = listFd < 0 ? nullptr : ::fdopendir(listFd);
  if (dir == nullptr) {
    if (listFd >= 0) ::close(listFd);
    throw errors::mapIOError(std::system_error(errno, std::generic_category(), "opendir " + resolved.path));
  }
  std::vector<std::string> names;
  while (const dirent* d = ::readdir(dir)) {
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    names.emplace_back(name);
  }
  ::closedir(dir);

  protocol::ReadTreeResponse out;
  out.entries.reserve(names.size());
  const std::string prefix = childPrefix(request.path);
  for (const auto& name : names) {
    const std::string rel = prefix + name;
    if (shouldIgnore(*resolved.root, rel, name)) continue;
    if (auto e = entryFor(resolved, dirFd.get(), name, rel)) out.entries.push_back(std::move(*e));
  }
  sortEntries(out.entries);
  return out;
}

protocol::OpenFileResponse openFile(const Manager& manager, const protocol::OpenFileRequest& request) {
  const Resolved resolved = manager.resolve(request.workspaceId, request.path);
  manager.afterCheck();
  UniqueFd fd = openInside(resolved, relativeInRoot(resolved), O_RDONLY | O_NONBLOCK);
  struct stat st {};
  if (::fstat(fd.get(), &st) != 0) {
    throw errors::mapIOError(std::system_error(errno, std::generic_category(), "stat " + resolved.path));
  }
  if (!S_ISREG(st.st_mode)) throw errors::notFile();
  if (st.st_size > kOpenSizeLimit) throw errors::fileTooLargeToOpen();
  std::string bytes = mappingIOErrors([&] { return platform::readAll(fd.get()); });
  // The file may have grown since it was examined; the limit holds for what was read.
  if (static_cast<std::int64_t>(bytes.size()) > kOpenSizeLimit) throw errors::fileTooLargeToOpen();
  if (hasNulByte(std::string_view(bytes).substr(0, kBinarySniffBytes))) throw errors::binaryFile();
  st.st_size = static_cast<off_t>(bytes.size());

  const std::string version = contentVersion(bytes);
  const std::string name = path::baseName(resolved.path);
  protocol::OpenFileResponse out;
  const DecodedText decoded = decodeText(bytes);
  if (!decoded.ok) {
    out.entry = fileEntry(request.path, name, st, false, true, "Unsupported or lossy text encoding.");
    out.entry.version = version;
    out.encoding = "unknown";
    out.version = version;
    return out;
  }
  out.entry = fileEntry(request.path, name, st, false, false, {});
  out.entry.lineCount = lineCount(decoded.text);
  out.entry.version = version;
  if (st.st_size > kEditableSizeLimit) {
    out.entry.readOnly = true;
    out.entry.reason = "Read-only: file is larger than 1 MB.";
  } else if (out.entry.lineCount > kEditableLineLimit) {
    out.entry.readOnly = true;
    out.entry.reason = "Read-only: file is longer than 20k lines.";
  }
  out.encoding = decoded.encoding;
  out.version = version;
  // The text is the bytes read less a byte order mark: moved into the answer, not copied.
  bytes.erase(0, bytes.size() - decoded.text.size());
  out.text = std::move(bytes);
  return out;
}

protocol::SaveFileResponse saveFile(const Manager& manager, const protocol::SaveFileRequest& request) {
  const Resolved resolved = manager.resolve(request.workspaceId, request.path);

  // A link (already checked to lead inside the root) is saved through: its target is written
  // and the link stays a link.
  std::string target = resolved.path;
  std::string targetInRoot = relativeInRoot(resolved);
  struct stat linkStat {};
  if (::lstat(target.c_str(), &linkStat) == 0 && S_ISLNK(linkStat.st_mode)) {
    target = mappingIOErrors([&] { return platform::realPath(resolved.path); });
    const auto rel = path::relative(resolved.realRoot, target);
    if (!rel || rel->starts_with("..")) throw errors::pathTraversalRejected();
    targetInRoot = *rel;
  }
  // The root itself has no folder inside the root to be written in.
  if (targetInRoot == ".") throw errors::pathTraversalRejected();
  manager.afterCheck();
  UniqueFd dirFd = openInside(resolved, path::dirName(targetInRoot), O_RDONLY | O_DIRECTORY);
  const std::string name = path::baseName(targetInRoot);

  bool exists = false;
  mode_t mode = platform::defaultFileMode();
  std::string current;
  const int fd = ::openat(dirFd.get(), name.c_str(), O_RDONLY | O_NONBLOCK | O_NOFOLLOW | O_CLOEXEC);
  if (fd >= 0) {
    UniqueFd file(fd);
    struct stat st {};
    if (::fstat(file.get(), &st) != 0) {
      throw errors::mapIOError(std::system_error(errno, std::generic_category(), "stat " + target));
    }
    if (!S_ISREG(st.st_mode)) throw errors::notFile();
    exists = true;
    mode = st.st_mode & 07777;
    if (!request.baseVersion.empty()) current = mappingIOErrors([&] { return platform::readAll(file.get()); });
  } else if (errno == ELOOP) {
    throw errors::pathTraversalRejected();  // became a link after the check
  } else if (errno != ENOENT) {
    throw errors::mapIOError(std::system_error(errno, std::generic_category(), "open " + target));
  }

  if (exists && !request.baseVersion.empty()) {
    const std::string hostVersion = contentVersion(current);
    if (hostVersion != request.baseVersion) throw errors::staleFile(hostVersion);
  }
  const std::string_view bytes = request.text;
  const int lines = lineCount(bytes);
  if (static_cast<std::int64_t>(bytes.size()) > kEditableSizeLimit || lines > kEditableLineLimit) {
    throw errors::editedContentTooLarge();
  }
  mappingIOErrors([&] {
    platform::atomicWriteAt(dirFd.get(), name, bytes, {mode, manager.beforeRenameHook(), manager.tempFileJournal()});
    return 0;
  });
  return {contentVersion(bytes), static_cast<std::int64_t>(bytes.size()), lines};
}

}  // namespace wendloft::workspace
