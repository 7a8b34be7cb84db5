// The project browser: quick locations, folder-by-folder listing, a bounded breadth-first folder
// name search, and creation of new folders, all on absolute host paths and only inside the
// allowed local project locations. No shared state: callable from any thread.
#pragma once

#include <string>
#include <string_view>

#include "protocol/project_records.h"

namespace wendloft::workspace {

inline constexpr int kProjectListLimit = 200;
inline constexpr int kProjectSearchLimit = 80;
inline constexpr int kProjectSearchMaxDepth = 8;
inline constexpr int kProjectSearchMaxVisited = 5000;
inline constexpr std::size_t kProjectFolderNameMaxBytes = 120;

// Never fails; `locations` is absent when the home folder is unknown.
protocol::ProjectQuickLocationsResponse projectQuickLocations();
// The rest throw CodedError.
protocol::ProjectListDirectoryResponse projectListDirectory(
    const protocol::ProjectListDirectoryRequest& request);
protocol::ProjectSearchDirectoriesResponse projectSearchDirectories(
    const protocol::ProjectSearchDirectoriesRequest& request);
protocol::ProjectCreateDirectoryResponse projectCreateDirectory(
    const protocol::ProjectCreateDirectoryRequest& request);

// The validated path of an existing, allowed folder. Throws CodedError.
std::string requireUsableProjectDirectory(std::string_view path);
// The trimmed name of a new folder. Throws invalid_directory_name.
std::string normalizeNewDirectoryName(std::string_view name);
// Hidden from browsing unless asked for: dot-names and "Library".
bool isHiddenProjectName(std::string_view name);
// True when every token occurs in the lower-cased name.
bool directoryMatchesSearch(std::string_view name, const std::vector<std::string>& tokens);

}  // namespace wendloft::workspace
