// The coding-agent operations: "codexRequest" (parameters confined to the approved workspaces,
// the harness chosen, the per-method deadline, the answer-size limit) and "codexReply" (refused
// when its request was already answered, else offered to the reply receivers in turn, the Codex
// bridge last). Harnesses and receivers that are not
// built into this agent yet are optional interfaces plugged in through AgentRouting. Handlers
// run on the callers' worker threads, several at once; every plugged-in object must allow that.
#pragma once

#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "claude/approval_broker.h"
#include "claude/bridge.h"
#include "codex/bridge.h"
#include "codex/desktop_follower.h"
#include "codex/rollout_mirror.h"
#include "protocol/codex_records.h"
#include "server/dispatcher.h"
#include "server/pending_requests.h"

namespace wendloft::server {

// Largest coding-agent answer the client's socket is given.
inline constexpr std::size_t kMaxAgentAnswerBytes = 786432;

// A coding-agent harness besides Codex that serves requests (Claude Code).
class AgentHarness {
 public:
  virtual ~AgentHarness() = default;
  // The whole answer line; throws (its error is the client's answer).
  virtual std::string request(std::string_view id, std::string_view method,
                              const protocol::RawJson& params,
                              codex::Clock::time_point deadline) = 0;
};

// A receiver offered client replies before the Codex bridge (the approval broker, the Claude
// bridge's questions, the desktop follower).
class ReplyReceiver {
 public:
  virtual ~ReplyReceiver() = default;
  // False when the reply is not this receiver's; true when it took it. Throws for its error.
  virtual bool takeReply(const protocol::CodexReply& reply) = 0;
};

// Sees every request that goes to Codex and the results that come back (the rollout mirror,
// the desktop follower).
class CodexRequestObserver {
 public:
  virtual ~CodexRequestObserver() = default;
  virtual void requestSent(std::string_view /*method*/, const protocol::RawJson& /*params*/) {}
  virtual void resultReceived(std::string_view /*method*/, std::string_view /*result*/) {}
};

struct AgentRouting {
  codex::Bridge* codex = nullptr;  // required
  AgentHarness* claude = nullptr;
  // Offered a reply in this order, before the Codex bridge.
  ReplyReceiver* approvalBroker = nullptr;
  ReplyReceiver* claudeReplies = nullptr;
  ReplyReceiver* desktopFollower = nullptr;
  std::vector<CodexRequestObserver*> observers;
  std::function<std::vector<std::string>()> approvedRoots;
  std::function<std::chrono::milliseconds(std::string_view method)> timeoutFor;
  // The requests waiting for an answer: a reply claims its request first, so that a second one
  // is refused and exactly one reaches the coding agent. Optional.
  PendingRequests* pending = nullptr;
  // Broadcasts an agent event: the withdrawal of a request answered through a receiver that does
  // not announce it itself.
  std::function<void(std::string_view message, const std::string& harness)> announce;
  // Owns whatever the pointers above need kept alive for as long as the handlers exist.
  std::shared_ptr<const void> keepAlive;
};

void registerAgentOperations(Dispatcher& dispatcher, AgentRouting routing);

// The Claude Code bridge and the approval broker as the routing sees them.
std::shared_ptr<AgentHarness> claudeHarness(claude::Bridge& bridge);
std::shared_ptr<ReplyReceiver> claudeQuestionReplies(claude::Bridge& bridge);
std::shared_ptr<ReplyReceiver> approvalReplies(claude::ApprovalBroker& broker);
// The followers of Codex threads running elsewhere as the routing sees them.
std::shared_ptr<CodexRequestObserver> rolloutMirrorObserver(codex::RolloutMirror& mirror);
std::shared_ptr<CodexRequestObserver> desktopFollowerObserver(codex::DesktopFollower& follower);
std::shared_ptr<ReplyReceiver> desktopFollowerReplies(codex::DesktopFollower& follower);

}  // namespace wendloft::server
