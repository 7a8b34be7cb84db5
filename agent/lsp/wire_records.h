// Records of the Language Server Protocol as the agent writes and reads them, in the project's
// record form so the one JSON codec handles them. Positions are 0-based as servers count them.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "protocol/raw_json.h"
#include "protocol/record.h"

namespace wendloft::lsp {

using protocol::field;
using protocol::omitEmpty;

struct Position {
  std::int64_t line = 0;
  // Counted in UTF-16 code units by the protocol's default, not in bytes: in "é=1" the "=" is at
  // character 1, though at byte 2 of the UTF-8 text.
  std::int64_t character = 0;
  // Pairs each JSON key with its member for the codec, here and in the records below. A member
  // left out of the tuple would be neither written nor read, and the keys must keep the protocol's
  // exact spelling.
  static constexpr auto fields() {
    return std::tuple{field("line", &Position::line), field("character", &Position::character)};
  }
};

// Half-open: the end is the position just after the last character, so the first three characters
// of a file run from 0:0 to 0:3, and equal ends cover nothing.
struct Range {
  Position start;
  Position end;
  static constexpr auto fields() {
    return std::tuple{field("start", &Range::start), field("end", &Range::end)};
  }
};

struct Location {
  std::string uri;
  Range range;
  static constexpr auto fields() {
    return std::tuple{field("uri", &Location::uri), field("range", &Location::range)};
  }
};

// The other shape a server may use for a definition's target. The ranges are optional so that a
// missing one can be told from a real range at 0:0.
struct LocationLink {
  std::string targetUri;
  std::optional<Range> targetRange;
  // By the protocol this lies within targetRange: the name itself, where targetRange spans the
  // whole declaration.
  std::optional<Range> targetSelectionRange;
  static constexpr auto fields() {
    return std::tuple{field("targetUri", &LocationLink::targetUri),
                      field("targetRange", &LocationLink::targetRange),
                      field("targetSelectionRange", &LocationLink::targetSelectionRange)};
  }
};

// An empty range inserts newText, and an empty newText deletes the range. Edits that come together
// all refer to the text before any of them, so applying them in place has to go from the last to
// the first, or earlier edits shift the later ranges.
struct LspTextEdit {
  Range range;
  std::string newText;
  static constexpr auto fields() {
    return std::tuple{field("range", &LspTextEdit::range), field("newText", &LspTextEdit::newText)};
  }
};

struct TextDocumentIdentifier {
  std::string uri;
  static constexpr auto fields() { return std::tuple{field("uri", &TextDocumentIdentifier::uri)}; }
};

struct VersionedTextDocumentIdentifier {
  std::string uri;
  // Has to grow with every change to the same document; a published list that carries a version is
  // matched to its text by it.
  std::int64_t version = 0;
  static constexpr auto fields() {
    return std::tuple{field("uri", &VersionedTextDocumentIdentifier::uri),
                      field("version", &VersionedTextDocumentIdentifier::version)};
  }
};

struct TextDocumentItem {
  std::string uri;
  std::string languageId;
  std::int64_t version = 0;
  std::string text;
  static constexpr auto fields() {
    return std::tuple{
        field("uri", &TextDocumentItem::uri), field("languageId", &TextDocumentItem::languageId),
        field("version", &TextDocumentItem::version), field("text", &TextDocumentItem::text)};
  }
};

struct DidOpenParams {
  TextDocumentItem textDocument;
  static constexpr auto fields() {
    return std::tuple{field("textDocument", &DidOpenParams::textDocument)};
  }
};

// Carries no range on purpose: the protocol then takes the text as the entire document. With a
// range it would be read as a replacement for that part alone.
struct ContentChange {
  std::string text;  // the whole new text
  static constexpr auto fields() { return std::tuple{field("text", &ContentChange::text)}; }
};

struct DidChangeParams {
  VersionedTextDocumentIdentifier textDocument;
  // Applied by the server in order, each to the result of the one before; with whole texts the
  // last one decides.
  std::vector<ContentChange> contentChanges;
  static constexpr auto fields() {
    return std::tuple{field("textDocument", &DidChangeParams::textDocument),
                      field("contentChanges", &DidChangeParams::contentChanges)};
  }
};

// Once closed, a document must be opened again before it can be changed.
struct DidCloseParams {
  TextDocumentIdentifier textDocument;
  static constexpr auto fields() {
    return std::tuple{field("textDocument", &DidCloseParams::textDocument)};
  }
};

// Completion, hover and definition.
struct TextDocumentPositionParams {
  TextDocumentIdentifier textDocument;
  Position position;
  static constexpr auto fields() {
    return std::tuple{field("textDocument", &TextDocumentPositionParams::textDocument),
                      field("position", &TextDocumentPositionParams::position)};
  }
};

struct RenameParams {
  TextDocumentIdentifier textDocument;
  Position position;
  std::string newName;
  static constexpr auto fields() {
    return std::tuple{field("textDocument", &RenameParams::textDocument),
                      field("position", &RenameParams::position),
                      field("newName", &RenameParams::newName)};
  }
};

struct InitializeParams {
  // Listed with field rather than omitEmpty because the protocol requires the key even when there
  // is no value. A server given a number may exit when that process ends; null gives it nothing to
  // watch.
  std::optional<std::int64_t> processId;  // written as null
  std::string rootUri;
  protocol::RawJson capabilities;
  static constexpr auto fields() {
    return std::tuple{field("processId", &InitializeParams::processId),
                      field("rootUri", &InitializeParams::rootUri),
                      field("capabilities", &InitializeParams::capabilities)};
  }
};

// For messages whose params carry nothing; the empty tuple gives the codec no keys to write.
struct EmptyParams {
  static constexpr auto fields() { return std::tuple{}; }
};

template <class Params>
struct RequestMessage {
  std::string jsonrpc = "2.0";
  // The server echoes this in its answer, which is the only link between the two, so it must not
  // be shared by requests still waiting.
  std::int64_t id = 0;
  std::string method;
  Params params;
  static constexpr auto fields() {
    return std::tuple{field("jsonrpc", &RequestMessage::jsonrpc), field("id", &RequestMessage::id),
                      field("method", &RequestMessage::method),
                      field("params", &RequestMessage::params)};
  }
};

// Has no id, and that absence is what makes it a notification: the server sends no answer, not
// even an error, so nothing may wait for one.
template <class Params>
struct NotificationMessage {
  std::string jsonrpc = "2.0";
  std::string method;
  Params params;
  static constexpr auto fields() {
    return std::tuple{field("jsonrpc", &NotificationMessage::jsonrpc),
                      field("method", &NotificationMessage::method),
                      field("params", &NotificationMessage::params)};
  }
};

struct ResponseError {
  std::int64_t code = 0;
  std::string message;
  static constexpr auto fields() {
    return std::tuple{field("code", &ResponseError::code),
                      field("message", &ResponseError::message)};
  }
};

// An answer to a request the server sent; its id is echoed as the server wrote it.
struct ResponseMessage {
  std::string jsonrpc = "2.0";
  // Kept as a JSON value because the protocol allows numbers and strings: a request with id "7"
  // must be answered with "7", not 7, or the server cannot match it.
  boost::json::value id;
  protocol::RawJson result;
  // Whoever fills the record sets either this or result, as JSON-RPC allows just one of them;
  // omitEmpty then leaves the unset key out of the message.
  std::optional<ResponseError> error;
  static constexpr auto fields() {
    return std::tuple{
        field("jsonrpc", &ResponseMessage::jsonrpc), field("id", &ResponseMessage::id),
        omitEmpty("result", &ResponseMessage::result), omitEmpty("error", &ResponseMessage::error)};
  }
};

}  // namespace wendloft::lsp
