// Request and answer records of the text search operation.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/record.h"

namespace wendloft::protocol {

struct SearchRequest {
  std::string workspaceId;
  std::string query;
  std::string path;
  // Wide so that any whole number a client sends decodes and is then clamped, not refused.
  std::int64_t limit = 0;
  bool matchCase = false;
  bool wholeWord = false;
  bool regex = false;
  std::vector<std::string> includeGlobs;
  std::vector<std::string> excludeGlobs;
  bool includeHidden = false;
  static constexpr auto fields() {
    return std::tuple{field("workspaceId", &SearchRequest::workspaceId),
                      field("query", &SearchRequest::query),
                      field("path", &SearchRequest::path),
                      field("limit", &SearchRequest::limit),
                      omitEmpty("matchCase", &SearchRequest::matchCase),
                      omitEmpty("wholeWord", &SearchRequest::wholeWord),
                      omitEmpty("regex", &SearchRequest::regex),
                      omitEmpty("includeGlobs", &SearchRequest::includeGlobs),
                      omitEmpty("excludeGlobs", &SearchRequest::excludeGlobs),
                      omitEmpty("includeHidden", &SearchRequest::includeHidden)};
  }
};

struct SearchMatchRange {
  int start = 0;   // byte offset in the line
  int length = 0;  // bytes
  bool operator==(const SearchMatchRange&) const = default;
  static constexpr auto fields() {
    return std::tuple{field("start", &SearchMatchRange::start),
                      field("length", &SearchMatchRange::length)};
  }
};

struct SearchResult {
  std::string path;  // relative to the searched folder
  int line = 0;      // from 1
  int column = 0;    // byte column of the first match, from 1
  std::string preview;
  std::vector<SearchMatchRange> matches;
  bool operator==(const SearchResult&) const = default;
  static constexpr auto fields() {
    return std::tuple{field("path", &SearchResult::path), field("line", &SearchResult::line),
                      field("column", &SearchResult::column),
                      field("preview", &SearchResult::preview),
                      omitEmpty("matches", &SearchResult::matches)};
  }
};

struct SearchResponse {
  std::vector<SearchResult> results;
  static constexpr auto fields() { return std::tuple{field("results", &SearchResponse::results)}; }
};

}  // namespace wendloft::protocol
