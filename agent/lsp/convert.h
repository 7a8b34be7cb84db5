// Conversions of language-server answers into the client's records: published diagnostics,
// completion lists, hover contents, definition locations and rename edits. Positions become
// 1-based, URIs become paths relative to the workspace root, and whatever lies outside the
// root is dropped. Pure functions; safe from any thread.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/intel_records.h"

namespace wendloft::lsp {

inline constexpr std::size_t kMaxServerCompletions = 80;
inline constexpr std::string_view kDefaultDiagnosticSource = "LSP";

struct PublishedDiagnostics {
  std::string uri;
  std::optional<std::int64_t> version;  // of the text they were computed for, when the server says
  std::vector<protocol::Diagnostic> diagnostics;
};

// The params of "textDocument/publishDiagnostics"; nothing when they carry no URI or list.
// Items that cannot be read are skipped, so one odd entry does not hide the rest.
std::optional<PublishedDiagnostics> parsePublishDiagnostics(const boost::json::value& params);

// A completion result (a list of items or an object holding `items`), the first 80 items.
std::vector<protocol::CompletionItem> parseCompletions(const boost::json::value& result);

// Hover text: the result's `contents` through markdownText; empty when there is none.
std::string parseHover(const boost::json::value& result);
// A string, a marked string or markup object, or a list of them, as one trimmed text.
std::string markdownText(const boost::json::value& contents);

// Definition targets (one location, a list of locations, or location links) that lie inside
// `root`.
std::vector<protocol::DefinitionLocation> parseLocations(const boost::json::value& result,
                                                         std::string_view root);

// The text edits of a workspace edit whose documents lie inside `root`.
std::vector<protocol::TextEdit> parseWorkspaceEdit(const boost::json::value& result,
                                                   std::string_view root);

}  // namespace wendloft::lsp
