// The working folders a client hands to coding-agent tools, confined to the approved
// workspaces: path normalisation (links resolved, a missing tail kept), the approved roots, the
// parameter sanitiser applied to every coding-agent request, and the per-method deadlines.
// Pure functions apart from reading the file system; safe from any thread.
#pragma once

#include <chrono>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/raw_json.h"
#include "workspace/manager.h"

namespace wendloft::server {

// Trimmed, made absolute against the current folder, links resolved (for a path whose tail does
// not exist yet: its longest existing ancestor resolved, the missing names appended), cleaned.
// Empty stays empty. Throws std::exception when the current folder cannot be read.
std::string normalizeAgentPath(std::string_view path);
// True when `path` equals `root` or lies below it (both already normalised).
bool sameOrDescendantPath(std::string_view path, std::string_view root);
// Every workspace's path normalised, without failures, empties and duplicates, in order.
std::vector<std::string> approvedAgentRoots(const workspace::Manager& manager);

// For "turn/start", "thread/start" and "thread/resume": refuses a `cwd` outside the approved
// roots (CodedError "path_not_allowed") and rewrites it normalised; keeps only the approved
// entries of the folder lists. Other methods, non-object params and an empty root list pass
// unchanged, as do params with nothing to rewrite (their bytes are kept).
protocol::RawJson sanitizeAgentContextParams(std::string_view method, const protocol::RawJson& params,
                                             const std::vector<std::string>& approvedRoots);

// How long a coding-agent request may take, by method (white space around it ignored).
std::chrono::milliseconds codexMethodTimeout(std::string_view method);

}  // namespace wendloft::server
