// Records of the language operations (diagnostics, completions, hover, definition, rename) as
// the client sends and receives them. Positions are 1-based; paths are workspace-relative.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/record.h"

namespace wendloft::protocol {

// Positions are wide so that any number a client or a language server sends is taken and
// clamped where it is used, never refused or overflowed.
struct Diagnostic {
  std::int64_t line = 0;
  std::int64_t column = 0;
  std::string severity;  // "error", "warning", "info" or "hint"
  std::string message;
  std::string source;
  // Ties JSON keys to member pointers, so the record can be walked without code written for it by
  // hand. The key is a literal separate from the C++ name: renaming the member leaves the wire key
  // alone, and a new member stays out of the tuple until it is listed here.
  static constexpr auto fields() {
    return std::tuple{field("line", &Diagnostic::line), field("column", &Diagnostic::column),
                      field("severity", &Diagnostic::severity),
                      field("message", &Diagnostic::message), field("source", &Diagnostic::source)};
  }
  bool operator==(const Diagnostic&) const = default;
};

struct DiagnosticsRequest {
  std::string workspaceId;
  std::string path;
  // The content travels beside its path, and the record does not tie the two together. An empty
  // string looks the same whether the text is empty or was not given.
  std::string text;
  std::string language;
  static constexpr auto fields() {
    return std::tuple{field("workspaceId", &DiagnosticsRequest::workspaceId),
                      field("path", &DiagnosticsRequest::path),
                      field("text", &DiagnosticsRequest::text),
                      field("language", &DiagnosticsRequest::language)};
  }
};

struct DiagnosticsResponse {
  // A plain vector, unlike the optional list in GitStatusResponse, so nothing to report is an
  // empty list and there is no separate null state.
  std::vector<Diagnostic> diagnostics;
  static constexpr auto fields() {
    return std::tuple{field("diagnostics", &DiagnosticsResponse::diagnostics)};
  }
};

struct CompletionItem {
  std::string label;
  std::string detail;
  std::string kind;
  // Held apart from label, so the two can differ; nothing here fills one from the other.
  std::string insert;
  static constexpr auto fields() {
    return std::tuple{
        field("label", &CompletionItem::label), field("detail", &CompletionItem::detail),
        field("kind", &CompletionItem::kind), field("insert", &CompletionItem::insert)};
  }
  bool operator==(const CompletionItem&) const = default;
};

struct CompletionRequest {
  std::string workspaceId;
  std::string path;
  std::string text;
  std::string language;
  std::int64_t line = 0;
  std::int64_t column = 0;
  std::string prefix;
  static constexpr auto fields() {
    return std::tuple{field("workspaceId", &CompletionRequest::workspaceId),
                      field("path", &CompletionRequest::path),
                      field("text", &CompletionRequest::text),
                      field("language", &CompletionRequest::language),
                      field("line", &CompletionRequest::line),
                      field("column", &CompletionRequest::column),
                      field("prefix", &CompletionRequest::prefix)};
  }
};

struct CompletionResponse {
  std::vector<CompletionItem> items;
  static constexpr auto fields() { return std::tuple{field("items", &CompletionResponse::items)}; }
};

// Hover and definition.
struct LSPPositionRequest {
  // These six members are repeated in RenameRequest and CompletionRequest with no shared base, so
  // a change to the common part has to be made in all three.
  std::string workspaceId;
  std::string path;
  std::string text;
  std::string language;
  std::int64_t line = 0;
  std::int64_t column = 0;
  static constexpr auto fields() {
    return std::tuple{field("workspaceId", &LSPPositionRequest::workspaceId),
                      field("path", &LSPPositionRequest::path),
                      field("text", &LSPPositionRequest::text),
                      field("language", &LSPPositionRequest::language),
                      field("line", &LSPPositionRequest::line),
                      field("column", &LSPPositionRequest::column)};
  }
};

struct RenameRequest {
  std::string workspaceId;
  std::string path;
  std::string text;
  std::string language;
  std::int64_t line = 0;
  std::int64_t column = 0;
  std::string newName;
  static constexpr auto fields() {
    return std::tuple{field("workspaceId", &RenameRequest::workspaceId),
                      field("path", &RenameRequest::path),
                      field("text", &RenameRequest::text),
                      field("language", &RenameRequest::language),
                      field("line", &RenameRequest::line),
                      field("column", &RenameRequest::column),
                      field("newName", &RenameRequest::newName)};
  }
};

struct HoverResponse {
  // A single string, so an answer with nothing to show can only be expressed as empty contents.
  std::string contents;
  static constexpr auto fields() { return std::tuple{field("contents", &HoverResponse::contents)}; }
};

struct DefinitionLocation {
  std::string path;
  std::int64_t line = 0;
  std::int64_t column = 0;
  static constexpr auto fields() {
    return std::tuple{field("path", &DefinitionLocation::path),
                      field("line", &DefinitionLocation::line),
                      field("column", &DefinitionLocation::column)};
  }
  bool operator==(const DefinitionLocation&) const = default;
};

struct DefinitionResponse {
  // Can hold no target, one or several, and users of the answer must handle all three.
  std::vector<DefinitionLocation> locations;
  static constexpr auto fields() {
    return std::tuple{field("locations", &DefinitionResponse::locations)};
  }
};

struct TextEdit {
  // Stored in every edit, so one flat list of changes can cover several files.
  std::string path;
  std::int64_t startLine = 0;
  std::int64_t startCol = 0;
  std::int64_t endLine = 0;
  std::int64_t endCol = 0;
  std::string text;
  static constexpr auto fields() {
    return std::tuple{
        field("path", &TextEdit::path),         field("startLine", &TextEdit::startLine),
        field("startCol", &TextEdit::startCol), field("endLine", &TextEdit::endLine),
        field("endCol", &TextEdit::endCol),     field("text", &TextEdit::text)};
  }
  bool operator==(const TextEdit&) const = default;
};

struct RenameResponse {
  std::vector<TextEdit> changes;
  static constexpr auto fields() { return std::tuple{field("changes", &RenameResponse::changes)}; }
};

}  // namespace wendloft::protocol
