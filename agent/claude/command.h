// How one Claude Code turn is started: the permission mode chosen from the client's params, the
// exact argument list, the hook settings that route tool approvals back to the agent, the
// user-message line written to its standard input, and the launch of the process itself.
// Pure functions apart from launchTurn; all are safe from any thread.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>
#include <boost/json/value.hpp>

#include "platform/child.h"
#include "platform/process.h"

namespace wendloft::claude {

// Names the environment variable through which the hook finds the approval socket.
inline constexpr std::string_view kApprovalSocketVariable = "VANTREL_APPROVAL_SOCKET";

// "plan", "bypassPermissions" or "default".
std::string permissionModeForTurn(const boost::json::object& params);

// The trimmed cwd first, then the trimmed roots, empty entries and repeats dropped.
std::vector<std::string> mergeWorkspaceRoots(std::string_view cwd, const std::vector<std::string>& roots);

struct TurnCommand {
  std::string threadId;
  std::string cwd;
  std::vector<std::string> roots;
  bool started = false;  // Claude Code already holds the session: resume it
  std::string model;
  std::string effort;
  std::string mode;
  std::string hookCommand;         // empty: no hook settings
  std::string approvalSocketPath;  // empty: no socket variable
};

// The arguments after `claude`, in the order Claude Code is given them.
std::vector<std::string> commandArgs(const TurnCommand& turn);
// The variables set on top of the agent's own environment.
std::map<std::string, std::optional<std::string>> commandEnvironment(const TurnCommand& turn);
// {"hooks":{"PreToolUse":[{"hooks":[{"command":<hook>,"type":"command"}]}]}}
std::string approvalSettingsJson(std::string_view hookCommand);

// The stream-json user turn built from the client's `input` items (text and attached images).
std::string buildUserMessageLine(const boost::json::value* input);
// The stream-json answer to one tool use.
std::string toolResultLine(std::string_view toolUseId, std::string_view content, bool isError);

// How a turn's process is built; replaceable so tests can run stand-ins.
using CommandFactory = std::function<platform::ProcessOptions(
    const std::string& workingFolder, std::vector<std::string> args,
    std::map<std::string, std::optional<std::string>> environment)>;
// `claude` looked up on PATH, in `workingFolder` when it is not empty.
platform::ProcessOptions defaultClaudeCommand(const std::string& workingFolder,
                                              std::vector<std::string> args,
                                              std::map<std::string, std::optional<std::string>> environment);

// Starts the turn's `claude` through `command`, its input and output piped and its standard
// error shared with the agent's (Claude Code writes its own diagnostics there). The reader is
// left to the caller. Throws std::system_error when the program cannot be started.
std::unique_ptr<platform::Child> launchTurn(const CommandFactory& command,
                                            const TurnCommand& turn);

}  // namespace wendloft::claude
