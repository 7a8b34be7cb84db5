// Checking what Git printed about the work tree against the work tree as it is reached inside
// the root. Git looks files and folders up by their paths, so a folder swapped for a link to
// somewhere else while it runs can make it list names or show lines from there: those never
// reach the client. Callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "platform/fd.h"
#include "workspace/git/runner.h"

namespace wendloft::workspace {

// The work tree's root, open for the checks below. Throws CodedError.
platform::UniqueFd openWorkTree(const GitContext& ctx);
// Whether `path` (relative to the root, as Git printed it unquoted; a folder may end with "/")
// is there now with no link on the way to it (itself may be one).
bool inWorkTree(int rootFd, std::string_view path);
// Whether every hunk of a patch against the work tree (`git diff` without --cached) shows, on
// its new side, the lines the files hold now. Files Git converts (filters, ident, encodings)
// and links are not compared; line ends may differ by carriage returns.
bool patchMatchesWorkTree(const GitContext& ctx, int rootFd, std::string_view patch);
// Runs `git diff` with `args` (no --cached) until its patch matches the work tree; after a few
// tries that never match, refuses with a retryable Git error.
std::string workTreeDiff(const GitContext& ctx, const std::vector<std::string>& args);

}  // namespace wendloft::workspace
