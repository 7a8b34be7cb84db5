// The methods that change what Git records: staging and unstaging one path, and committing.
#include "common/strings.h"
#include "workspace/errors.h"
#include "workspace/git/methods.h"

namespace wendloft::workspace {

// Stages or unstages one path, or commits, by running Git and answering with its trimmed output as
// JSON. The path methods refuse a missing path before any Git command runs. Committing looks at
// the status, then the index, and only then commits, so having nothing to commit and having
// nothing staged get separate errors.
constexpr std::string_view kDefaultCommitMessage = "Changes from Wendloft";

boost::json::object gitStage(const GitContext& ctx, const GitParams& params) {
  const std::string path = requiredPathParam(params);
  ensureGitRepo(ctx);
  const std::string out = gitOutput(ctx, {kLiteralPaths, "add", "--", path});
  return {{"path", path}, {"output", strings::trim(out)}};
}

boost::json::object gitUnstage(const GitContext& ctx, const GitParams& params) {
  const std::string path = requiredPathParam(params);
  ensureGitRepo(ctx);
  GitRun run = runGit(ctx, {kLiteralPaths, "restore", "--staged", "--", path});
  // Older Git has no restore, and restore cannot unstage before the first commit.
  if (!run.ok) run = runGit(ctx, {kLiteralPaths, "reset", "HEAD", "--", path});
  // By now the run is the last one tried, so after a fallback the error is that of reset, not
  // restore.
  if (!run.ok) throw mapGitError(run.error);
  return {{"path", path}, {"output", strings::trim(run.out)}};
}

boost::json::object gitCommit(const GitContext& ctx, const GitParams& params) {
  const std::string message = stringParam(params, "message");
  const bool stageAll = boolParam(params, "stageAll");
  ensureGitRepo(ctx);
  // Porcelain output has a line for each changed or untracked path, so blank output means there is
  // nothing to record.
  const GitRun status = runGit(ctx, {"status", "--porcelain"});
  if (!status.ok || strings::trim(status.out).empty()) {
    throw errors::nothingToCommit();
  }
  const GitRun cached = runGit(ctx, {"diff", "--cached", "--name-only"});
  const bool hasStaged = cached.ok && !strings::trim(cached.out).empty();
  if (stageAll) {
    gitOutput(ctx, {"add", "-A"});
  } else if (!hasStaged) {
    throw protocol::CodedError(
        "nothing_staged",
        "No staged changes to commit. Stage files first or use Stage all & commit.");
  }
  // The message was trimmed when read, so one of only spaces also gets the default.
  const std::string summary = gitOutput(
      ctx, {"commit", "-m", message.empty() ? std::string(kDefaultCommitMessage) : message});
  // The commit already exists here, so a failed lookup leaves the hash empty instead of failing
  // the call.
  const GitRun hash = runGit(ctx, {"rev-parse", "--short", "HEAD"});
  return {{"hash", hash.ok ? strings::trim(hash.out) : std::string_view()},
          {"summary", strings::trim(summary)}};
}

}  // namespace wendloft::workspace
