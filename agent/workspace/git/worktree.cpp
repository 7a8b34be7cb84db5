#include "workspace/git/worktree.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <map>
#include <system_error>
#include <vector>

#include "common/strings.h"
#include "platform/beneath.h"
#include "platform/files.h"
#include "workspace/errors.h"
#include "workspace/inside_root.h"

namespace wendloft::workspace {
namespace {

constexpr int kDiffTries = 3;

// The new-side lines of one file's hunks, by line number.
struct FileSide {
  std::string path;  // as Git printed it after "+++ ", unquoted, prefix kept
  bool link = false;
  std::map<int, std::string> lines;
};

// "@@ -a,b +c,d @@": c and d (d is 1 when left out).
bool parseHunkHeader(std::string_view line, int& start, int& count) {
  const auto plus = line.find(" +");
  if (plus == std::string_view::npos) return false;
  std::string_view rest = line.substr(plus + 2);
  start = static_cast<int>(leadingNumber(rest));
  count = 1;
  const auto comma = rest.find(',');
  const auto space = rest.find(' ');
  if (comma != std::string_view::npos && comma < space) {
    count = static_cast<int>(leadingNumber(rest.substr(comma + 1)));
  }
  return true;
}

std::vector<FileSide> newSides(std::string_view patch) {
  std::vector<FileSide> files;
  int line = 0, left = 0;
  for (std::string_view text : strings::split(patch, '\n')) {
    if (text.starts_with("diff --git ")) {
      files.emplace_back();
      left = 0;
      continue;
    }
    if (files.empty()) continue;
    FileSide& file = files.back();
    if (left > 0 && (text.starts_with(' ') || text.starts_with('+'))) {
      file.lines.emplace(line++, std::string(text.substr(1)));
      --left;
      continue;
    }
    if (text.starts_with("@@ ")) {
      int start = 0, count = 0;
      if (parseHunkHeader(text, start, count)) {
        line = start;
        left = count;
      }
      continue;
    }
    if (left > 0) continue;  // removed lines and "\ No newline at end of file"
    if (text.starts_with("+++ ")) {
      const std::string_view name = text.substr(4);
      file.path = name == "/dev/null" ? std::string() : unquoteGitPath(name);
    } else if (text.find(" 120000") != std::string_view::npos &&
               (text.starts_with("new file mode") || text.starts_with("new mode") ||
                text.starts_with("index "))) {
      file.link = true;
    }
  }
  return files;
}

std::string_view withoutReturns(std::string_view s) {
  while (s.ends_with('\r')) s.remove_suffix(1);
  return s;
}

// Git writes the new side's path with "b/" (or "w/" with mnemonic prefixes) before it unless
// prefixes are switched off; whichever of the two is a file is the one.
platform::UniqueFd openNewSide(int rootFd, const std::string& printed) {
  const auto slash = printed.find('/');
  if (slash == 1) {
    try {
      return platform::openBeneathNoLinks(rootFd, printed.substr(2), O_RDONLY | O_NONBLOCK);
    } catch (const std::system_error& e) {
      if (e.code() != std::errc::no_such_file_or_directory) throw;
    }
  }
  return platform::openBeneathNoLinks(rootFd, printed, O_RDONLY | O_NONBLOCK);
}

// Whether Git converts this file between the work tree and what it diffs.
bool convertedByGit(const GitContext& ctx, const std::string& printed) {
  const std::string path = printed.find('/') == 1 ? printed.substr(2) : printed;
  const GitRun run =
      runGit(ctx, {"check-attr", "filter", "ident", "working-tree-encoding", "diff", "--", path});
  if (!run.ok) return false;
  for (auto line : nonEmptyLines(run.out)) {
    if (!line.ends_with(": unspecified")) return true;
  }
  return false;
}

}  // namespace

platform::UniqueFd openWorkTree(const GitContext& ctx) {
  try {
    return platform::openToExamine(AT_FDCWD, ctx.root);
  } catch (const std::system_error& e) {
    throw errors::mapIOError(e);
  }
}

bool inWorkTree(int rootFd, std::string_view path) {
  std::string p(path);
  while (p.size() > 1 && p.ends_with('/')) p.pop_back();
  try {
    platform::openBeneathNoLinks(rootFd, p, platform::kExamineOnly | O_NOFOLLOW);
    return true;
  } catch (const std::system_error&) {
    return false;
  }
}

bool patchMatchesWorkTree(const GitContext& ctx, int rootFd, std::string_view patch) {
  for (const FileSide& file : newSides(patch)) {
    if (file.path.empty() || file.link || file.lines.empty()) continue;
    std::vector<int> numbers;
    for (const auto& [number, text] : file.lines) numbers.push_back(number);
    std::vector<std::string> now;
    try {
      const platform::UniqueFd fd = openNewSide(rootFd, file.path);
      struct stat st {};
      if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return false;
      now = linesOf(fd.get(), numbers);
    } catch (const std::system_error& e) {
      // Gone since Git read it: nothing to show from elsewhere. A link on the way: Git may
      // have read through it.
      if (e.code() == std::errc::no_such_file_or_directory) continue;
      return false;
    }
    bool same = now.size() == numbers.size();
    std::size_t i = 0;
    for (const auto& [number, text] : file.lines) {
      if (!same) break;
      same = withoutReturns(now[i++]) == withoutReturns(text);
    }
    if (!same && !convertedByGit(ctx, file.path)) return false;
  }
  return true;
}

std::string workTreeDiff(const GitContext& ctx, const std::vector<std::string>& args) {
  const platform::UniqueFd rootFd = openWorkTree(ctx);
  for (int attempt = 0; attempt < kDiffTries; ++attempt) {
    std::string patch = gitOutput(ctx, args);
    if (patchMatchesWorkTree(ctx, rootFd.get(), patch)) return patch;
  }
  throw errors::gitFailed("The work tree changed while Git read it; try again.");
}

}  // namespace wendloft::workspace
