// The built-in search walker: depth first, names in byte order, links to folders not entered,
// the ignore rules of the search folder, hidden names skipped unless asked for, and only files
// that are valid UTF-8 without a NUL byte near their start.
#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include "common/path.h"
#include "common/strings.h"
#include "common/utf8.h"
#include "platform/fd.h"
#include "platform/files.h"
#include "platform/beneath.h"
#include "workspace/file_rules.h"
#include "workspace/search/backends.h"
#include "workspace/search/matcher.h"

namespace wendloft::workspace {
namespace {

using platform::UniqueFd;

// Lines longer than this end the reading of their file.
constexpr std::size_t kMaxLineBytes = 64 * 1024;

std::vector<std::string> sortedNames(int dirFd) {
  std::vector<std::string> names;
  const int listFd = platform::dupCloseOnExec(dirFd);
  if (listFd < 0) return names;
  DIR* dir = ::fdopendir(listFd);
  if (dir == nullptr) {
    ::close(listFd);
    return names;
  }
  while (const dirent* d = ::readdir(dir)) {
    const std::string_view name = d->d_name;
    if (name != "." && name != "..") names.emplace_back(name);
  }
  ::closedir(dir);
  std::sort(names.begin(), names.end());
  return names;
}

class Walker {
 public:
  explicit Walker(const SearchParams& params)
      : params_(params), matcher_(params.query, params.matchCase, params.wholeWord, params.regex) {}

  std::vector<protocol::SearchResult> run() {
    // The walk starts from the folder reached inside the root, and everything later is opened
    // below it or below the root: never by a path that a link swapped in could redirect.
    UniqueFd folder;
    try {
      rootFd_ = platform::openToExamine(AT_FDCWD, params_.realRoot);
      folder = platform::openBeneath(rootFd_.get(), params_.folderInRoot, O_RDONLY | O_DIRECTORY);
    } catch (const std::system_error&) {
      return {};
    }
    // The search folder's own ignore file, not the workspace root's.
    ignoreRoot_.ignorePatterns = readGitignore(platform::pathThroughFd(folder.get()));
    walkFolder(std::move(folder), "");
    return std::move(results_);
  }

 private:
  bool full() const { return results_.size() >= params_.limit; }
  bool hidden(std::string_view name) const {
    return !params_.includeHidden && name.starts_with('.');
  }

  void walkFolder(UniqueFd dirFd, const std::string& relativeFolder) {
    for (const auto& name : sortedNames(dirFd.get())) {
      // Nothing found later can be added, so the rest of the walk would be wasted.
      if (full()) return;
      const std::string rel = relativeFolder.empty() ? name : relativeFolder + "/" + name;
      struct stat st {};
      if (::fstatat(dirFd.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) continue;
      if (S_ISDIR(st.st_mode)) {
        if (shouldIgnore(ignoreRoot_, rel, name) || hidden(name)) continue;
        const int child =
            ::openat(dirFd.get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
        if (child >= 0) walkFolder(UniqueFd(child), rel);
        continue;
      }
      if (!searchPathIncluded(rel, params_.includeGlobs, params_.excludeGlobs) || hidden(name))
        continue;
      UniqueFd file = openCandidate(dirFd.get(), name, rel, st);
      if (file.valid()) searchFile(file.get(), rel);
    }
  }

  // Opens a regular file, or the regular file a link inside the workspace leads to. Anything
  // else (folders behind links, pipes, devices) is passed over: reading a pipe could block.
  UniqueFd openCandidate(int dirFd, const std::string& name, const std::string& rel,
                         const struct stat& st) const {
    if (S_ISREG(st.st_mode)) {
      return UniqueFd(
          ::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    }
    if (!S_ISLNK(st.st_mode)) return {};
    try {
      UniqueFd fd = platform::openBeneath(rootFd_.get(), path::join(params_.folderInRoot, rel),
                                          O_RDONLY | O_NONBLOCK);
      struct stat target {};
      if (::fstat(fd.get(), &target) != 0 || !S_ISREG(target.st_mode)) return {};
      return fd;
    } catch (const std::system_error&) {
      return {};
    }
  }

  void searchFile(int fd, const std::string& rel) {
    std::string content;
    try {
      content = platform::readAll(fd);
    } catch (const std::system_error&) {
      return;
    }
    const std::string_view text = content;
    if (hasNulByte(text.substr(0, kBinarySniffBytes)) || !utf8::isValid(text)) return;
    if (text.find('\r') == std::string_view::npos && !matcher_.mayMatchSomeLine(text)) return;

    int lineNumber = 0;
    std::size_t at = 0;
    while (at < text.size() && !full()) {
      std::size_t end = text.find('\n', at);
      if (end == std::string_view::npos) end = text.size();
      std::string_view line = text.substr(at, end - at);
      at = end + 1;
      if (line.size() >= kMaxLineBytes) return;
      ++lineNumber;
      if (line.ends_with('\r')) line.remove_suffix(1);
      auto ranges = matcher_.matches(line);
      if (ranges.empty()) continue;
      protocol::SearchResult r;
      r.path = rel;
      r.line = lineNumber;
      r.column = ranges.front().start + 1;
      r.preview = std::string(line);
      r.matches = std::move(ranges);
      results_.push_back(std::move(r));
    }
  }

  const SearchParams& params_;
  const SearchMatcher matcher_;
  UniqueFd rootFd_;
  Root ignoreRoot_;
  std::vector<protocol::SearchResult> results_;
};

}  // namespace

bool globMatches(std::string_view relativePath, std::string_view glob) {
  glob = strings::trim(glob);
  if (glob.empty()) return false;
  if (globMatch(glob, relativePath)) return true;
  return glob.find('/') == std::string_view::npos && globMatch(glob, path::baseName(relativePath));
}

bool searchPathIncluded(std::string_view relativePath, const std::vector<std::string>& includeGlobs,
                        const std::vector<std::string>& excludeGlobs) {
  for (const auto& g : excludeGlobs) {
    if (globMatches(relativePath, g)) return false;
  }
  bool anyInclude = false;
  for (const auto& g : includeGlobs) {
    if (strings::trim(g).empty()) continue;
    anyInclude = true;
    if (globMatches(relativePath, g)) return true;
  }
  return !anyInclude;
}

std::vector<protocol::SearchResult> walkSearch(const SearchParams& params) {
  return Walker(params).run();
}

}  // namespace wendloft::workspace
