// The methods of "gitRequest" other than "git/status": diffs, staging, commits, branches and
// the remote operations. Each takes the decoded parameter object and answers its result object
// or throws CodedError. Any thread may call them.
#pragma once

#include <boost/json/object.hpp>
#include <string>
#include <string_view>

#include "workspace/git/runner.h"

namespace wendloft::workspace {

using GitParams = boost::json::object;

// A string parameter, trimmed; empty unless its value is a JSON string.
std::string stringParam(const GitParams& params, std::string_view key);
// True only when the value is JSON true.
bool boolParam(const GitParams& params, std::string_view key);
// The "path" parameter as a cleaned workspace-relative path. Throws git_path_required and
// path_traversal_rejected.
std::string requiredPathParam(const GitParams& params);

boost::json::object gitDiff(const GitContext& ctx);
boost::json::object gitDiffFile(const GitContext& ctx, const GitParams& params);
boost::json::object gitStage(const GitContext& ctx, const GitParams& params);
boost::json::object gitUnstage(const GitContext& ctx, const GitParams& params);
boost::json::object gitCommit(const GitContext& ctx, const GitParams& params);
boost::json::object gitBranches(const GitContext& ctx);
boost::json::object gitCheckout(const GitContext& ctx, const GitParams& params);
boost::json::object gitCreateBranch(const GitContext& ctx, const GitParams& params);
boost::json::object gitResetToRemote(const GitContext& ctx, const GitParams& params);
boost::json::object gitRemoteURL(const GitContext& ctx);
boost::json::object gitGenerateCommitMessage(const GitContext& ctx);

// The patch of a file Git does not track yet, made by hand: every line added. Binary (a NUL
// byte anywhere) gives an empty patch. Throws the path and file errors of the workspace.
struct UntrackedPatch {
  std::string patch;
  bool binary = false;
};
UntrackedPatch untrackedFilePatch(const GitContext& ctx, std::string_view path);
bool patchIsBinary(std::string_view patch);

}  // namespace wendloft::workspace
