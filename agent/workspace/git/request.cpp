/*
 * Turns a request into a run of Git in the workspace's root. Both entry points first resolve the
 * workspace id into a GitContext, so a bad workspace fails before anything else is looked at. The
 * short status then goes straight to its reader, while a named method is looked up in a constant
 * table whose entries share one call shape.
 */
#include "workspace/git/request.h"

#include <functional>
#include <unordered_map>

#include "common/strings.h"
#include "workspace/errors.h"
#include "workspace/git/methods.h"
#include "workspace/git/status.h"

namespace wendloft::workspace {
namespace {

using Method = std::function<boost::json::object(const GitContext&, const GitParams&)>;

// The table is built on the first call and only read afterwards; C++ makes that first
// initialization thread-safe. Its string_view keys point at literals, so they never dangle.
const std::unordered_map<std::string_view, Method>& methodTable() {
  const auto noParams = [](boost::json::object (*fn)(const GitContext&)) {
    return [fn](const GitContext& ctx, const GitParams&) { return fn(ctx); };
  };
  // For commands without client input: the arguments are copied into the callable, which lives as
  // long as the table.
  const auto plain = [](std::vector<std::string> args) {
    return [args = std::move(args)](const GitContext& ctx, const GitParams&) {
      return gitOutputObject(ctx, args);
    };
  };
  static const std::unordered_map<std::string_view, Method> table{
      {"git/status", noParams(gitStatusDetailed)},
      {"git/diff", noParams(gitDiff)},
      {"git/diffFile", gitDiffFile},
      {"git/stage", gitStage},
      {"git/unstage", gitUnstage},
      {"git/commit", gitCommit},
      {"git/branches", noParams(gitBranches)},
      {"git/checkout", gitCheckout},
      {"git/createBranch", gitCreateBranch},
      {"git/pull", plain({"pull", "--ff-only"})},
      {"git/push", plain({"push"})},
      {"git/stash", plain({"stash", "push", "-u"})},
      {"git/stashPop", plain({"stash", "pop"})},
      {"git/resetToRemote", gitResetToRemote},
      {"git/remoteUrl", noParams(gitRemoteURL)},
      {"git/generateCommitMessage", noParams(gitGenerateCommitMessage)},
  };
  return table;
}

// Absent, null or an object: the parameters; anything else is refused.
GitParams decodeParams(const protocol::RawJson& raw) {
  if (raw.empty()) return {};
  boost::json::value value;
  // The tree is copied because the request is const; the move below then empties only this local
  // copy.
  if (const auto* tree = raw.tree()) {
    value = *tree;
  } else {
    try {
      value = raw.parsed();
    } catch (const std::exception&) {
      value = boost::json::array();  // unreadable text is as invalid as a list
    }
  }
  if (value.is_null()) return {};
  if (auto* obj = value.if_object()) return std::move(*obj);
  throw errors::invalidGitParams();
}

// Resolving "." proves that the id is known and its root still exists. The context keeps a
// reference to the manager and must not outlive it.
GitContext contextFor(const Manager& manager, const std::string& workspaceId,
                      const GitOptions& options) {
  const Resolved resolved = manager.resolve(workspaceId, ".");
  return GitContext{manager, workspaceId, resolved.path, options};
}

}  // namespace

protocol::GitStatusResponse gitStatus(const Manager& manager,
                                      const protocol::GitStatusRequest& request,
                                      const GitOptions& options) {
  return gitStatus(contextFor(manager, request.workspaceId, options));
}

protocol::GitResponse gitRequest(const Manager& manager, const protocol::GitRequest& request,
                                 const GitOptions& options) {
  const GitContext ctx = contextFor(manager, request.workspaceId, options);
  const std::string method(strings::trim(request.method));
  if (method.empty()) throw errors::gitMethodRequired();
  // Decoded before the lookup, so a call with both bad parameters and an unknown method reports
  // the parameters.
  const GitParams params = decodeParams(request.params);
  const auto& table = methodTable();
  const auto it = table.find(method);
  if (it == table.end()) {
    throw errors::unknownGitMethod(method);
  }
  return protocol::GitResponse{it->second(ctx, params)};
}

}  // namespace wendloft::workspace
