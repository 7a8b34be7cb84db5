// The permission preflight: whether each folder the client means to work in can really be
// listed and written by this process, found by listing it and by creating and removing a probe
// file in it. Touches only the file system; safe from any number of threads at once.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/service_records.h"

namespace wendloft::services {

struct PreflightOptions {
  // The home folder (empty when unknown) and the current folder relative paths start from.
  std::function<std::string()> homeFolder;
  std::function<std::string()> currentFolder;
};

// One item per distinct path, in request order; blank paths are skipped. Never throws.
protocol::PermissionPreflightResponse permissionPreflight(const std::vector<std::string>& paths,
                                                          const PreflightOptions& options = {});
// The check of one absolute path.
protocol::PermissionPreflightItem permissionPreflightItem(const std::string& path,
                                                          const PreflightOptions& options = {});
// True when `path` begins with the home folder's Desktop, Documents or Downloads (as text).
bool likelyFullDiskAccessPath(std::string_view path, const std::string& home);

}  // namespace wendloft::services
