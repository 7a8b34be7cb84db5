// Request and answer records of the workspace and file operations.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/record.h"

namespace wendloft::protocol {

struct Workspace {
  std::string id;
  std::string name;
  std::string path;
  static constexpr auto fields() {
    return std::tuple{field("id", &Workspace::id), field("name", &Workspace::name),
                      field("path", &Workspace::path)};
  }
};

struct ListWorkspacesResponse {
  // With no workspaces this encodes as {"workspaces":[]}, not as null or a missing key.
  std::vector<Workspace> workspaces;
  static constexpr auto fields() {
    return std::tuple{field("workspaces", &ListWorkspacesResponse::workspaces)};
  }
};

struct OpenWorkspaceRequest {
  std::string path;
  static constexpr auto fields() { return std::tuple{field("path", &OpenWorkspaceRequest::path)}; }
};

struct OpenWorkspaceResponse {
  // Encodes as an object nested under "workspace", with id, name and path all present even when
  // blank.
  Workspace workspace;
  static constexpr auto fields() {
    return std::tuple{field("workspace", &OpenWorkspaceResponse::workspace)};
  }
};

// The three flags are written even when false, so a path that does not exist still yields a
// complete answer with "exists":false.
struct ProjectValidatePathResponse {
  std::string path;
  bool exists = false;
  bool isDirectory = false;
  bool isAllowed = false;
  static constexpr auto fields() {
    return std::tuple{field("path", &ProjectValidatePathResponse::path),
                      field("exists", &ProjectValidatePathResponse::exists),
                      field("isDirectory", &ProjectValidatePathResponse::isDirectory),
                      field("isAllowed", &ProjectValidatePathResponse::isAllowed)};
  }
};

struct TreeEntry {
  std::string name;
  std::string path;
  std::string kind;
  std::string language;
  // Zero is left out on the wire, so an entry of size 0 has no "size" key and a reader must take
  // the missing number as 0. The same holds for lineCount. 64 bits let sizes above 2147483647
  // through.
  std::int64_t size = 0;
  int lineCount = 0;
  bool readOnly = false;
  bool binary = false;
  std::string reason;
  std::string version;
  bool gitIgnored = false;
  // readOnly and binary are written even when false, unlike gitIgnored. A default entry encodes as
  // {"name":"","path":"","kind":"","readOnly":false,"binary":false}.
  static constexpr auto fields() {
    return std::tuple{field("name", &TreeEntry::name),           field("path", &TreeEntry::path),
                      field("kind", &TreeEntry::kind),           omitEmpty("language", &TreeEntry::language),
                      omitEmpty("size", &TreeEntry::size),       omitEmpty("lineCount", &TreeEntry::lineCount),
                      field("readOnly", &TreeEntry::readOnly),   field("binary", &TreeEntry::binary),
                      omitEmpty("reason", &TreeEntry::reason),   omitEmpty("version", &TreeEntry::version),
                      omitEmpty("gitIgnored", &TreeEntry::gitIgnored)};
  }
};

struct ReadTreeRequest {
  std::string workspaceId;
  std::string path;
  static constexpr auto fields() {
    return std::tuple{field("workspaceId", &ReadTreeRequest::workspaceId),
                      field("path", &ReadTreeRequest::path)};
  }
};

struct ReadTreeResponse {
  // Each decoded element starts from a default TreeEntry, so a key left out of one entry cannot
  // pick up the value of the entry before it.
  std::vector<TreeEntry> entries;
  static constexpr auto fields() { return std::tuple{field("entries", &ReadTreeResponse::entries)}; }
};

struct OpenFileRequest {
  std::string workspaceId;
  std::string path;
  static constexpr auto fields() {
    return std::tuple{field("workspaceId", &OpenFileRequest::workspaceId),
                      field("path", &OpenFileRequest::path)};
  }
};

struct OpenFileResponse {
  TreeEntry entry;
  std::string text;
  std::string encoding;
  // Separate from entry.version: this one is written even when empty, while the one inside the
  // entry is then dropped. Nothing in the record keeps the two equal.
  std::string version;
  static constexpr auto fields() {
    return std::tuple{field("entry", &OpenFileResponse::entry), field("text", &OpenFileResponse::text),
                      field("encoding", &OpenFileResponse::encoding),
                      field("version", &OpenFileResponse::version)};
  }
};

struct SaveFileRequest {
  std::string workspaceId;
  std::string path;
  std::string text;
  // An absent, null or empty baseVersion decodes to the same empty text, so code that reads the
  // request cannot tell them apart.
  std::string baseVersion;
  static constexpr auto fields() {
    return std::tuple{field("workspaceId", &SaveFileRequest::workspaceId),
                      field("path", &SaveFileRequest::path), field("text", &SaveFileRequest::text),
                      field("baseVersion", &SaveFileRequest::baseVersion)};
  }
};

struct SaveFileResponse {
  std::string version;
  // Unlike TreeEntry::size, zero is written here: a save that leaves an empty file still answers
  // with "size":0.
  std::int64_t size = 0;
  int lineCount = 0;
  static constexpr auto fields() {
    return std::tuple{field("version", &SaveFileResponse::version),
                      field("size", &SaveFileResponse::size),
                      field("lineCount", &SaveFileResponse::lineCount)};
  }
};

}  // namespace wendloft::protocol
