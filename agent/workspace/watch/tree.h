// What a watch sees of a workspace folder: the check that it can be watched, the folders to
// hand to the operating system's watcher, and snapshots of every file below it (path ->
// metadata version) with their differences. No shared state: callable from any thread.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/watch_records.h"
#include "workspace/manager.h"

namespace wendloft::workspace {

// Workspace-relative file path -> statVersion.
using Snapshot = std::map<std::string, std::string>;

struct WatchPlan {
  std::string rootPath;              // the workspace root, as configured
  std::string folder;                // the watched folder
  std::vector<std::string> folders;  // absolute folders to watch, the watched folder first
};

// Throws CodedError: the resolve errors, mapIOError, or not_directory.
void validateWatch(const Manager& manager, std::string_view workspaceId, std::string_view path);
WatchPlan planWatch(const Manager& manager, std::string_view workspaceId, std::string_view path);
Snapshot takeSnapshot(const Manager& manager, std::string_view workspaceId, std::string_view path);
// Every folder from `start` down that is neither ignored nor outside the root; links are not
// followed.
std::vector<std::string> collectWatchDirectories(const Root& root, const std::string& realRoot,
                                                 const std::string& start);
// "created" and "changed" for paths of `next`, then "deleted" for paths gone from it.
std::vector<protocol::WatchEvent> diffSnapshots(const Snapshot& previous, const Snapshot& next);

}  // namespace wendloft::workspace
