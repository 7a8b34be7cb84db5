/*
 * Turns one parsed session record into the items a client shows. decodeClaudeHistoryEntry checks
 * the record type, gathers the fields shared by its items into a RecordContext, and passes the
 * message content to one of two decoders, for spoken content or for tool results. Each decoder
 * appends items in block order. Apart from their text, items are views, so json() has to be called
 * while the record is still alive.
 */
#include "claude/history_items.h"

#include <boost/json/value.hpp>

#include "claude/json_fields.h"
#include "claude/tool_map.h"
#include "common/strings.h"
#include "protocol/json_reader.h"
#include "protocol/json_writer.h"

namespace wendloft::claude {
namespace {

// What every item of one record shares.
struct RecordContext {
  std::string_view turnId;
  std::string_view timestamp;
  std::string_view cwd;

  // The text is copied because callers pass local strings such as a tool summary; the other
  // arguments stay views and must outlive the item. The initialiser follows the member order of
  // HistoryItem, and swapping two of the views would still compile.
  HistoryItem item(std::string_view kind, std::string_view role, std::string_view text,
                   std::string_view id) const {
    return HistoryItem{kind, role, std::string(strings::trim(text)), turnId, timestamp, id, cwd};
  }
};

void decodeContentBlocks(const RecordContext& ctx, const boost::json::value& content,
                         std::string_view role, std::vector<HistoryItem>& out) {
  // Content may be a plain string instead of a list of blocks. It then forms a single chat item
  // with no id, as there is no block to take one from.
  if (const boost::json::string* s = content.if_string()) {
    if (!strings::trim(*s).empty()) out.push_back(ctx.item("chat", role, *s, {}));
    return;
  }
  const boost::json::array* blocks = content.if_array();
  if (blocks == nullptr) return;
  for (const boost::json::value& element : *blocks) {
    const boost::json::object* block = element.if_object();
    if (block == nullptr) continue;
    const std::string type = strings::toLower(stringField(*block, "type"));
    const std::string_view id = stringField(*block, "id");
    if (type == "text") {
      const std::string_view text = stringField(*block, "text");
      if (!strings::trim(text).empty()) out.push_back(ctx.item("chat", role, text, id));
    } else if (type == "thinking") {
      const std::string_view thinking = firstNonBlank(*block, {"thinking", "text"});
      // Reasoning is attributed to "system" whatever role was passed in, and gets no id.
      if (!thinking.empty()) out.push_back(ctx.item("reasoning", "system", thinking, {}));
    } else if (type == "tool_use") {
      const std::string_view name = strings::trim(stringField(*block, "name"));
      const boost::json::value* input = protocol::findMember(*block, "input");
      // A call without input is summarised from a JSON null. Unlike text blocks, a tool call is
      // kept even if its summary is empty, so readers such as applyRecord must skip empty texts
      // themselves.
      const std::string summary = toolCallSummary(name, input ? *input : boost::json::value());
      out.push_back(ctx.item(toolHistoryKind(name), "system", summary, id));
    }
  }
}

// Accepts just the list form of content; a plain string yields nothing here.
void decodeToolResults(const RecordContext& ctx, const boost::json::value& content,
                       std::vector<HistoryItem>& out) {
  const boost::json::array* blocks = content.if_array();
  if (blocks == nullptr) return;
  for (const boost::json::value& element : *blocks) {
    const boost::json::object* block = element.if_object();
    if (block == nullptr || strings::toLower(stringField(*block, "type")) != "tool_result")
      continue;
    const boost::json::value* result = protocol::findMember(*block, "content");
    const std::string text = toolResultText(result ? *result : boost::json::value());
    if (text.empty()) continue;
    // Uses the id of the call being answered, the same one the tool_use item carries, so call and
    // result can be paired.
    out.push_back(ctx.item("tool", "system", text, stringField(*block, "tool_use_id")));
  }
}

}  // namespace

std::string HistoryItem::json() const {
  protocol::JsonWriter w;
  w.beginObject();
  if (!cwd.empty()) {
    w.key("cwd");
    w.string(cwd);
  }
  if (!id.empty()) {
    w.key("id");
    w.string(id);
  }
  w.key("kind");
  w.string(kind);
  w.key("role");
  w.string(role);
  w.key("text");
  w.string(text);
  w.key("timestamp");
  w.string(timestamp);
  w.key("turnId");
  w.string(turnId);
  w.key("type");
  w.string(kind);
  w.endObject();
  return w.take();
}

std::vector<HistoryItem> decodeClaudeHistoryEntry(const boost::json::object& record) {
  std::vector<HistoryItem> out;
  const std::string type = strings::toLower(stringField(record, "type"));
  // Other record types give no items, though callers may still read fields such as the title from
  // them.
  if (type != "user" && type != "assistant") return out;
  const boost::json::object* message = objectField(record, "message");
  if (message == nullptr) return out;
  const boost::json::value* content = protocol::findMember(*message, "content");
  if (content == nullptr) return out;

  const RecordContext ctx{firstNonBlank(record, {"uuid", "sessionId"}),
                          strings::trim(stringField(record, "timestamp")),
                          strings::trim(stringField(record, "cwd"))};
  if (type == "assistant") {
    decodeContentBlocks(ctx, *content, "assistant", out);
    return out;
  }
  // A user record that is not the user speaking carries tool results.
  const std::string role = strings::toLower(stringField(*message, "role"));
  // A missing role falls back to the record type, which can only be "user" at this point. So a
  // user record without a role is decoded as chat, while one with the role "tool" goes to the tool
  // results.
  if ((role.empty() ? type : role) == "user") {
    decodeContentBlocks(ctx, *content, "user", out);
  } else {
    decodeToolResults(ctx, *content, out);
  }
  return out;
}

}  // namespace wendloft::claude
