/*
 * Turns the JSON of language-server answers into the client's records. The parsers probe the shape
 * they are given through member and stringMember, which tolerate a wrong type, and decode list
 * items one by one, skipping those that cannot be read. Positions go through oneBased; locations
 * and edits also go through uriPathRelativeToRoot, where an empty path drops them. Only
 * parsePublishDiagnostics tells unusable input from an empty answer; the others return an empty
 * list or text for both.
 */
#include "lsp/convert.h"

#include <algorithm>

#include "common/strings.h"
#include "lsp/uri.h"
#include "lsp/wire_records.h"
#include "protocol/record.h"

namespace wendloft::lsp {
namespace {

constexpr std::int64_t kMaxServerNumber = 2147483647;

// Clamping before adding keeps the sum from overflowing whatever a server sends: -5 and 0 become
// 1, 41 becomes 42, and 2147483647 or more becomes 2147483648. That top value does not fit a
// signed 32-bit integer, so the result has to stay 64-bit.
std::int64_t oneBased(std::int64_t serverNumber) {
  return std::clamp<std::int64_t>(serverNumber, 0, kMaxServerNumber) + 1;
}

// Null covers both a value that is not an object and an object without the key. A member holding
// JSON null is found, so callers still test its type. The pointer refers into v and is valid only
// while v is left unchanged.
const boost::json::value* member(const boost::json::value& v, std::string_view key) {
  const auto* o = v.if_object();
  if (o == nullptr) return nullptr;
  const auto it = o->find(key);
  return it == o->end() ? nullptr : &it->value();
}

// A missing key, a non-string value and an empty string all come back as the empty string, so
// callers need one test for the three.
std::string stringMember(const boost::json::value& v, std::string_view key) {
  const auto* m = member(v, key);
  return m != nullptr && m->is_string() ? std::string(m->get_string()) : std::string();
}

// Anything but 1, 2 and 4 is info, which takes in 3 as well as the 0 that ServerDiagnostic starts
// with.
const char* severityName(std::int64_t severity) {
  switch (severity) {
    case 1:
      return "error";
    case 2:
      return "warning";
    case 4:
      return "hint";
    default:
      return "info";
  }
}

struct ServerDiagnostic {
  Range range;
  std::int64_t severity = 0;
  boost::json::value message;  // a string, or markup content in newer servers
  std::string source;
  static constexpr auto fields() {
    return std::tuple{
        field("range", &ServerDiagnostic::range), field("severity", &ServerDiagnostic::severity),
        field("message", &ServerDiagnostic::message), field("source", &ServerDiagnostic::source)};
  }
};

// An object gives its "value" text; any other shape, such as a number or a list, gives an empty
// message but keeps the diagnostic.
std::string textOf(const boost::json::value& stringOrMarkup) {
  if (const auto* s = stringOrMarkup.if_string()) return std::string(*s);
  return stringMember(stringOrMarkup, "value");
}

struct ServerCompletionItem {
  std::string label;
  std::string detail;
  std::int64_t kind = 0;
  std::string insertText;
  static constexpr auto fields() {
    return std::tuple{field("label", &ServerCompletionItem::label),
                      field("detail", &ServerCompletionItem::detail),
                      field("kind", &ServerCompletionItem::kind),
                      field("insertText", &ServerCompletionItem::insertText)};
  }
};

const char* completionKind(std::int64_t kind) {
  switch (kind) {
    case 3:
    case 6:
    case 7:
      return "function";
    case 5:
    case 22:
      return "field";
    case 9:
      return "class";
    case 10:
    case 11:
      return "interface";
    case 14:
      return "keyword";
    default:
      return "symbol";
  }
}

// The readable items of a list, at most 80.
std::vector<protocol::CompletionItem> convertCompletions(const boost::json::array& items) {
  std::vector<protocol::CompletionItem> out;
  for (const auto& item : items) {
    // Counts converted items, not those read: with 100 items of which only the first 5 are
    // unreadable, items 6 to 85 are returned.
    if (out.size() == kMaxServerCompletions) break;
    ServerCompletionItem decoded;
    if (!item.is_object() || !protocol::decode(item, decoded)) continue;
    // Has to copy the label here, because the push_back below moves it away. Without an
    // insertText, the label is the text to insert.
    std::string insert = decoded.insertText.empty() ? decoded.label : decoded.insertText;
    out.push_back({std::move(decoded.label), std::move(decoded.detail),
                   completionKind(decoded.kind), std::move(insert)});
  }
  return out;
}

// A string "uri" marks a plain location; anything else is tried as a location link. Nothing is
// returned when decoding fails, a link lacks a target or both ranges, or the path relative to root
// is empty.
std::optional<protocol::DefinitionLocation> locationInside(const boost::json::value& v,
                                                           std::string_view root) {
  std::string uri;
  Position start;
  if (const auto* u = member(v, "uri"); u != nullptr && u->is_string()) {
    Location location;
    if (!protocol::decode(v, location)) return std::nullopt;
    uri = std::move(location.uri);
    start = location.range.start;
  } else {
    // A location link points at the whole target and, within it, at the name to show.
    LocationLink link;
    if (!protocol::decode(v, link) || link.targetUri.empty()) return std::nullopt;
    const auto& range = link.targetSelectionRange ? link.targetSelectionRange : link.targetRange;
    if (!range) return std::nullopt;
    uri = std::move(link.targetUri);
    start = range->start;
  }
  std::string rel = uriPathRelativeToRoot(uri, root);
  if (rel.empty()) return std::nullopt;
  return protocol::DefinitionLocation{std::move(rel), oneBased(start.line),
                                      oneBased(start.character)};
}

void appendEdits(std::string_view uri, const boost::json::value& edits, std::string_view root,
                 std::vector<protocol::TextEdit>& out) {
  const auto* list = edits.if_array();
  if (list == nullptr) return;
  const std::string rel = uriPathRelativeToRoot(uri, root);
  if (rel.empty()) return;
  for (const auto& item : *list) {
    LspTextEdit edit;
    if (!item.is_object() || !protocol::decode(item, edit)) continue;
    // Start and end shift together, so the edit covers the same text: characters 4 to 7 become 5
    // to 8. The path is copied because every edit of the document carries it.
    out.push_back({rel, oneBased(edit.range.start.line), oneBased(edit.range.start.character),
                   oneBased(edit.range.end.line), oneBased(edit.range.end.character),
                   std::move(edit.newText)});
  }
}

}  // namespace

std::optional<PublishedDiagnostics> parsePublishDiagnostics(const boost::json::value& params) {
  const auto* list = member(params, "diagnostics");
  PublishedDiagnostics out;
  out.uri = stringMember(params, "uri");
  // An empty list is a valid answer, unlike a missing one: it yields a result with no diagnostics,
  // which is how a server clears earlier ones.
  if (out.uri.empty() || list == nullptr || !list->is_array()) return std::nullopt;
  // A version that is null or not a signed integer leaves the field unset, and the diagnostics are
  // still used.
  if (const auto* version = member(params, "version"); version != nullptr && version->is_int64()) {
    out.version = version->get_int64();
  }
  for (const auto& item : list->get_array()) {
    ServerDiagnostic d;
    if (!item.is_object() || !protocol::decode(item, d)) continue;
    out.diagnostics.push_back(
        {oneBased(d.range.start.line), oneBased(d.range.start.character), severityName(d.severity),
         textOf(d.message),
         d.source.empty() ? std::string(kDefaultDiagnosticSource) : std::move(d.source)});
  }
  return out;
}

std::vector<protocol::CompletionItem> parseCompletions(const boost::json::value& result) {
  if (const auto* items = member(result, "items"); items != nullptr && items->is_array()) {
    auto converted = convertCompletions(items->get_array());
    if (!converted.empty()) return converted;
  }
  if (const auto* list = result.if_array()) return convertCompletions(*list);
  return {};
}

std::string markdownText(const boost::json::value& contents) {
  if (const auto* s = contents.if_string()) return std::string(strings::trim(*s));
  if (contents.is_object()) {
    const std::string value = stringMember(contents, "value");
    // The language name stands in only when value is empty. A value of blanks counts as present
    // and trims to an empty text.
    if (!value.empty()) return std::string(strings::trim(value));
    return std::string(strings::trim(stringMember(contents, "language")));
  }
  const auto* list = contents.if_array();
  if (list == nullptr) return {};
  std::string out;
  // Recursion goes one level deep, as lists inside the list are skipped. Empty parts add no
  // separator: "a", "" and {"value": " b "} give "a", a blank line and "b".
  for (const auto& element : *list) {
    if (element.is_array()) continue;  // marked strings do not nest
    const std::string text = markdownText(element);
    if (text.empty()) continue;
    if (!out.empty()) out += "\n\n";
    out += text;
  }
  return out;
}

std::string parseHover(const boost::json::value& result) {
  const auto* contents = member(result, "contents");
  // A null result, a server's way of saying it has no hover, is not an object and so ends as empty
  // text too.
  return contents == nullptr ? std::string() : markdownText(*contents);
}

std::vector<protocol::DefinitionLocation> parseLocations(const boost::json::value& result,
                                                         std::string_view root) {
  std::vector<protocol::DefinitionLocation> out;
  if (const auto* list = result.if_array()) {
    for (const auto& item : *list) {
      if (auto location = locationInside(item, root)) out.push_back(std::move(*location));
    }
  } else if (result.is_object()) {
    if (auto location = locationInside(result, root)) out.push_back(std::move(*location));
  }
  return out;
}

std::vector<protocol::TextEdit> parseWorkspaceEdit(const boost::json::value& result,
                                                   std::string_view root) {
  std::vector<protocol::TextEdit> out;
  // A server that sends both forms means them as alternatives: taking both would apply every
  // edit twice. Versioned document changes win, as the protocol says.
  if (const auto* documentChanges = member(result, "documentChanges");
      documentChanges != nullptr && documentChanges->is_array()) {
    for (const auto& change : documentChanges->get_array()) {
      const auto* document = member(change, "textDocument");
      const auto* edits = member(change, "edits");
      if (document == nullptr || edits == nullptr) continue;  // file creations, renames, deletions
      appendEdits(stringMember(*document, "uri"), *edits, root, out);
    }
    // Returns even when no edit was taken, so an empty documentChanges array still keeps changes
    // from being read.
    return out;
  }
  if (const auto* changes = member(result, "changes"); changes != nullptr && changes->is_object()) {
    for (const auto& entry : changes->get_object())
      appendEdits(entry.key(), entry.value(), root, out);
  }
  return out;
}

}  // namespace wendloft::lsp
