#include "claude/approval_hook.h"

#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <exception>
#include <string>

#include "claude/approval_frame.h"
#include "platform/system.h"
#include "platform/unix_socket.h"
#include "protocol/json_reader.h"
#include "protocol/json_writer.h"
#include "protocol/record.h"

namespace wendloft::claude {

namespace {

constexpr auto kConnectTimeout = std::chrono::seconds(5);
// More than any frame can carry; input beyond it is not read (and then does not decode).
constexpr std::size_t kMaxHookInput = 4 * kMaxApprovalFrame;

// What Claude Code writes to the hook's standard input.
struct HookInput {
  std::string sessionId;
  std::string toolName;
  protocol::RawJson toolInput;
  std::string cwd;
  static constexpr auto fields() {
    return std::tuple{protocol::field("session_id", &HookInput::sessionId),
                      protocol::field("tool_name", &HookInput::toolName),
                      protocol::field("tool_input", &HookInput::toolInput),
                      protocol::field("cwd", &HookInput::cwd)};
  }
};

// Reads until end of input or until the limit; `complete` is false when the limit was hit.
std::string readInput(int fd, bool& complete) {
  std::string data;
  char buf[65536];
  complete = true;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return data;
    data.append(buf, static_cast<std::size_t>(n));
    if (data.size() > kMaxHookInput) {
      complete = false;
      return data;
    }
  }
}

HookInput decodeInput(int fd) {
  bool complete = false;
  const std::string text = readInput(fd, complete);
  HookInput input;
  if (!complete) return input;
  try {
    if (!protocol::decode(protocol::parseJson(text), input)) input = {};
  } catch (const std::exception&) {
    input = {};
  }
  return input;
}

ApprovalResponseFrame askBroker(const std::string& socketPath, const HookInput& input) {
  const platform::UniqueFd fd = platform::connectUnix(socketPath, kConnectTimeout);
  writeApprovalFrame(fd.get(), protocol::encode(ApprovalRequestFrame{
                                   input.sessionId, input.toolName, input.toolInput, input.cwd}));
  // No time limit: the broker decides how long a question may wait.
  const std::string body = readApprovalFrame(fd.get());
  ApprovalResponseFrame response;
  if (!protocol::decode(protocol::parseJson(body), response)) {
    throw FrameError("invalid approval response");
  }
  return response;
}

std::string hookOutput(const ApprovalResponseFrame& outcome) {
  protocol::JsonWriter w;
  w.beginObject();
  w.key("hookSpecificOutput");
  w.beginObject();
  w.key("hookEventName");
  w.string("PreToolUse");
  w.key("permissionDecision");
  w.string(outcome.allow ? "allow" : "deny");
  w.key("permissionDecisionReason");
  w.string(outcome.reason);
  w.endObject();
  w.endObject();
  return w.take() + "\n";
}

}  // namespace

int runApprovalHook(int inFd, int outFd) {
  // Claude Code may stop listening; that must not turn into a death by signal.
  ::signal(SIGPIPE, SIG_IGN);
  ApprovalResponseFrame outcome{false, "approval channel unavailable"};
  try {
    const HookInput input = decodeInput(inFd);
    if (platform::envIsSet("VANTREL_APPROVAL_SOCKET")) {
      outcome = askBroker(platform::env("VANTREL_APPROVAL_SOCKET"), input);
    }
  } catch (const std::exception&) {
    outcome = {false, "approval channel unavailable"};
  }
  try {
    sendAll(outFd, hookOutput(outcome));
  } catch (const std::exception&) {
  }
  return 0;
}

}  // namespace wendloft::claude
