// The two Git protocol operations: `gitStatus`, the short status list, and `gitRequest`, which
// runs one named method ("git/status", "git/commit", ...) with a free-form parameter object.
// Safe from any number of dispatcher workers at once: nothing is cached or shared; concurrent
// calls run concurrent git processes and Git's own index lock settles any conflict.
#pragma once

#include "protocol/git_records.h"
#include "workspace/git/runner.h"
#include "workspace/manager.h"

namespace wendloft::workspace {

// Fails only when the workspace does not resolve.
protocol::GitStatusResponse gitStatus(const Manager& manager,
                                      const protocol::GitStatusRequest& request,
                                      const GitOptions& options = {});
// Throws CodedError: workspace errors, git_method_required, invalid_git_params,
// unknown_git_method and the methods' own errors.
protocol::GitResponse gitRequest(const Manager& manager, const protocol::GitRequest& request,
                                 const GitOptions& options = {});

}  // namespace wendloft::workspace
