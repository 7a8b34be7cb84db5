// Request and answer records of the project browser: quick locations, folder listing, folder
// search, path validation and folder creation, all on absolute paths of the host.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "protocol/record.h"
#include "protocol/workspace_records.h"

namespace wendloft::protocol {

struct ProjectLocation {
  std::string id;
  std::string label;
  std::string path;
  // Lists the members under their JSON keys; one left out of this tuple is not part of the
  // record's described form.
  static constexpr auto fields() {
    return std::tuple{field("id", &ProjectLocation::id), field("label", &ProjectLocation::label),
                      field("path", &ProjectLocation::path)};
  }
};

struct ProjectQuickLocationsResponse {
  // The optional keeps a missing list apart from a list with no entries.
  std::optional<std::vector<ProjectLocation>> locations;  // null when the home folder is unknown
  static constexpr auto fields() {
    return std::tuple{field("locations", &ProjectQuickLocationsResponse::locations)};
  }
};

struct ProjectDirectoryEntry {
  std::string name;
  std::string path;  // link-resolved, absolute
  // Needed because path is already resolved and no longer shows the link: a link "src" to
  // /data/code has name "src" and path "/data/code". For the same reason name need not be the last
  // part of path.
  bool isSymlink = false;
  static constexpr auto fields() {
    return std::tuple{field("name", &ProjectDirectoryEntry::name),
                      field("path", &ProjectDirectoryEntry::path),
                      field("isSymlink", &ProjectDirectoryEntry::isSymlink)};
  }
};

struct ProjectValidatePathRequest {
  std::string path;
  static constexpr auto fields() {
    return std::tuple{field("path", &ProjectValidatePathRequest::path)};
  }
};

struct ProjectListDirectoryRequest {
  std::string path;
  bool includeHidden = false;
  // A plain int, so 0 and no limit given look the same to the code that reads it. Being signed, it
  // can also arrive negative.
  int limit = 0;
  static constexpr auto fields() {
    return std::tuple{field("path", &ProjectListDirectoryRequest::path),
                      omitEmpty("includeHidden", &ProjectListDirectoryRequest::includeHidden),
                      omitEmpty("limit", &ProjectListDirectoryRequest::limit)};
  }
};

struct ProjectListDirectoryResponse {
  std::string path;
  // Listed with omitEmpty, unlike path, so a reader of the answer must cope with the key being
  // absent.
  std::string parentPath;
  // Not optional, so a folder without entries gives an empty list, where
  // ProjectQuickLocationsResponse can also hold null.
  std::vector<ProjectDirectoryEntry> entries;
  static constexpr auto fields() {
    return std::tuple{field("path", &ProjectListDirectoryResponse::path),
                      omitEmpty("parentPath", &ProjectListDirectoryResponse::parentPath),
                      field("entries", &ProjectListDirectoryResponse::entries)};
  }
};

struct ProjectSearchDirectoriesRequest {
  std::string path;
  std::string query;
  bool includeHidden = false;
  // The three numbers are independent of each other, and each starts at 0, which cannot be told
  // from a value the client left out. Nothing in the record checks their range.
  int limit = 0;
  int maxDepth = 0;
  int maxVisited = 0;
  static constexpr auto fields() {
    return std::tuple{field("path", &ProjectSearchDirectoriesRequest::path),
                      field("query", &ProjectSearchDirectoriesRequest::query),
                      omitEmpty("includeHidden", &ProjectSearchDirectoriesRequest::includeHidden),
                      omitEmpty("limit", &ProjectSearchDirectoriesRequest::limit),
                      omitEmpty("maxDepth", &ProjectSearchDirectoriesRequest::maxDepth),
                      omitEmpty("maxVisited", &ProjectSearchDirectoriesRequest::maxVisited)};
  }
};

struct ProjectSearchDirectoriesResponse {
  std::string path;
  // The same entry type as in a folder listing, so the resolved path and the link flag mean the
  // same in both answers.
  std::vector<ProjectDirectoryEntry> entries;
  static constexpr auto fields() {
    return std::tuple{field("path", &ProjectSearchDirectoriesResponse::path),
                      field("entries", &ProjectSearchDirectoriesResponse::entries)};
  }
};

struct ProjectCreateDirectoryRequest {
  // Parent and name are carried apart and are not joined or checked by the record.
  std::string parentPath;
  std::string name;
  static constexpr auto fields() {
    return std::tuple{field("parentPath", &ProjectCreateDirectoryRequest::parentPath),
                      field("name", &ProjectCreateDirectoryRequest::name)};
  }
};

struct ProjectCreateDirectoryResponse {
  std::string path;
  // Listed with field here but with omitEmpty in ProjectListDirectoryResponse, so the two answers
  // treat an empty parent differently.
  std::string parentPath;
  std::string name;
  static constexpr auto fields() {
    return std::tuple{field("path", &ProjectCreateDirectoryResponse::path),
                      field("parentPath", &ProjectCreateDirectoryResponse::parentPath),
                      field("name", &ProjectCreateDirectoryResponse::name)};
  }
};

}  // namespace wendloft::protocol
