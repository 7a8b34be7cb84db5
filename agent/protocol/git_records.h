// Request and answer records of the Git operations. The answers of "gitRequest" methods are
// free-form JSON objects (keys in byte order), carried in GitResponse as they were built.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <vector>

#include "protocol/raw_json.h"
#include "protocol/record.h"

namespace wendloft::protocol {

struct GitStatusRequest {
  std::string workspaceId;
  static constexpr auto fields() {
    return std::tuple{field("workspaceId", &GitStatusRequest::workspaceId)};
  }
};

struct GitStatus {
  std::string path;
  std::string status;
  std::string indexStatus;
  std::string worktreeStatus;
  std::string originalPath;
  std::string kind;
  static constexpr auto fields() {
    return std::tuple{field("path", &GitStatus::path),
                      field("status", &GitStatus::status),
                      omitEmpty("indexStatus", &GitStatus::indexStatus),
                      omitEmpty("worktreeStatus", &GitStatus::worktreeStatus),
                      omitEmpty("originalPath", &GitStatus::originalPath),
                      omitEmpty("kind", &GitStatus::kind)};
  }
};

struct GitStatusResponse {
  std::string branch;
  std::optional<std::vector<GitStatus>> files;  // null when there are none
  static constexpr auto fields() {
    return std::tuple{field("branch", &GitStatusResponse::branch),
                      field("files", &GitStatusResponse::files)};
  }
};

struct GitRequest {
  std::string workspaceId;
  std::string method;
  RawJson params;  // empty when absent
  static constexpr auto fields() {
    return std::tuple{field("workspaceId", &GitRequest::workspaceId),
                      field("method", &GitRequest::method), field("params", &GitRequest::params)};
  }
};

struct GitResponse {
  boost::json::value result;
  static constexpr auto fields() { return std::tuple{field("result", &GitResponse::result)}; }
};

}  // namespace wendloft::protocol
