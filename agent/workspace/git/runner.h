// Running `git` for the Git operations: one argument vector per command, in the workspace root,
// under a time limit, with its failures turned into the client's git_error; plus the small
// readers of Git's output shared by the methods. Any thread may call these; they share nothing.
#pragma once

#include <boost/json/object.hpp>
#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/errors.h"
#include "workspace/manager.h"

namespace wendloft::workspace {

struct GitOptions {
  std::chrono::milliseconds timeout = std::chrono::seconds(30);  // a hung git is killed after it
  std::string program = "git";                                   // looked up on the search path
};

// Where a Git method runs: the workspace root, and the workspace for reading files under it.
struct GitContext {
  const Manager& manager;
  std::string workspaceId;
  std::string root;
  GitOptions options;
};

// Put before the command of a run that names paths from the client: they are then names, never
// pathspec magic such as ":/" (the whole repository, which may reach beyond the workspace) or
// globs. Only there: `stash -u` cannot restore untracked files under it.
inline constexpr const char* kLiteralPaths = "--literal-pathspecs";

struct GitRun {
  bool ok = false;
  std::string out;    // standard output, untrimmed
  std::string error;  // on failure: standard error trimmed, else the run failure's own text
};

// Runs `git -C <root> <args>`. Never throws for a failing or missing git: see `ok`.
GitRun runGit(const GitContext& ctx, const std::vector<std::string>& args);
// The standard output of a successful run; throws git_error otherwise.
std::string gitOutput(const GitContext& ctx, const std::vector<std::string>& args);
// {"output": trimmed standard output}; throws git_error.
boost::json::object gitOutputObject(const GitContext& ctx, const std::vector<std::string>& args);

// git_error with the trimmed text, or "Git command failed." when there is none.
protocol::CodedError mapGitError(std::string_view text);
// Throws not_git_repository unless the root is inside a Git work tree.
void ensureGitRepo(const GitContext& ctx);

// A path as Git prints it: C-style quoted ("a b", "\303\251") when it holds spaces, quotes,
// control characters or bytes above 0x7f; given back as the bytes it stands for.
std::string unquoteGitPath(std::string_view path);
// The value of the leading decimal digits of `s` (0 when there are none).
long long leadingNumber(std::string_view s);
// Lines of `s` without empty ones.
std::vector<std::string_view> nonEmptyLines(std::string_view s);

}  // namespace wendloft::workspace
