/*
 * Decides from a tool's name how its call is handled, and builds the texts and ids that go with
 * it. Classification trims the name first, while the other name-based functions compare it as
 * given, so they need the trimmed name from ToolCapability. Texts are taken from loosely shaped
 * input by trying several field names in order, and a missing field leads to a shorter text, not
 * an error. The two functions for user-input ids write and read one format and must change
 * together.
 */
#include "claude/tool_map.h"

#include <algorithm>
#include <iterator>
#include <utility>

#include "claude/json_fields.h"
#include "claude/text_clamp.h"
#include "common/strings.h"

namespace wendloft::claude {
namespace {

// Used for a name found in none of the lists below, so a tool unknown here is refused and not let
// through.
constexpr std::string_view kUnknownToolMessage =
    "This Claude tool is not in Wendloft's compatibility map yet, so the bridge returned a "
    "controlled error instead of leaving the turn blocked.";

// Compared exactly, including case. A new tool without the mcp__ prefix stays refused until its
// name is added here.
constexpr std::string_view kSupportedTools[] = {"LS",
                                                "Bash",
                                                "Edit",
                                                "Glob",
                                                "Grep",
                                                "Read",
                                                "Skill",
                                                "Write",
                                                "TodoRead",
                                                "WebFetch",
                                                "KillShell",
                                                "TodoWrite",
                                                "WebSearch",
                                                "BashOutput",
                                                "PowerShell",
                                                "NotebookEdit",
                                                "NotebookRead",
                                                "ReadMcpResourceTool",
                                                "ListMcpResourcesTool"};

struct RefusedTool {
  std::string_view name;
  std::string_view message;
};

constexpr std::string_view kTaskMessage =
    "Wendloft does not expose Claude task management tools yet.";
constexpr std::string_view kBackgroundMessage =
    "Wendloft does not support Claude background jobs, monitors, notifications, or remote "
    "triggers yet.";
constexpr std::string_view kTeamMessage = "Wendloft does not expose Claude agent-team tools yet.";
constexpr std::string_view kPlanModeMessage =
    "Use Wendloft's plan-mode controls instead of Claude's native plan-mode transition tool.";
constexpr std::string_view kWorktreeMessage =
    "Worktree switching is not exposed through Wendloft's Claude bridge yet.";

// This table only chooses the message. A name removed from it is still refused, with
// kUnknownToolMessage instead, and a name that is also in kSupportedTools would never be looked up
// here.
constexpr RefusedTool kRefusedTools[] = {
    {"LSP", "Use Wendloft's editor LSP features; Claude's native LSP tool is not bridged yet."},
    {"Task", kTaskMessage},
    {"TaskGet", kTaskMessage},
    {"TaskList", kTaskMessage},
    {"TaskStop", kTaskMessage},
    {"TaskCreate", kTaskMessage},
    {"TaskOutput", kTaskMessage},
    {"TaskUpdate", kTaskMessage},
    {"Agent",
     "Run the investigation directly in this Claude turn; Wendloft does not spawn Claude "
     "subagents from the Claude harness yet."},
    {"Monitor", kBackgroundMessage},
    {"CronList", kBackgroundMessage},
    {"CronCreate", kBackgroundMessage},
    {"CronDelete", kBackgroundMessage},
    {"RemoteTrigger", kBackgroundMessage},
    {"PushNotification", kBackgroundMessage},
    {"TeamCreate", kTeamMessage},
    {"TeamDelete", kTeamMessage},
    {"SendMessage", kTeamMessage},
    {"ToolSearch",
     "Use the tools already available in the Claude Code session; Wendloft does not expose "
     "Claude's deferred tool-discovery UI yet."},
    {"EnterPlanMode", kPlanModeMessage},
    {"ExitPlanMode", kPlanModeMessage},
    {"EnterWorktree", kWorktreeMessage},
    {"ExitWorktree", kWorktreeMessage},
    {"ScheduleWakeup", "Wendloft does not run Claude self-paced loop wakeups yet."},
    {"WaitForMcpServers",
     "Wendloft does not expose Claude MCP-server wait orchestration yet; retry after the MCP "
     "server is connected."},
    {"ShareOnboardingGuide", "Wendloft does not expose Claude team-onboarding sharing yet."},
};

bool isCommandTool(std::string_view name) {
  return name == "Bash" || name == "KillShell" || name == "BashOutput";
}

// This set decides how a call is reported, not whether it may run: MultiEdit is listed here but
// not in kSupportedTools, so its call is shown as a file change and refused.
bool isFileChangeTool(std::string_view name) {
  return name == "Edit" || name == "Write" || name == "MultiEdit" || name == "NotebookEdit";
}

std::string withField(std::string_view prefix, std::string_view field) {
  std::string out(prefix);
  out += field;
  return out;
}

}  // namespace

// The checks run from accept to refuse: MCP prefix, supported list, the question tool, and then
// refusal with the best message available. `cap` starts as supported, so each refusing path must
// set both kind and message.
ToolCapability claudeToolCapabilityFor(std::string_view rawName) {
  const std::string_view name = strings::trim(rawName);
  ToolCapability cap{std::string(name), ToolKind::kSupported, {}};
  if (name.empty()) {
    cap.kind = ToolKind::kUnsupported;
    cap.message = "Claude emitted a tool call without a tool name.";
    return cap;
  }
  // MCP tool names depend on the connected servers and cannot be listed, so the prefix alone is
  // enough.
  if (name.starts_with("mcp__")) return cap;
  if (std::find(std::begin(kSupportedTools), std::end(kSupportedTools), name) !=
      std::end(kSupportedTools)) {
    return cap;
  }
  if (name == "AskUserQuestion") {
    cap.kind = ToolKind::kAsksUser;
    return cap;
  }
  cap.kind = ToolKind::kUnsupported;
  // The general message is set first and replaced when the table has a more exact one.
  cap.message = kUnknownToolMessage;
  for (const RefusedTool& refused : kRefusedTools) {
    if (refused.name == name) {
      cap.message = refused.message;
      break;
    }
  }
  return cap;
}

std::string_view toolNotificationMethod(std::string_view name) {
  if (isCommandTool(name)) return "item/commandExecution/outputDelta";
  if (isFileChangeTool(name)) return "item/fileChange/outputDelta";
  return "item/toolCall/outputDelta";
}

std::string_view toolHistoryKind(std::string_view name) {
  if (isCommandTool(name)) return "command";
  if (isFileChangeTool(name)) return "fileChange";
  return "tool";
}

// Each group of tools names the input fields that describe it best. `detail` is a view into
// `input` and is copied only when the result is built.
std::string toolCallSummary(std::string_view name, const boost::json::value& input) {
  const boost::json::object* o = input.if_object();
  const auto field = [&](std::initializer_list<std::string_view> keys) {
    return o == nullptr ? std::string_view{} : firstNonBlank(*o, keys);
  };
  std::string_view detail;
  std::string prefix = std::string(name) + " ";
  if (name == "Bash") {
    detail = field({"command"});
    // Shell commands are shown like a prompt, without the tool name: command "ls" gives "$ ls",
    // while pattern "x" for Grep gives "Grep x".
    prefix = "$ ";
  } else if (name == "Glob" || name == "Grep") {
    detail = field({"pattern"});
  } else if (name == "Read") {
    detail = field({"file_path", "path"});
  } else if (isFileChangeTool(name)) {
    detail = field({"file_path", "notebook_path", "path"});
  } else if (name == "WebFetch" || name == "WebSearch") {
    detail = field({"url", "query"});
  }
  // Also the way out for tools without a branch above, such as Skill, whose summary is just their
  // name.
  if (detail.empty()) return std::string(name);
  return withField(prefix, detail);
}

std::string toolCallPath(const boost::json::value& input) {
  const boost::json::object* o = input.if_object();
  if (o == nullptr) return {};
  return std::string(firstNonBlank(*o, {"file_path", "notebook_path", "path"}));
}

// Content that is neither a string nor an array gives an empty text, for which translateUser sends
// the completion alone.
std::string toolResultText(const boost::json::value& content) {
  std::string text;
  if (const boost::json::string* s = content.if_string()) {
    text.assign(s->data(), s->size());
  } else if (const boost::json::array* blocks = content.if_array()) {
    bool first = true;
    for (const boost::json::value& block : *blocks) {
      const boost::json::object* o = block.if_object();
      if (o == nullptr) continue;
      const std::string_view part = stringField(*o, "text");
      if (part.empty()) continue;
      // The separator goes only between parts that have text: "a", "" and "b" become "a\nb",
      // without a blank line for the empty one.
      if (!first) text += '\n';
      text += part;
      first = false;
    }
  }
  while (!text.empty() && text.back() == '\n') text.pop_back();
  // Measured after the trailing line feeds are gone, so they cannot cause a cut. The mark is added
  // on top of the limit: its 15 bytes bring a cut result to at most 16399.
  if (text.size() > kToolResultMaxBytes) {
    // utf8Prefix may stop short of the limit. If the limit falls two bytes into a three-byte
    // character, 16382 bytes are kept.
    text.resize(utf8Prefix(text, kToolResultMaxBytes).size());
    text += kTruncatedMark;
  }
  return text;
}

// A non-blank text at the top level is returned alone and the questions list is ignored. Otherwise
// the questions follow the lead sentence, and input without usable questions gives that sentence
// only.
std::string askUserQuestionPrompt(const boost::json::value& input) {
  constexpr std::string_view kLead = "Claude needs input to continue.";
  const boost::json::object* o = input.if_object();
  if (o == nullptr) return std::string(kLead);
  if (const std::string_view prompt = firstNonBlank(*o, {"prompt", "message", "question"});
      !prompt.empty()) {
    return std::string(prompt);
  }
  std::string out(kLead);
  const boost::json::array* questions = arrayField(*o, "questions");
  if (questions == nullptr) return out;
  // Numbers come from the position in the array, so a skipped entry leaves a gap: with a blank
  // second question, the list shows 1 and 3.
  for (std::size_t i = 0; i < questions->size(); ++i) {
    const boost::json::object* q = (*questions)[i].if_object();
    if (q == nullptr) continue;
    const std::string_view text = firstNonBlank(*q, {"question", "prompt", "label"});
    if (text.empty()) continue;
    out += "\n\n";
    out += std::to_string(i + 1);
    out += ". ";
    out += text;
    const boost::json::array* options = arrayField(*q, "options");
    if (options == nullptr) continue;
    for (const boost::json::value& option : *options) {
      const boost::json::object* opt = option.if_object();
      if (opt == nullptr) continue;
      const std::string_view label = firstNonBlank(*opt, {"label", "value"});
      if (label.empty()) continue;
      out += "\n- ";
      out += label;
      // The hint is optional: label "Yes" with description "keep going" gives "- Yes: keep going",
      // and without one just "- Yes".
      if (const std::string_view hint = firstNonBlank(*opt, {"description", "hint"});
          !hint.empty()) {
        out += ": ";
        out += hint;
      }
    }
  }
  return out;
}

// A blank name or reason is replaced, so the sentence sent to Claude is complete. The id is not
// part of the text.
std::string unsupportedClaudeToolResultText(std::string_view /*id*/, std::string_view name,
                                            std::string_view reason) {
  std::string_view shownName = strings::trim(name);
  if (shownName.empty()) shownName = "requested";
  std::string_view shownReason = strings::trim(reason);
  if (shownReason.empty())
    shownReason = "This tool is not available in Wendloft's Claude bridge yet.";
  std::string out = "Wendloft does not support Claude tool ";
  out += shownName;
  out += " yet. ";
  out += shownReason;
  return out;
}

// Thread "t1" and tool use "u9" give "claude-user-input:t1:u9". The parts are not escaped, so a
// thread id containing a colon would be split in the wrong place when read back.
std::string userInputRequestId(std::string_view threadId, std::string_view toolUseId) {
  std::string id(kUserInputRequestPrefix);
  id += threadId;
  id += ':';
  id += toolUseId;
  return id;
}

std::optional<UserInputRequestId> parseUserInputRequestID(const protocol::RawJson& id) {
  if (id.empty()) return std::nullopt;
  // Declared out here because `tree` may point to it until the end of the function.
  boost::json::value parsed;
  const boost::json::value* tree = id.tree();
  // The id has no tree, so its text must be parsed. Malformed text counts as an id of another
  // form, not as an error.
  if (tree == nullptr) {
    try {
      parsed = id.parsed();
    } catch (const std::exception&) {
      return std::nullopt;
    }
    tree = &parsed;
  }
  const boost::json::string* s = tree->if_string();
  if (s == nullptr) return std::nullopt;
  std::string_view rest = strings::trim(std::string_view(*s));
  if (!rest.starts_with(kUserInputRequestPrefix)) return std::nullopt;
  rest.remove_prefix(kUserInputRequestPrefix.size());
  // The first colon separates the parts, so a tool-use id may contain colons itself: "t1:a:b"
  // gives "t1" and "a:b".
  const std::size_t colon = rest.find(':');
  if (colon == std::string_view::npos) return std::nullopt;
  UserInputRequestId out{std::string(rest.substr(0, colon)), std::string(rest.substr(colon + 1))};
  if (out.threadId.empty() || out.toolUseId.empty()) return std::nullopt;
  return out;
}

}  // namespace wendloft::claude
