/*
 * Reads the porcelain status text of Git into two shapes: a short list, and a detailed object per
 * file with branch and totals. Both split each line into two status letters and a path, and both
 * drop untracked names that the work tree check does not confirm. The detailed form runs several
 * Git commands one after another, so its counts and its file list may come from slightly different
 * moments.
 */
#include "workspace/git/status.h"

#include <utility>

#include "common/strings.h"
#include "workspace/git/worktree.h"

namespace wendloft::workspace {
namespace {

constexpr std::size_t kMaxStatusLine = 64 * 1024;
constexpr std::string_view kRenameArrow = " -> ";

// A status path, or a rename's two paths, each unquoted as Git quoted it.
std::pair<std::string, std::string> splitRename(std::string_view rest) {
  const auto arrow = rest.find(kRenameArrow);
  if (arrow == std::string_view::npos) return {{}, unquoteGitPath(rest)};
  return {unquoteGitPath(strings::trim(rest.substr(0, arrow))),
          unquoteGitPath(strings::trim(rest.substr(arrow + kRenameArrow.size())))};
}

std::string statusLetter(char c) {
  return c == ' ' || c == '\t' ? std::string() : std::string(1, c);
}

// The left side of the range is HEAD, so the output "2<tab>3" means 2 commits ahead and 3 behind.
// Without an upstream "@{u}" does not resolve and the run fails; that is an ordinary state, so it
// answers zeros instead of an error.
std::pair<long long, long long> gitAheadBehind(const GitContext& ctx) {
  const GitRun run = runGit(ctx, {"rev-list", "--left-right", "--count", "HEAD...@{u}"});
  if (!run.ok) return {0, 0};
  std::vector<std::string_view> fields;
  for (auto f : strings::split(strings::trim(run.out), '\t')) {
    for (auto g : strings::split(f, ' ')) {
      if (!strings::trim(g).empty()) fields.push_back(strings::trim(g));
    }
  }
  if (fields.size() != 2) return {0, 0};
  return {leadingNumber(fields[0]), leadingNumber(fields[1])};
}

// Sums the per-file counts of work tree against index, so staged changes and untracked files add
// nothing. The line "3<tab>1<tab>a.cpp" adds 3 and 1. A failed run leaves both totals at 0.
boost::json::object gitDiffTotals(const GitContext& ctx) {
  long long additions = 0, deletions = 0;
  const GitRun run = runGit(ctx, {"diff", "--numstat"});
  if (run.ok) {
    for (auto line : nonEmptyLines(strings::trim(run.out))) {
      std::vector<std::string_view> fields;
      for (auto f : strings::split(line, '\t')) {
        if (!strings::trim(f).empty()) fields.push_back(strings::trim(f));
      }
      if (fields.size() < 2) continue;
      additions += leadingNumber(fields[0]);  // "-" for a binary file counts 0
      deletions += leadingNumber(fields[1]);
    }
  }
  return {{"additions", additions}, {"deletions", deletions}};
}

}  // namespace

protocol::GitStatusResponse parseShortStatus(std::string_view porcelain) {
  protocol::GitStatusResponse out;
  for (auto line : strings::split(porcelain, '\n')) {
    if (line.ends_with('\r')) line.remove_suffix(1);
    // Ends the reading, not just this line: entries before it are kept and those after it are not
    // read.
    if (line.size() > kMaxStatusLine) break;
    if (line.starts_with("## ")) {
      out.branch = std::string(line.substr(3));
      continue;
    }
    // Two letters, a space and at least one character of path make 4; shorter lines, such as the
    // empty piece after the last line feed, hold no entry.
    if (line.size() < 4) continue;
    auto [from, to] = splitRename(strings::trim(line.substr(3)));
    protocol::GitStatus s;
    // Trimming loses the column: " M" and "M " both become "M". Only the detailed form tells index
    // from work tree.
    s.status = std::string(strings::trim(line.substr(0, 2)));
    // The short list keeps a rename as one "old -> new" path.
    s.path = from.empty() ? std::move(to) : from + std::string(kRenameArrow) + to;
    if (!out.files) out.files.emplace();
    out.files->push_back(std::move(s));
  }
  return out;
}

protocol::GitStatusResponse gitStatus(const GitContext& ctx) {
  const GitRun run = runGit(ctx, {"status", "--porcelain=v1", "-b"});
  if (!run.ok) return {"not a git repo", std::nullopt};
  protocol::GitStatusResponse out = parseShortStatus(run.out);
  // A clean tree has no list to check, so the root need not be opened.
  if (!out.files) return out;
  const platform::UniqueFd rootFd = openWorkTree(ctx);
  std::erase_if(*out.files, [&](const protocol::GitStatus& s) {
    return s.status == "??" && !inWorkTree(rootFd.get(), s.path);
  });
  // Back to no list at all, the same answer as for a clean tree.
  if (out.files->empty()) out.files.reset();
  return out;
}

// Indexes the line without checking it: the caller must pass more than 3 characters, as
// gitStatusDetailed does. The order of the tests decides the kind. "UU", "AA" and "DD" must be
// caught first, or the staged test would take them. "MM" counts as staged because the index letter
// is tested before the work tree's, while " M" has an empty index letter and is unstaged.
boost::json::object gitStatusFileObject(std::string_view line) {
  const std::string x = statusLetter(line[0]);
  const std::string y = statusLetter(line[1]);
  auto [originalPath, path] = splitRename(strings::trim(line.substr(3)));
  std::string kind;
  if (x == "U" || y == "U" || (x == "A" && y == "A") || (x == "D" && y == "D")) {
    kind = "conflicted";
  } else if (x == "?" && y == "?") {
    kind = "untracked";
  } else if (!x.empty() && x != "?") {
    kind = "staged";
  } else if (!y.empty()) {
    kind = "unstaged";
  } else {
    kind = "changed";
  }
  boost::json::object file{{"status", strings::trim(line.substr(0, 2))},
                           {"path", path},
                           {"indexStatus", x},
                           {"worktreeStatus", y},
                           {"kind", kind}};
  if (!originalPath.empty()) file["originalPath"] = originalPath;
  return file;
}

boost::json::object gitStatusDetailed(const GitContext& ctx) {
  try {
    // Any failure of this probe, even a git that cannot be started, is answered as "not a git
    // repo"; failures of the status command after it are thrown.
    ensureGitRepo(ctx);
  } catch (const protocol::CodedError&) {
    return {{"isRepo", false}, {"branch", "not a git repo"}, {"files", boost::json::array()}};
  }
  const std::string out = gitOutput(ctx, {"status", "--porcelain=v1", "-b"});
  const platform::UniqueFd rootFd = openWorkTree(ctx);
  std::string branch, tracking;
  boost::json::array files;
  // Trimming the whole text cannot eat the leading space of an entry like " M a", because "-b"
  // puts the "## " line first.
  for (auto line : nonEmptyLines(strings::trim(out))) {
    if (line.starts_with("## ")) {
      const auto rest = line.substr(3);
      const auto dots = rest.find("...");
      // "main...origin/main" gives branch "main" and tracking "origin/main". Without dots the npos
      // length takes the whole rest, and tracking stays empty.
      branch = std::string(rest.substr(0, dots));
      if (dots != std::string_view::npos) tracking = std::string(rest.substr(dots + 3));
      continue;
    }
    if (line.size() <= 3) continue;
    // An untracked name is only what the work tree holds now without a link on the way: Git
    // lists folders by path and might have listed one from elsewhere.
    if (line.starts_with("??") && !inWorkTree(rootFd.get(), splitRename(strings::trim(line.substr(3))).second)) {
      continue;
    }
    files.push_back(gitStatusFileObject(line));
  }
  const auto [ahead, behind] = gitAheadBehind(ctx);
  // Taken before the array is moved into the answer below.
  const bool dirty = !files.empty();
  return {{"isRepo", true},
          {"branch", branch},
          {"tracking", tracking},
          {"dirty", dirty},
          {"ahead", ahead},
          {"behind", behind},
          {"files", std::move(files)},
          {"diff", gitDiffTotals(ctx)}};
}

}  // namespace wendloft::workspace
