/*
 * Builds what a turn's process is started with and what is written to its input. The thread's
 * settings become command-line arguments and environment entries, which pass through a replaceable
 * factory before launchTurn connects the pipes and spawns the process. User messages and tool
 * results share one record shape and are returned without a line end, which the writer adds.
 */
#include "claude/command.h"

#include <algorithm>

#include "common/strings.h"
#include "protocol/json_writer.h"

namespace wendloft::claude {

// Plan mode is checked first and wins: mode "Plan" with approvalPolicy "never" gives "plan".
// Values of another type are ignored, so a malformed request falls back to "default", which keeps
// approvals on.
std::string permissionModeForTurn(const boost::json::object& params) {
  if (const auto* collab = params.if_contains("collaborationMode"); collab && collab->is_object()) {
    const auto* mode = collab->get_object().if_contains("mode");
    if (mode && mode->is_string() && strings::equalsIgnoringCase(std::string_view(mode->get_string()), "plan")) {
      return "plan";
    }
  }
  if (const auto* policy = params.if_contains("approvalPolicy"); policy && policy->is_string()) {
    if (strings::equalsIgnoringCase(std::string_view(policy->get_string()), "never")) return "bypassPermissions";
  }
  return "default";
}

// Keeps the first occurrence, with cwd in front: "/a" with {" /b ", "/a", ""} gives {"/a", "/b"}.
// Entries are compared as text, so "/a" and "/a/" both stay.
std::vector<std::string> mergeWorkspaceRoots(std::string_view cwd, const std::vector<std::string>& roots) {
  std::vector<std::string> out;
  const auto add = [&](std::string_view entry) {
    const std::string text(strings::trim(entry));
    if (!text.empty() && std::find(out.begin(), out.end(), text) == out.end()) out.push_back(text);
  };
  add(cwd);
  for (const auto& r : roots) add(r);
  return out;
}

// Each flag and each value is an element of its own, so values need no quoting. threadId must
// already have passed isUsableThreadId, as it is placed here unchecked.
std::vector<std::string> commandArgs(const TurnCommand& turn) {
  std::vector<std::string> args = {"-p", "--output-format", "stream-json", "--input-format",
                                   "stream-json", "--verbose", "--include-partial-messages"};
  if (!turn.model.empty() && turn.model != "default") {
    args.insert(args.end(), {"--model", turn.model});
  }
  // Only an exact match adds the flag; an empty or unknown effort is left out without an error.
  for (const auto* effort : {"low", "medium", "high", "xhigh", "max"}) {
    if (turn.effort == effort) args.insert(args.end(), {"--effort", turn.effort});
  }
  for (const auto& dir : mergeWorkspaceRoots(turn.cwd, turn.roots)) {
    args.insert(args.end(), {"--add-dir", dir});
  }
  // --session-id creates a session under the given id, while --resume continues an existing one,
  // so `started` has to tell which of the two applies.
  args.insert(args.end(), {turn.started ? "--resume" : "--session-id", turn.threadId});
  args.insert(args.end(), {"--permission-mode", turn.mode});
  // In bypassPermissions mode nothing is to be asked, so the approval hook is not installed.
  if (turn.mode != "bypassPermissions" && !turn.hookCommand.empty()) {
    args.insert(args.end(), {"--settings", approvalSettingsJson(turn.hookCommand)});
  }
  return args;
}

std::map<std::string, std::optional<std::string>> commandEnvironment(const TurnCommand& turn) {
  std::map<std::string, std::optional<std::string>> env;
  // Without a socket path the map stays empty.
  if (!turn.approvalSocketPath.empty()) env[std::string(kApprovalSocketVariable)] = turn.approvalSocketPath;
  return env;
}

// Gives {"hooks":{"PreToolUse":[{"hooks":[{"command":...,"type":"command"}]}]}}. The entry has no
// matcher, so the hook applies to every tool.
std::string approvalSettingsJson(std::string_view hookCommand) {
  protocol::JsonWriter w;
  w.beginObject();
  w.key("hooks");
  w.beginObject();
  w.key("PreToolUse");
  w.beginArray();
  w.beginObject();
  w.key("hooks");
  w.beginArray();
  w.beginObject();
  w.key("command");
  w.string(hookCommand);
  w.key("type");
  w.string("command");
  w.endObject();
  w.endArray();
  w.endObject();
  w.endArray();
  w.endObject();
  w.endObject();
  return w.take();
}

namespace {

// {"message":{"content":[<block>],"role":"user"},"type":"user"}: how everything written to
// Claude Code's input is shaped, with the keys in order.
std::string userRecord(const std::function<void(protocol::JsonWriter&)>& blockMembers) {
  protocol::JsonWriter w;
  w.beginObject();
  w.key("message");
  w.beginObject();
  w.key("content");
  w.beginArray();
  w.beginObject();
  // The block's object is already open and is closed here, so the callback writes only keys and
  // values.
  blockMembers(w);
  w.endObject();
  w.endArray();
  w.key("role");
  w.string("user");
  w.endObject();
  w.key("type");
  w.string("user");
  w.endObject();
  return w.take();
}

}  // namespace

// Joins the usable items with a blank line: a text "Hi" and a localImage "/t/a.png" give "Hi", an
// empty line and "[image attached: /t/a.png]". Other items are skipped. A null or non-array input
// still gives a valid record, with an empty text.
std::string buildUserMessageLine(const boost::json::value* input) {
  std::string joined;
  const auto contribute = [&](std::string_view part) {
    if (!joined.empty()) joined += "\n\n";
    joined += part;
  };
  if (input != nullptr && input->is_array()) {
    for (const auto& item : input->get_array()) {
      const auto* o = item.if_object();
      if (o == nullptr) continue;
      const auto* type = o->if_contains("type");
      if (type == nullptr || !type->is_string()) continue;
      const auto textOf = [&](std::string_view key) -> std::string_view {
        const auto* v = o->if_contains(key);
        return v && v->is_string() ? std::string_view(v->get_string()) : std::string_view();
      };
      if (type->get_string() == "text" && !textOf("text").empty()) {
        contribute(textOf("text"));
      } else if (type->get_string() == "localImage" && !textOf("path").empty()) {
        // Only the path is passed on, not the image's content.
        contribute("[image attached: " + std::string(textOf("path")) + "]");
      }
    }
  }
  return userRecord([&](protocol::JsonWriter& w) {
    w.key("text");
    w.string(joined);
    w.key("type");
    w.string("text");
  });
}

// toolUseId must be the id of the tool call being answered, since that is how Claude matches the
// result to it.
std::string toolResultLine(std::string_view toolUseId, std::string_view content, bool isError) {
  return userRecord([&](protocol::JsonWriter& w) {
    w.key("content");
    w.string(content);
    w.key("is_error");
    w.boolean(isError);
    w.key("tool_use_id");
    w.string(toolUseId);
    w.key("type");
    w.string("tool_result");
  });
}

platform::ProcessOptions defaultClaudeCommand(const std::string& workingFolder,
                                              std::vector<std::string> args,
                                              std::map<std::string, std::optional<std::string>> environment) {
  platform::ProcessOptions o;
  o.argv.reserve(args.size() + 1);
  // The program's name comes first, so `args` must not contain it.
  o.argv.push_back("claude");
  for (auto& a : args) o.argv.push_back(std::move(a));
  o.workingFolder = workingFolder;
  o.environment = std::move(environment);
  return o;
}

std::unique_ptr<platform::Child> launchTurn(const CommandFactory& command,
                                            const TurnCommand& turn) {
  platform::ProcessOptions options = command(turn.cwd, commandArgs(turn), commandEnvironment(turn));
  // Set after the factory has run, so a replaced command cannot change them: the bridge needs both
  // pipes, while the process's error output goes where the agent's own goes.
  options.pipeStdin = true;
  options.pipeStdout = true;
  options.pipeStderr = false;
  options.inheritStderr = true;
  return platform::Child::spawn(options);
}

}  // namespace wendloft::claude
