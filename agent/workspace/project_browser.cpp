/*
 * Lets a client pick or create a project folder on the host. Listing, searching and creating first
 * pass the requested path through requireUsableProjectDirectory, which yields a path with its
 * links resolved. Listing and searching then read folders with readFolder and put each child
 * through projectDirectoryEntry, so a child is validated by itself and not trusted because its
 * parent passed. Validation and use are separate steps, so folders are opened by descriptor and
 * the descriptor's real path is compared with the validated one.
 */
#include "workspace/project_browser.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <cctype>
#include <deque>
#include <optional>
#include <unordered_set>

#include "common/path.h"
#include "common/strings.h"
#include "platform/files.h"
#include "platform/system.h"
#include "workspace/errors.h"
#include "workspace/project_locations.h"

namespace wendloft::workspace {
namespace {

using protocol::CodedError;
using protocol::ProjectDirectoryEntry;

// This text and the two below share one error code, so only the message tells a client which rule
// the name broke.
CodedError invalidDirectoryName() { return {"invalid_directory_name", "Use a valid folder name."}; }
CodedError separatorInDirectoryName() {
  return {"invalid_directory_name", "Folder names cannot contain path separators."};
}
CodedError directoryNameTooLong() {
  return {"invalid_directory_name", "Use a shorter folder name."};
}
CodedError directoryExists() {
  return {"directory_exists", "A folder with that name already exists."};
}

// A value of 0 or less, or above the maximum, means the default, which is also the maximum.
int clampLimit(int value, int maximum) { return value <= 0 || value > maximum ? maximum : value; }

// The fallback gives the search a key for its set of seen folders even when a folder vanishes
// before it can be resolved.
std::string resolvedOr(const std::string& p) {
  try {
    return platform::realPath(p);
  } catch (const std::system_error&) {
    return p;
  }
}

// A folder's entries as names with their own (not followed) types; a folder that cannot be
// read has none. Throws std::system_error only when `throwOnFailure` is set.
struct RawEntry {
  std::string name;
  // False for a link to a folder, because the type recorded is that of the link itself.
  bool isDir = false;
  bool isLink = false;
};

// `folder` is a validated path with its links resolved; the folder actually opened must still
// be that one, or a link swapped in since the validation would list a folder elsewhere.
std::vector<RawEntry> readFolder(const std::string& folder, bool throwOnFailure) {
  std::vector<RawEntry> out;
  platform::UniqueFd fd;
  try {
    fd = platform::openPath(folder, O_RDONLY | O_DIRECTORY);
    if (platform::pathOfFd(fd.get()) != folder) {
      if (throwOnFailure) throw errors::pathNotAllowed();
      return out;
    }
  } catch (const std::system_error&) {
    if (throwOnFailure) throw;
    return out;
  }
  DIR* dir = ::fdopendir(fd.get());
  if (dir == nullptr) {
    if (throwOnFailure) platform::throwErrno(errno, "opendir", folder);
    return out;
  }
  // Without the release the descriptor would be closed twice, by closedir and by the UniqueFd. It
  // must come after the null check, since a failed fdopendir leaves the descriptor with its
  // caller.
  const int dirFd = fd.release();  // owned by `dir` from here on
  while (const dirent* d = ::readdir(dir)) {
    const std::string_view name = d->d_name;
    if (name == "." || name == "..") continue;
    struct stat st {};
    // Looks the name up relative to the opened folder, not by its path. An entry deleted since
    // readdir returned it is skipped.
    if (::fstatat(dirFd, d->d_name, &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
    out.push_back({std::string(name), S_ISDIR(st.st_mode), S_ISLNK(st.st_mode)});
  }
  ::closedir(dir);
  // The order decides which entries survive a caller's limit. Names that differ only in case
  // compare equal and may come out either way round.
  std::sort(out.begin(), out.end(), [](const RawEntry& a, const RawEntry& b) {
    return strings::toLower(a.name) < strings::toLower(b.name);
  });
  return out;
}

// A listing entry for a child that is a folder, or a link leading to an allowed folder; links
// to files, broken links and links out of the allowed locations give nothing.
std::optional<ProjectDirectoryEntry> projectDirectoryEntry(const std::string& childPath,
                                                           const RawEntry& entry) {
  if (!entry.isDir && !entry.isLink) return std::nullopt;
  try {
    // Validation follows links, so this is where a link is found to lead to a folder, a file or
    // nowhere.
    const auto v = validateProjectPath(childPath);
    if (!v.exists || !v.isDirectory || !v.isAllowed) return std::nullopt;
    // Keeps the link's own name but gives the resolved path: a link "app" to /srv/code/app-v2 is
    // listed as "app" with the path /srv/code/app-v2.
    return ProjectDirectoryEntry{entry.name, v.path, entry.isLink};
  } catch (const CodedError&) {
    return std::nullopt;
  }
}

// The folder's parent while it is still inside an allowed location; empty at the top.
std::string parentProjectPath(const std::string& folder) {
  // If /srv/code is the only allowed location, listing it gives no parent because /srv is not
  // allowed, while /srv/code/web gives /srv/code.
  const std::string parent = path::dirName(folder);
  if (parent.empty() || parent == folder || !isProjectPathAllowed(parent)) return {};
  return parent;
}

// Splits the lower-cased query at white space: "  Web App " gives "web" and "app", and a blank
// query gives no tokens.
std::vector<std::string> searchTokens(std::string_view query) {
  std::vector<std::string> tokens;
  const std::string lower = strings::toLower(query);
  std::size_t i = 0;
  while (i < lower.size()) {
    while (i < lower.size() && std::isspace(static_cast<unsigned char>(lower[i]))) ++i;
    std::size_t j = i;
    while (j < lower.size() && !std::isspace(static_cast<unsigned char>(lower[j]))) ++j;
    if (j > i) tokens.push_back(lower.substr(i, j - i));
    i = j;
  }
  return tokens;
}

// If the home folder is unknown too, the result is empty and validation refuses it as a missing
// path.
std::string pathOrHome(std::string_view given) {
  const std::string_view trimmed = strings::trim(given);
  return trimmed.empty() ? platform::homeFolder() : std::string(trimmed);
}

}  // namespace

bool isHiddenProjectName(std::string_view name) {
  return name.starts_with('.') || name == "Library";
}

// The tokens must already be lower-cased, as searchTokens leaves them. Their order does not
// matter: "web" and "app" both match "MyAppWeb". An empty token list matches any name.
bool directoryMatchesSearch(std::string_view name, const std::vector<std::string>& tokens) {
  const std::string lower = strings::toLower(name);
  return std::all_of(tokens.begin(), tokens.end(),
                     [&](const std::string& t) { return lower.find(t) != std::string::npos; });
}

std::string requireUsableProjectDirectory(std::string_view p) {
  const auto v = validateProjectPath(p);
  // Permission is tested before existence, so a path outside the allowed locations gets the same
  // error whether or not it exists.
  if (!v.isAllowed) throw errors::pathNotAllowed();
  if (!v.exists) throw errors::missingDirectory();
  if (!v.isDirectory) throw errors::notDirectory();
  return v.path;
}

std::string normalizeNewDirectoryName(std::string_view name) {
  const std::string_view trimmed = strings::trim(name);
  if (trimmed.empty() || trimmed == "." || trimmed == "..") throw invalidDirectoryName();
  // The explicit length 3 keeps the null character in the set; built from the literal alone, the
  // view would end before it. A null inside the name would cut it short when passed on as a C
  // string.
  if (trimmed.find_first_of(std::string_view("/\\\0", 3)) != std::string_view::npos) {
    throw separatorInDirectoryName();
  }
  // Counts bytes, not characters: 40 characters of three bytes each just fit into 120.
  if (trimmed.size() > kProjectFolderNameMaxBytes) throw directoryNameTooLong();
  return std::string(trimmed);
}

protocol::ProjectQuickLocationsResponse projectQuickLocations() {
  protocol::ProjectQuickLocationsResponse out;
  const std::string home = platform::homeFolder();
  if (home.empty()) return out;
  static constexpr struct {
    const char* id;
    const char* label;
    const char* sub;
  } kCandidates[] = {{"home", "Home", ""},
                     {"developer", "Developer", "Developer"},
                     {"documents", "Documents", "Documents"},
                     {"desktop", "Desktop", "Desktop"}};
  // From here on the list is present even if it stays empty, which keeps "nothing usable" distinct
  // from "home unknown".
  out.locations.emplace();
  for (const auto& c : kCandidates) {
    try {
      const auto v = validateProjectPath(path::join(home, c.sub));
      if (v.exists && v.isDirectory && v.isAllowed)
        out.locations->push_back({c.id, c.label, v.path});
    } catch (const CodedError&) {
      // A home folder that is not absolute offers no locations.
    }
  }
  return out;
}

protocol::ProjectListDirectoryResponse projectListDirectory(
    const protocol::ProjectListDirectoryRequest& request) {
  const std::string folder = requireUsableProjectDirectory(pathOrHome(request.path));
  // A requested limit of 0 or 500 gives 200, while 50 stays 50.
  const auto limit = static_cast<std::size_t>(clampLimit(request.limit, kProjectListLimit));
  std::vector<RawEntry> raw;
  try {
    raw = readFolder(folder, /*throwOnFailure=*/true);
  } catch (const std::system_error& e) {
    throw errors::mapIOError(e);
  }
  protocol::ProjectListDirectoryResponse out;
  out.path = folder;
  out.parentPath = parentProjectPath(folder);
  for (const auto& entry : raw) {
    // Counts accepted folders only, so files, hidden names and refused links do not use up the
    // limit.
    if (out.entries.size() >= limit) break;
    if (!request.includeHidden && isHiddenProjectName(entry.name)) continue;
    if (auto e = projectDirectoryEntry(path::join(folder, entry.name), entry)) {
      out.entries.push_back(std::move(*e));
    }
  }
  return out;
}

protocol::ProjectSearchDirectoriesResponse projectSearchDirectories(
    const protocol::ProjectSearchDirectoriesRequest& request) {
  const std::string start = requireUsableProjectDirectory(pathOrHome(request.path));
  protocol::ProjectSearchDirectoriesResponse out;
  out.path = start;
  const std::vector<std::string> tokens = searchTokens(strings::trim(request.query));
  // Without this return, the empty token list would match every folder.
  if (tokens.empty()) return out;
  const auto limit = static_cast<std::size_t>(clampLimit(request.limit, kProjectSearchLimit));
  const int maxDepth = clampLimit(request.maxDepth, kProjectSearchMaxDepth);
  const int maxVisited = clampLimit(request.maxVisited, kProjectSearchMaxVisited);

  struct QueuedDirectory {
    std::string path;
    int depth;
  };
  // Taking from the front and adding at the back finds matches near the start first, which matters
  // when a limit ends the search early.
  std::deque<QueuedDirectory> queue{{start, 0}};
  std::unordered_set<std::string> seen{resolvedOr(start)};
  int visited = 0;
  while (!queue.empty() && out.entries.size() < limit && visited < maxVisited) {
    const QueuedDirectory current = std::move(queue.front());
    queue.pop_front();
    ++visited;
    // A folder that cannot be read counts as visited but yields nothing, so it does not end the
    // search.
    for (const auto& entry : readFolder(current.path, /*throwOnFailure=*/false)) {
      if (!request.includeHidden && isHiddenProjectName(entry.name)) continue;
      auto e = projectDirectoryEntry(path::join(current.path, entry.name), entry);
      if (!e) continue;
      // Tested before the descent rules, so links and folders just past the depth limit can still
      // be results. With maxDepth 1 the start and its children are read, and names up to two
      // levels down can match.
      if (directoryMatchesSearch(e->name, tokens)) {
        out.entries.push_back(*e);
        if (out.entries.size() >= limit) break;
      }
      // Links are never descended, and each real folder is read once.
      if (e->isSymlink || current.depth >= maxDepth) continue;
      if (seen.insert(resolvedOr(e->path)).second) queue.push_back({e->path, current.depth + 1});
    }
  }
  return out;
}

protocol::ProjectCreateDirectoryResponse projectCreateDirectory(
    const protocol::ProjectCreateDirectoryRequest& request) {
  // Unlike listing and searching, a blank parent is refused here and does not mean the home
  // folder.
  const std::string parent = requireUsableProjectDirectory(request.parentPath);
  const std::string name = normalizeNewDirectoryName(request.name);
  const std::string target = path::join(parent, name);
  // A name such as ".cache" or "Library" passes the name check but makes a hidden segment below
  // the location, so it is caught here.
  if (!isProjectPathAllowed(target)) throw errors::pathNotAllowed();

  // Create through a descriptor of the parent, checked after opening, so a parent swapped for a
  // link since validation cannot place the folder outside the allowed locations.
  platform::UniqueFd dirFd;
  try {
    // O_NOFOLLOW covers only the last component; the path comparison catches a link swapped in
    // higher up.
    dirFd = platform::openPath(parent, O_RDONLY | O_DIRECTORY | O_NOFOLLOW);
    if (platform::pathOfFd(dirFd.get()) != parent) throw errors::pathNotAllowed();
  } catch (const std::system_error& e) {
    throw errors::mapIOError(e);
  }
  // Creates one level only and never reuses what is there: a file or link with that name also
  // gives EEXIST.
  if (::mkdirat(dirFd.get(), name.c_str(), 0755) != 0) {
    // Saved first because building the error text could change errno.
    const int err = errno;
    if (err == EEXIST) throw directoryExists();
    throw errors::mapIOError(std::system_error(err, std::generic_category(), "mkdir " + target));
  }
  const std::string created = requireUsableProjectDirectory(target);
  return {created, parent, path::baseName(created)};
}

}  // namespace wendloft::workspace
