// Reading the state of a workspace's repository: the short `gitStatus` list and the detailed
// "git/status" object with branch, upstream, ahead/behind counts and change totals.
// Any thread may call these; every call asks Git afresh.
#pragma once

#include <boost/json/object.hpp>
#include <string_view>

#include "protocol/git_records.h"
#include "workspace/git/runner.h"

namespace wendloft::workspace {

// The short status list; answers branch "not a git repo" when Git cannot give one.
protocol::GitStatusResponse gitStatus(const GitContext& ctx);
// Reads `git status --porcelain=v1 -b` output into the short list.
protocol::GitStatusResponse parseShortStatus(std::string_view porcelain);

// The "git/status" object; {isRepo: false, ...} outside a repository. Throws git_error.
boost::json::object gitStatusDetailed(const GitContext& ctx);
// One porcelain line ("XY path" or "XY old -> new") as a file object.
boost::json::object gitStatusFileObject(std::string_view line);

}  // namespace wendloft::workspace
