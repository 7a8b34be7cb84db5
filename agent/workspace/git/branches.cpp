// The branch and remote methods: listing, switching and creating branches, resetting to the
// upstream, and the origin's address. Branch names from the client are always handed to Git
// where it reads them as names, never as options or paths.
#include "common/strings.h"
#include "workspace/errors.h"
#include "workspace/git/methods.h"
#include "workspace/git/status.h"

namespace wendloft::workspace {

boost::json::object gitBranches(const GitContext& ctx) {
  ensureGitRepo(ctx);
  const std::string out =
      gitOutput(ctx, {"branch", "--format=%(refname:short)|%(HEAD)|%(upstream:short)"});
  boost::json::array branches;
  for (auto line : nonEmptyLines(strings::trim(out))) {
    const auto fields = strings::split(line, '|');
    branches.push_back(
        boost::json::object{{"name", fields[0]},
                            {"current", fields.size() > 1 && strings::trim(fields[1]) == "*"},
                            {"upstream", fields.size() > 2 ? fields[2] : std::string_view()}});
  }
  return {{"branches", std::move(branches)}};
}

boost::json::object gitCheckout(const GitContext& ctx, const GitParams& params) {
  const std::string branch = stringParam(params, "branch");
  if (branch.empty()) throw errors::branchRequired();
  // `checkout` would take a name that is not a branch as a path and overwrite that file's
  // changes, and the Git of today does not honour --end-of-options there; `switch` only ever
  // changes branches (guessing a tracking branch from a remote one as checkout does) and
  // honours --end-of-options, so "-f" is looked up as a branch, not obeyed.
  const std::string out = gitOutput(ctx, {"switch", "--end-of-options", branch});
  return {{"output", strings::trim(out)}, {"branch", branch}};
}

boost::json::object gitCreateBranch(const GitContext& ctx, const GitParams& params) {
  const std::string name = stringParam(params, "name");
  if (name.empty()) throw errors::branchRequired();
  // -b takes the next argument as its value whatever it looks like, and Git refuses branch
  // names that begin with "-".
  const std::string out = gitOutput(ctx, {"checkout", "-b", name});
  return {{"output", strings::trim(out)}, {"branch", name}};
}

boost::json::object gitResetToRemote(const GitContext& ctx, const GitParams& params) {
  if (!boolParam(params, "confirm")) {
    throw errors::confirmationRequired();
  }
  gitOutput(ctx, {"fetch"});
  return gitOutputObject(ctx, {"reset", "--hard", "@{u}"});
}

boost::json::object gitRemoteURL(const GitContext& ctx) {
  const std::string out = gitOutput(ctx, {"remote", "get-url", "origin"});
  return {{"url", strings::trim(out)}};
}

boost::json::object gitGenerateCommitMessage(const GitContext& ctx) {
  const boost::json::object status = gitStatusDetailed(ctx);
  const auto& files = status.at("files").as_array();
  std::string subject = "Update project files";
  if (!files.empty()) {
    subject = "Update " + std::string(files.front().as_object().at("path").as_string());
    if (files.size() > 1) subject += " and related files";
  }
  return {{"subject", subject}, {"body", ""}, {"fullMessage", subject}};
}

}  // namespace wendloft::workspace
