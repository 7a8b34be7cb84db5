/*
 * Turns rollout records into the JSON notifications a client expects. A line is parsed into a
 * record and sent by its type to the handler for session data, events or response items, which
 * appends zero or more notifications. The handlers share a RolloutMirrorState that carries the
 * active turn, the open tool calls and the messages already sent, so records must be fed in file
 * order. On first contact with a file, the bootstrap function picks the lines of the turn still
 * running, and those then take the same path as appended lines.
 */
#include "codex/rollout_synthesis.h"

#include <optional>

#include "codex/desktop_state.h"
#include "common/encoding.h"
#include "common/strings.h"
#include "protocol/json_reader.h"
#include "protocol/json_writer.h"

namespace wendloft::codex {
namespace {

namespace json = boost::json;

constexpr std::string_view kThinking = "Thinking...";

const json::object* objectAt(const json::object& parent, std::string_view key) {
  const auto* v = parent.if_contains(key);
  return v == nullptr ? nullptr : v->if_object();
}

// A missing key and a value that is not a string both read as empty. The text is returned
// untrimmed, so callers that compare it trim it themselves.
std::string stringAt(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  if (v == nullptr || !v->is_string()) return "";
  return std::string(v->as_string());
}

std::string orElse(std::string value, std::string_view fallback) {
  return value.empty() ? std::string(fallback) : value;
}

// The comparison respects case, so callers pass text already in lower case.
bool containsAny(std::string_view text, std::initializer_list<std::string_view> needles) {
  for (auto n : needles) {
    if (text.find(n) != std::string_view::npos) return true;
  }
  return false;
}

std::string notification(std::string_view method, json::object params) {
  return protocol::toJson(json::object{{"method", method}, {"params", std::move(params)}});
}

// The non-blank texts of a content array ({"type":..., "text":...} parts), one per line.
std::string contentText(const json::object& holder) {
  const auto* content = holder.if_contains("content");
  if (content == nullptr) return "";
  if (content->is_string())
    return std::string(strings::trim(std::string_view(content->as_string())));
  const auto* parts = content->if_array();
  if (parts == nullptr) return "";
  std::string out;
  for (const auto& p : *parts) {
    const std::string text = firstNonBlank(p.if_object(), {"text"});
    if (text.empty()) continue;
    if (!out.empty()) out += '\n';
    out += text;
  }
  return out;
}

// The record's own id wins over the active turn. The result is empty when the record has none and
// no turn is running.
std::string turnIdOf(const RolloutMirrorState& state, const json::object& payload) {
  return orElse(firstNonBlank(&payload, {"turn_id", "turnId"}), state.activeTurnId);
}

// Clears only what belongs to a single turn. The callers set or clear activeTurnId and
// reasoningItemId themselves, while the working directory and origin outlive the turn.
void resetTurn(RolloutMirrorState& state) {
  state.hasThinking = false;
  state.commandCalls.clear();
  state.sentMessages.clear();
}

// `mapped` marks messages read from records that repeat what another record of the same turn
// already said; those are skipped when that text has been sent.
void userMessage(RolloutMirrorState& state, const json::object& payload, const std::string& text,
                 bool mapped, std::vector<std::string>& out) {
  if (text.empty()) return;
  // The prefix keeps a user text and an identical agent text apart in the one set that both share.
  const std::string key = "user:" + rolloutTextHash(text);
  if (mapped && state.sentMessages.count(key) != 0) return;
  state.sentMessages.insert(key);
  out.push_back(notification(
      "codex/event/user_message",
      {{"threadId", state.threadId}, {"turnId", turnIdOf(state, payload)}, {"message", text}}));
}

void agentMessage(RolloutMirrorState& state, const json::object& payload, const std::string& text,
                  std::string_view phase, bool mapped, std::vector<std::string>& out) {
  // Commentary is dropped before its hash is stored, so it does not suppress a later message with
  // the same text.
  if (strings::equalsIgnoringCase(phase, "commentary") || text.empty()) return;
  const std::string hash = rolloutTextHash(text);
  // For example, an agent_message event saying "Done" stores this key; the assistant response item
  // repeating "Done" in that turn is mapped, finds the key and is skipped. The hash is also part
  // of the item id, so equal text in one thread gives an equal id.
  const std::string key = "agent:" + hash;
  if (mapped && state.sentMessages.count(key) != 0) return;
  state.sentMessages.insert(key);
  out.push_back(notification("codex/event/agent_message",
                             {{"threadId", state.threadId},
                              {"turnId", turnIdOf(state, payload)},
                              {"itemId", "rollout-agent-message:" + state.threadId + ":" + hash},
                              {"message", text}}));
}

// Reasoning outside a turn is dropped, as there is no turn to attach it to. A record without text
// sends the placeholder only while hasThinking is false, so a run of empty records does not repeat
// it.
void reasoning(RolloutMirrorState& state, const std::string& text, std::vector<std::string>& out) {
  if (state.activeTurnId.empty()) return;
  if (text.empty() && state.hasThinking) return;
  state.hasThinking = true;
  if (state.reasoningItemId.empty()) {
    state.reasoningItemId = "rollout-thinking:" + state.threadId + ":" + state.activeTurnId;
  }
  out.push_back(notification("item/reasoning/textDelta",
                             {{"threadId", state.threadId},
                              {"turnId", state.activeTurnId},
                              {"itemId", state.reasoningItemId},
                              {"delta", text.empty() ? std::string(kThinking) : text}}));
}

// Asked both when a call starts and when its output arrives, so a tool added here gets its begin
// and its end notifications together.
bool isCommandTool(std::string_view name) {
  const std::string lower = strings::toLower(strings::trim(name));
  return lower == "exec_command" || lower == "shell_command";
}

std::string callIdOf(const json::object& payload) {
  return firstNonBlank(&payload, {"call_id", "callId", "id"});
}

// Arguments come either as an object or as a string holding JSON, and both give the same object.
// Text that does not parse, or parses to something else, gives an empty object, and the caller
// then uses its fallbacks.
json::object argumentsOf(const json::object& payload) {
  const auto* args = payload.if_contains("arguments");
  if (args == nullptr) return {};
  if (const auto* o = args->if_object()) return *o;
  if (const auto* s = args->if_string()) {
    try {
      auto parsed = protocol::parseJson(std::string_view(*s));
      if (auto* o = parsed.if_object()) return std::move(*o);
    } catch (const std::exception&) {
    }
  }
  return {};
}

void toolStart(RolloutMirrorState& state, const json::object& payload,
               std::vector<std::string>& out) {
  const std::string callId = callIdOf(payload);
  const std::string name = firstNonBlank(&payload, {"name"});
  if (state.activeTurnId.empty() || callId.empty() || name.empty()) return;
  const json::object args = argumentsOf(payload);
  // Arguments {"cmd":"ls","workdir":"/tmp"} give the command "ls" in "/tmp". Without a command the
  // tool's name stands in, and without a folder the session's own is used.
  RolloutCommandCall call{name,
                          orElse(firstNonBlank(&args, {"cmd", "command", "raw_command"}), name),
                          orElse(firstNonBlank(&args, {"workdir", "cwd"}), state.cwd)};
  // Stored for every tool, though only command tools report their output later. A repeated call id
  // replaces the earlier entry.
  state.commandCalls[callId] = call;
  if (isCommandTool(name)) {
    out.push_back(notification("codex/event/exec_command_begin", {{"threadId", state.threadId},
                                                                  {"turnId", state.activeTurnId},
                                                                  {"call_id", callId},
                                                                  {"itemId", callId},
                                                                  {"command", call.command},
                                                                  {"cwd", call.cwd},
                                                                  {"status", "running"}}));
  } else {
    out.push_back(notification("codex/event/background_event", {{"threadId", state.threadId},
                                                                {"turnId", state.activeTurnId},
                                                                {"call_id", callId},
                                                                {"itemId", callId},
                                                                {"message", "Running " + name}}));
  }
}

// Output records carry the call id but not the command, so command and folder come from the entry
// toolStart() stored. Output whose start was not seen in this turn is dropped.
void toolOutput(RolloutMirrorState& state, const json::object& payload,
                std::vector<std::string>& out) {
  const std::string callId = callIdOf(payload);
  if (state.activeTurnId.empty() || callId.empty()) return;
  const auto found = state.commandCalls.find(callId);
  if (found == state.commandCalls.end()) return;
  // Copied because the erase destroys the entry. Erasing makes a second output record for the same
  // call find nothing, so a call ends once.
  const RolloutCommandCall call = found->second;
  state.commandCalls.erase(found);
  if (!isCommandTool(call.toolName)) return;
  const std::string output = stripCommandOutputPreamble(stringAt(payload, "output"));
  json::object params{{"threadId", state.threadId}, {"turnId", state.activeTurnId},
                      {"call_id", callId},          {"itemId", callId},
                      {"command", call.command},    {"cwd", call.cwd}};
  // The full output goes out twice, first as one delta and then in the end notification. Both
  // start from the same params, and the delta has to come first because the end closes the call.
  json::object delta = params;
  delta["chunk"] = output;
  out.push_back(notification("codex/event/exec_command_output_delta", std::move(delta)));
  params["status"] = "completed";
  params["output"] = output;
  out.push_back(notification("codex/event/exec_command_end", std::move(params)));
}

void image(RolloutMirrorState& state, const json::object& payload, std::vector<std::string>& out) {
  const std::string id = firstNonBlank(&payload, {"call_id", "callId", "itemId", "id"});
  const std::string path =
      firstNonBlank(&payload, {"saved_path", "savedPath", "file_path", "path"});
  // An image needs a running turn, an id and a path; the one path found is then sent under all
  // three keys.
  if (state.activeTurnId.empty() || id.empty() || path.empty()) return;
  out.push_back(notification("codex/event/image_generation_end", {{"threadId", state.threadId},
                                                                  {"turnId", state.activeTurnId},
                                                                  {"call_id", id},
                                                                  {"itemId", id},
                                                                  {"saved_path", path},
                                                                  {"file_path", path},
                                                                  {"path", path}}));
}

void eventMessage(RolloutMirrorState& state, const json::object& payload,
                  std::vector<std::string>& out) {
  const std::string type = firstNonBlank(&payload, {"type"});
  if (type == "task_started") {
    // A start without an id gets a made-up one, "rollout-turn:<thread>:active". It becomes the
    // active turn, so a completion that also lacks an id falls back to the same value and the two
    // match.
    const std::string turnId = orElse(firstNonBlank(&payload, {"turn_id", "turnId"}),
                                      "rollout-turn:" + state.threadId + ":active");
    state.activeTurnId = turnId;
    // Fixed here so that the placeholder sent below and the later reasoning text of the turn share
    // one item.
    state.reasoningItemId = "rollout-thinking:" + state.threadId + ":" + turnId;
    resetTurn(state);
    out.push_back(notification("turn/started",
                               {{"threadId", state.threadId}, {"turnId", turnId}, {"id", turnId}}));
    out.push_back(notification("item/reasoning/textDelta", {{"threadId", state.threadId},
                                                            {"turnId", turnId},
                                                            {"itemId", state.reasoningItemId},
                                                            {"delta", kThinking}}));
  } else if (type == "user_message") {
    userMessage(state, payload, firstNonBlank(&payload, {"message", "text"}), false, out);
  } else if (type == "agent_message") {
    agentMessage(state, payload, firstNonBlank(&payload, {"message", "text"}),
                 strings::trim(stringAt(payload, "phase")), false, out);
  } else if (type == "item_completed") {
    // The form current Codex writes the turn's user and agent text in.
    const auto* item = objectAt(payload, "item");
    if (item == nullptr) return;
    const std::string itemType = firstNonBlank(item, {"type"});
    if (itemType == "UserMessage") {
      // The turn id is looked up in the payload, while text and phase sit in the item inside it.
      userMessage(state, payload, contentText(*item), true, out);
    } else if (itemType == "AgentMessage") {
      agentMessage(state, payload, contentText(*item), strings::trim(stringAt(*item, "phase")),
                   true, out);
    }
  } else if (type == "task_complete") {
    // Must be read before activeTurnId is cleared, because a completion without its own id depends
    // on it.
    const std::string turnId = turnIdOf(state, payload);
    if (turnId.empty()) return;
    state.activeTurnId.clear();
    state.reasoningItemId.clear();
    resetTurn(state);
    out.push_back(notification("turn/completed",
                               {{"threadId", state.threadId}, {"turnId", turnId}, {"id", turnId}}));
  } else if (type == "agent_reasoning") {
    reasoning(state, firstNonBlank(&payload, {"message", "text", "summary"}), out);
  } else if (type == "image_generation_end") {
    image(state, payload, out);
  }
}

// Joins the summary parts, so [{"text":"a"},{"text":"b"}] gives "a" and "b" on two lines. Only
// when that leaves nothing is the record's own text or content used.
std::string reasoningText(const json::object& payload) {
  std::string summary;
  if (const auto* v = payload.if_contains("summary"); v != nullptr && v->is_array()) {
    for (const auto& part : v->as_array()) {
      const std::string text = firstNonBlank(part.if_object(), {"text", "summary"});
      if (text.empty()) continue;
      if (!summary.empty()) summary += '\n';
      summary += text;
    }
  }
  summary = std::string(strings::trim(summary));
  if (!summary.empty()) return summary;
  return firstNonBlank(&payload, {"text", "content"});
}

// Lets one comparison cover several spellings: "function_call", "function-call" and "functionCall"
// all become "functioncall".
std::string normalisedType(const json::object& payload) {
  std::string out;
  for (char c : stringAt(payload, "type")) {
    if (c != '_' && c != '-') out += c;
  }
  return strings::toLower(out);
}

void responseItem(RolloutMirrorState& state, const json::object& payload,
                  std::vector<std::string>& out) {
  const std::string type = normalisedType(payload);
  if (type == "reasoning") {
    reasoning(state, reasoningText(payload), out);
  } else if (type == "functioncall") {
    toolStart(state, payload, out);
  } else if (type == "functioncalloutput") {
    toolOutput(state, payload, out);
  } else if (type == "imageview" || type == "imagegeneration" || type == "imagegenerationcall" ||
             type == "imagegenerationend") {
    image(state, payload, out);
  } else if (type == "message" && firstNonBlank(&payload, {"role"}) == "assistant") {
    // The user's own messages are not read from here: user-role items also carry the context
    // Codex gives the model (environment, instructions), which the client must not show as typed.
    agentMessage(state, payload, contentText(payload), strings::trim(stringAt(payload, "phase")),
                 true, out);
  }
}

// The test for '{' spares the parser lines that cannot be records, such as many of those cut at
// the start of a tail. Lines that fail to parse give no value, so one bad line does not stop the
// rest.
std::optional<json::object> parseRecord(std::string_view line) {
  const auto text = strings::trim(line);
  if (text.empty() || text.front() != '{') return std::nullopt;
  try {
    auto parsed = protocol::parseJson(text);
    if (auto* o = parsed.if_object()) return std::move(*o);
  } catch (const std::exception&) {
  }
  return std::nullopt;
}

}  // namespace

// A record that names no folder keeps the earlier one, and a record that names no origin leaves
// the origin fields untouched.
void applyRolloutOrigin(RolloutMirrorState& state, const json::object& payload) {
  state.cwd = orElse(firstNonBlank(&payload, {"cwd"}), state.cwd);
  const std::string origin = strings::toLower(firstNonBlank(&payload, {"originator", "source"}));
  if (origin.empty()) return;
  state.originKnown = true;
  // These names are tested first because an origin may match both lists: "codex_ios" holds "codex"
  // as well as "ios" and must not count as desktop. "codex_vscode" matches only the second list
  // and does; a name in neither list is known but not desktop.
  if (containsAny(origin, {"remote", "wendloft", "vantrel", "mobile", "ipad", "iphone", "ios"})) {
    state.isDesktopOrigin = false;
  } else {
    state.isDesktopOrigin = containsAny(origin, {"desktop", "vscode", "codex"});
  }
}

std::vector<std::string> synthesizeRolloutRecord(RolloutMirrorState& state,
                                                 const json::object& record) {
  std::vector<std::string> out;
  const std::string type = stringAt(record, "type");
  const auto* payload = objectAt(record, "payload");
  // Handled before the following() test, so the origin is still taken in while the thread is not
  // being followed.
  if (type == "session_meta") {
    if (payload != nullptr) applyRolloutOrigin(state, *payload);
    return out;
  }
  if (!state.following() || payload == nullptr) return out;
  if (type == "event_msg") {
    eventMessage(state, *payload, out);
  } else if (type == "response_item") {
    responseItem(state, *payload, out);
  }
  return out;
}

std::vector<std::string> synthesizeRolloutLine(RolloutMirrorState& state, std::string_view line) {
  auto record = parseRecord(line);
  if (!record) return {};
  return synthesizeRolloutRecord(state, *record);
}

// Returns record lines, not notifications; the caller synthesizes them. A tail holding user A,
// start, reasoning, complete, user B, start, call gives user B, start, call. When the last turn
// seen has completed, or no start is in the tail, the result is empty.
std::vector<std::string> rolloutBootstrapLines(RolloutMirrorState& state, std::string_view tail) {
  std::vector<std::string> replay;
  std::string keptUserMessage;
  bool turnOpen = false;
  for (auto line : strings::split(tail, '\n')) {
    auto record = parseRecord(line);
    if (!record) continue;
    const std::string type = stringAt(*record, "type");
    const auto* payload = objectAt(*record, "payload");
    // Session data normally stands before the turn and so is not among the replayed lines; its
    // effect on the state has to be applied during the scan.
    if (type == "session_meta" && payload != nullptr) applyRolloutOrigin(state, *payload);
    const std::string eventType =
        type == "event_msg" && payload != nullptr ? firstNonBlank(payload, {"type"}) : "";
    if (eventType == "task_started") {
      // A new start discards what was gathered for an earlier turn, even one that never completed.
      // The user message goes in front, since it was recorded before the start.
      replay.clear();
      if (!keptUserMessage.empty()) replay.push_back(keptUserMessage);
      replay.emplace_back(strings::trim(line));
      turnOpen = true;
    } else if (eventType == "user_message") {
      keptUserMessage = std::string(strings::trim(line));
    } else if (eventType == "task_complete") {
      // A completion without a start in the tail belongs to a turn cut off by the tail's
      // beginning; there is nothing to discard.
      if (!turnOpen) continue;
      turnOpen = false;
      replay.clear();
      keptUserMessage.clear();
    } else if (turnOpen) {
      replay.emplace_back(strings::trim(line));
    }
  }
  return replay;
}

// Twelve hex digits are the first 6 bytes of the digest. The value serves as the key for repeated
// messages and as part of agent item ids, so changing its length changes those ids.
std::string rolloutTextHash(std::string_view text) {
  return encoding::hex(encoding::sha256(text)).substr(0, 12);
}

// "Wall time: 1s", "Output:" and "hello" on three lines give "hello". Text that does not have the
// full form comes back trimmed but otherwise whole, so real output is not cut by mistake.
std::string stripCommandOutputPreamble(std::string_view output) {
  const auto trimmed = strings::trim(output);
  // Each header line is "Name: value" with one of the names Codex uses; the block ends with a
  // line that is "Output:" alone. Anything else means the text is not such a block.
  constexpr std::string_view kHeaders[] = {"Chunk ID:",
                                           "Wall time:",
                                           "Process exited with code",
                                           "Process running with session ID",
                                           "Original token count:",
                                           "Total output lines:"};
  std::size_t at = 0;
  bool sawHeader = false;
  while (at < trimmed.size()) {
    const std::size_t end = trimmed.find('\n', at);
    const auto line =
        trimmed.substr(at, end == std::string_view::npos ? std::string_view::npos : end - at);
    if (strings::trim(line) == "Output:") {
      // An "Output:" line with no header before it is taken as the command's own text.
      if (!sawHeader) break;
      // The block is complete but nothing follows it, so the command printed nothing.
      if (end == std::string_view::npos) return "";
      return std::string(strings::trim(trimmed.substr(end + 1)));
    }
    bool known = false;
    for (auto h : kHeaders) known = known || line.substr(0, h.size()) == h;
    if (!known) break;
    sawHeader = true;
    // The text ended among the headers without reaching "Output:", so it is returned whole.
    if (end == std::string_view::npos) break;
    at = end + 1;
  }
  return std::string(trimmed);
}

}  // namespace wendloft::codex
