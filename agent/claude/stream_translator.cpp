/*
 * Converts the output lines of one turn into notification texts, plus lists of refused tools and
 * open questions. Each line is parsed, its scalar fields are checked, and its type picks one
 * handler. Two things carry over between lines: the current message id, which names the items of
 * later deltas, and the method of each tool call, which its result reuses. Lines must therefore be
 * passed in the order they were written.
 */
#include "claude/stream_translator.h"

#include <boost/json/value.hpp>
#include <exception>
#include <utility>

#include "claude/json_fields.h"
#include "claude/notification.h"
#include "claude/tool_map.h"
#include "common/strings.h"
#include "protocol/json_reader.h"

namespace wendloft::claude {
namespace {

// Fallback for results whose call was not recorded. It is the same text toolNotificationMethod
// returns for general tools, and the two must stay equal.
constexpr std::string_view kToolCallMethod = "item/toolCall/outputDelta";

// A scalar member that must be a string when present; `ok` turns false on any other type.
std::string_view strictString(const boost::json::object& o, std::string_view key, bool& ok) {
  const boost::json::value* v = protocol::findMember(o, key);
  if (v == nullptr || v->is_null()) return {};
  if (const boost::json::string* s = v->if_string()) return *s;
  ok = false;
  return {};
}

// Absent and null both count as false, but the string "true" clears `ok` and so rejects the whole
// record.
bool strictBool(const boost::json::object& o, std::string_view key, bool& ok) {
  const boost::json::value* v = protocol::findMember(o, key);
  if (v == nullptr || v->is_null()) return false;
  if (const bool* b = v->if_bool()) return *b;
  ok = false;
  return false;
}

// A missing member comes back as a static null, so the reference outlives the call and callers
// need no separate case for absence.
const boost::json::value& memberOrNull(const boost::json::object& o, std::string_view key) {
  static const boost::json::value kNull;
  const boost::json::value* v = protocol::findMember(o, key);
  return v == nullptr ? kNull : *v;
}

// The objects of message.content, in order.
template <class Fn>
void forEachBlock(const boost::json::object* message, Fn&& fn) {
  // A missing message or content gives no calls, and elements that are not objects are passed
  // over.
  if (message == nullptr) return;
  const boost::json::array* content = arrayField(*message, "content");
  if (content == nullptr) return;
  for (const boost::json::value& element : *content) {
    if (const boost::json::object* block = element.if_object()) fn(*block);
  }
}

}  // namespace

// The fields of an output record that translation looks at. The scalars must have their JSON
// types (a record that lies about them is skipped whole); event and message are read leniently.
struct TurnTranslator::Record {
  std::string_view type;
  std::string_view subtype;
  const boost::json::object* event = nullptr;
  const boost::json::object* message = nullptr;
  bool isError = false;
  std::string_view result;

  // The helpers only ever clear `ok`, so one bad scalar rejects the record whatever follows. The
  // views and pointers refer into `o`, so a Record must not outlive the parsed line.
  bool decode(const boost::json::object& o) {
    bool ok = true;
    type = strictString(o, "type", ok);
    subtype = strictString(o, "subtype", ok);
    result = strictString(o, "result", ok);
    isError = strictBool(o, "is_error", ok);
    event = objectField(o, "event");
    message = objectField(o, "message");
    return ok;
  }
};

TurnTranslator::TurnTranslator(std::string threadId, std::string turnId)
    : threadId_(std::move(threadId)), turnId_(std::move(turnId)) {}

Translation TurnTranslator::translate(std::string_view line) {
  // The catch below returns a fresh Translation, so notifications gathered before a throw are
  // dropped with the line.
  Translation out;
  try {
    const boost::json::value parsed = protocol::parseJson(line);
    const boost::json::object* o = parsed.if_object();
    Record record;
    // A record with no type, or an unknown one, passes this check but matches no branch below and
    // gives an empty result.
    if (o == nullptr || !record.decode(*o)) return out;
    if (record.type == "stream_event") {
      translateStreamEvent(record, out);
    } else if (record.type == "assistant") {
      translateAssistant(record, out);
    } else if (record.type == "user") {
      translateUser(record, out);
    } else if (record.type == "result") {
      translateResult(record, out);
    }
  } catch (const std::exception&) {
    // Not JSON (or out of memory on a huge line): the line is skipped like any unknown record.
    return Translation{};
  }
  return out;
}

// Before any message id is known, the turn id stands in. After a message_start with id "msg_1",
// text deltas go to "msg_1:text" and reasoning to "msg_1:reasoning", so the two never share an
// item.
std::string TurnTranslator::itemPrefix() const {
  return assistantMsgId_.empty() ? turnId_ : assistantMsgId_;
}

void TurnTranslator::translateStreamEvent(const Record& record, Translation& out) {
  if (record.event == nullptr) return;
  const boost::json::object& event = *record.event;
  const std::string_view eventType = stringField(event, "type");
  if (eventType == "message_start") {
    if (const boost::json::object* message = objectField(event, "message")) {
      const std::string_view id = stringField(*message, "id");
      // An empty id leaves the previous message's id in force.
      if (!id.empty()) assistantMsgId_ = std::string(id);
    }
    return;
  }
  if (eventType != "content_block_delta") return;
  const boost::json::object* delta = objectField(event, "delta");
  if (delta == nullptr) return;
  const std::string_view deltaType = stringField(*delta, "type");
  if (deltaType == "text_delta") {
    const std::string_view text = stringField(*delta, "text");
    if (text.empty()) return;
    const std::string itemId = itemPrefix() + ":text";
    out.notifications.push_back(notification("item/agentMessage/delta", {}, threadId_, turnId_,
                                             {{"itemId", itemId}, {"delta", text}}));
  } else if (deltaType == "thinking_delta") {
    const std::string_view thinking = stringField(*delta, "thinking");
    if (thinking.empty()) return;
    const std::string itemId = itemPrefix() + ":reasoning";
    out.notifications.push_back(notification("item/reasoning/textDelta", {}, threadId_, turnId_,
                                             {{"itemId", itemId}, {"text", thinking}}));
  }
}

// Each tool_use block takes one of two paths. A question becomes a request with an id, which the
// client must answer; other tools become a plain notification whose method is remembered for
// translateUser. Refused tools are notified as well, so the client sees the call before its error.
void TurnTranslator::translateAssistant(const Record& record, Translation& out) {
  forEachBlock(record.message, [&](const boost::json::object& block) {
    if (stringField(block, "type") != "tool_use") return;
    const std::string_view id = stringField(block, "id");
    const ToolCapability capability = claudeToolCapabilityFor(stringField(block, "name"));
    // The capability's name is trimmed, which the exact comparisons in toolNotificationMethod and
    // toolCallSummary rely on.
    const std::string& name = capability.name;
    const boost::json::value& input = memberOrNull(block, "input");
    if (capability.kind == ToolKind::kAsksUser) {
      // The id goes into the list first because the notification below takes it from there.
      out.questions.push_back(userInputRequestId(threadId_, id));
      out.notifications.push_back(notification("item/tool/requestUserInput", out.questions.back(),
                                               threadId_, turnId_,
                                               {{"itemId", id},
                                                {"prompt", askUserQuestionPrompt(input)},
                                                {"permissionSource", "claudeTool"}}));
      // No method is stored for a question, so a result for it uses kToolCallMethod.
      return;
    }
    const std::string_view method = toolNotificationMethod(name);
    out.notifications.push_back(notification(
        method, {}, threadId_, turnId_,
        {{"itemId", id}, {"text", toolCallSummary(name, input)}, {"path", toolCallPath(input)}}));
    // Without an id no result could be matched to the call. If an id repeats, the newer method
    // wins.
    if (!id.empty()) toolMethods_.insert_or_assign(std::string(id), std::string(method));
    // A refusal has to be addressed to a tool-use id, so a call with a blank one is notified but
    // not listed for refusal.
    if (capability.kind == ToolKind::kUnsupported && !strings::trim(id).empty()) {
      out.unsupported.push_back({std::string(id), name, capability.message});
    }
  });
}

// Output text, if there is some, goes out before item/completed. The completion is sent even for
// an empty result, so the item does not stay open.
void TurnTranslator::translateUser(const Record& record, Translation& out) const {
  forEachBlock(record.message, [&](const boost::json::object& block) {
    if (stringField(block, "type") != "tool_result") return;
    const std::string_view toolUseId = stringField(block, "tool_use_id");
    const std::string text = toolResultText(memberOrNull(block, "content"));
    if (!text.empty()) {
      // The map's transparent comparator lets the view be looked up without building a string.
      const auto known = toolMethods_.find(toolUseId);
      const std::string_view method = known == toolMethods_.end() ? kToolCallMethod : known->second;
      out.notifications.push_back(
          notification(method, {}, threadId_, turnId_, {{"itemId", toolUseId}, {"text", text}}));
    }
    out.notifications.push_back(
        notification("item/completed", {}, threadId_, turnId_, {{"itemId", toolUseId}}));
  });
}

void TurnTranslator::translateResult(const Record& record, Translation& out) {
  // Set before the error check, because a failed result ends the turn just as a successful one
  // does.
  sawResult_ = true;
  if (!record.isError) {
    out.notifications.push_back(completedEvent());
    return;
  }
  std::string_view text = strings::trim(record.result);
  // notification leaves out empty params, so a blank result would otherwise give a failure without
  // a text.
  if (text.empty()) text = "Claude Code turn failed.";
  out.notifications.push_back(failedEvent(text));
}

std::string TurnTranslator::startedEvent() const {
  return notification("turn/started", {}, threadId_, turnId_, {});
}

std::string TurnTranslator::completedEvent() const {
  return notification("turn/completed", {}, threadId_, turnId_, {});
}

std::string TurnTranslator::failedEvent(std::string_view text) const {
  return notification("turn/failed", {}, threadId_, turnId_, {{"text", text}});
}

}  // namespace wendloft::claude
