// The allowed local project locations: where the client may open new workspaces and browse for
// project folders. By default the home folder (and its Developer, Documents and Desktop
// folders under both their own and their link-resolved names), or the list in
// VANTREL_ALLOWED_ROOTS; dot-folders and "Library" below a location are never allowed.
// Evaluated afresh on each check, without locks.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "protocol/workspace_records.h"

namespace wendloft::workspace {

// Trims, expands "~", requires an absolute path and cleans it. Throws CodedError.
std::string normalizeProjectPath(std::string_view p);
std::vector<std::string> projectAllowedRoots();
std::vector<std::string> parseAllowedRootsEnv();
bool isProjectPathAllowed(std::string_view p);
bool hasHiddenProjectSegment(std::string_view location, std::string_view p);
// Throws CodedError only for a path that cannot be normalised.
protocol::ProjectValidatePathResponse validateProjectPath(std::string_view p);

}  // namespace wendloft::workspace
