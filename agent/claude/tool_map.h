// What the Claude bridge does with each Claude Code tool (let it run, ask the user, or answer it
// with a controlled error), which Codex notification and history kind a tool call maps to, the
// texts the client shows for tool calls and results, and the ids of user-input requests.
// Pure functions, callable from any thread.
#pragma once

#include <boost/json/value.hpp>
#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/raw_json.h"

namespace wendloft::claude {

enum class ToolKind { kSupported, kAsksUser, kUnsupported };

struct ToolCapability {
  std::string name;  // trimmed
  ToolKind kind = ToolKind::kUnsupported;
  std::string message;  // why the tool is refused; empty unless unsupported
};

ToolCapability claudeToolCapabilityFor(std::string_view name);

// The Codex notification method of a tool's call and output, by exact tool name:
// item/commandExecution/outputDelta, item/fileChange/outputDelta or item/toolCall/outputDelta.
std::string_view toolNotificationMethod(std::string_view name);
// The history item kind of a tool call, by exact tool name: command, fileChange or tool.
std::string_view toolHistoryKind(std::string_view name);

// One line describing a call ("$ ls", "Read /a/b"); the name alone when the input lacks the field.
std::string toolCallSummary(std::string_view name, const boost::json::value& input);
// The file a call works on (file_path, notebook_path or path), trimmed; empty when none.
std::string toolCallPath(const boost::json::value& input);

// Tool results longer than this are cut (at a character boundary) and marked as truncated.
inline constexpr std::size_t kToolResultMaxBytes = 16384;
inline constexpr std::string_view kTruncatedMark = "\n…[truncated]";
// The text of a tool result's content: a string, or the texts of a list of blocks joined with
// line feeds; trailing line feeds removed.
std::string toolResultText(const boost::json::value& content);

// The prompt shown to the user for an AskUserQuestion call.
std::string askUserQuestionPrompt(const boost::json::value& input);

// The error tool result written back to Claude for a refused tool, so the turn goes on.
std::string unsupportedClaudeToolResultText(std::string_view id, std::string_view name,
                                            std::string_view reason);

// User-input requests sent to the client carry the id "claude-user-input:<thread>:<tool use>".
inline constexpr std::string_view kUserInputRequestPrefix = "claude-user-input:";
struct UserInputRequestId {
  std::string threadId;
  std::string toolUseId;
};
std::string userInputRequestId(std::string_view threadId, std::string_view toolUseId);
// The two parts of such an id, or nullopt when `id` is not a string of that form with both
// parts non-empty.
std::optional<UserInputRequestId> parseUserInputRequestID(const protocol::RawJson& id);

}  // namespace wendloft::claude
