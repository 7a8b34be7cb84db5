/*
 * Routes two client operations between Codex, Claude and the plugged-in receivers. A request has
 * its params sanitised, goes to one harness under a deadline, and comes back as raw text if it is
 * small enough. A reply claims its pending entry, is offered to the receivers in turn, and then
 * completes the entry or releases it on failure. Both handlers share one immutable routing object,
 * and the small adapter classes at the end fit the concrete bridges to its interfaces.
 */
#include "server/agent_operations.h"

#include <memory>

#include "common/strings.h"
#include "protocol/errors.h"
#include "server/agent_context.h"

namespace wendloft::server {
namespace {

constexpr std::string_view kAccepted = R"({"ok":true})";

protocol::CodedError tooLarge(const std::string& method, std::size_t bytes, bool claude) {
  return protocol::CodedError(
      "codex_response_too_large",
      std::string(claude ? "Claude" : "Codex") +
          " response is too large for the iPad socket; retry with a smaller page or summary view.",
      true, {{"method", method}, {"bytes", bytes}, {"maxBytes", kMaxAgentAnswerBytes}});
}

protocol::CodexResponse answerWith(std::string text, bool canonical = false) {
  protocol::CodexResponse r;
  r.message = protocol::RawJson::fromText(std::move(text), canonical);
  return r;
}

protocol::CodexResponse serveRequest(const AgentRouting& r, const protocol::CodexRequest& req) {
  // An unset callback yields an empty list, with which the sanitiser returns the params as they
  // came.
  const auto roots = r.approvedRoots ? r.approvedRoots() : std::vector<std::string>{};
  const protocol::RawJson params = sanitizeAgentContextParams(req.method, req.params, roots);
  const auto timeout = r.timeoutFor ? r.timeoutFor(req.method) : codexMethodTimeout(req.method);
  const bool claude = req.harness == "claude";
  std::string result;
  if (claude) {
    if (r.claude == nullptr) {
      throw protocol::CodedError("claude_unavailable",
                                 "Claude Code sessions are not available on this host.");
    }
    result = r.claude->request(req.id, req.method, params, codex::Clock::now() + timeout);
  } else {
    // Observers get the sanitised params, the same ones Codex receives, and get them before the
    // call. A request that throws, or the status query answered below, is therefore seen as sent
    // with no result following.
    for (auto* o : r.observers) o->requestSent(req.method, params);
    if (strings::trim(req.method) == "codex/status") {
      return answerWith(protocol::encode(r.codex->status()), true);
    }
    result = r.codex->request(req.id, req.method, params, codex::Clock::now() + timeout);
    for (auto* o : r.observers) o->resultReceived(req.method, result);
  }
  // The limit itself is allowed: 786432 bytes pass and 786433 are refused. Observers have already
  // seen the full result by then, so an answer too large for the client still reaches them.
  if (result.size() > kMaxAgentAnswerBytes) throw tooLarge(req.method, result.size(), claude);
  return answerWith(std::move(result));
}

// Which receiver took a reply decides who tells the other clients that the request is settled.
enum class Taker { kSilent, kAnnouncesItself };

// Stops at the first receiver that takes the reply, so one reply is never delivered twice. An
// exception from a receiver also ends the search and leaves through the caller, without trying the
// next one.
Taker deliverReply(const AgentRouting& r, const protocol::CodexReply& reply) {
  // The approval broker and the Claude bridge say nothing when a request is answered.
  for (auto* receiver : {r.approvalBroker, r.claudeReplies}) {
    if (receiver != nullptr && receiver->takeReply(reply)) return Taker::kSilent;
  }
  // The desktop follower withdraws its request as it answers it; Codex announces it after.
  if (r.desktopFollower != nullptr && r.desktopFollower->takeReply(reply)) {
    return Taker::kAnnouncesItself;
  }
  r.codex->respond(reply.id, reply.result, reply.error);
  return Taker::kAnnouncesItself;
}

// The claim comes before delivery so that two replies racing for one request cannot both be
// delivered. From then on this call must either complete the claim or release it.
protocol::CodexResponse serveReply(const AgentRouting& r, const protocol::CodexReply& reply) {
  const std::string id = reply.id.text();
  const auto claim = r.pending != nullptr ? r.pending->claim(id) : PendingRequests::Claim::kUnknown;
  if (claim == PendingRequests::Claim::kAnswered) {
    throw protocol::CodedError("not_found", "request " + displayId(id) + " was already answered");
  }
  // A request the table does not know, or a routing without a table, still gets its reply
  // delivered. There is no claim to settle on this path and no withdrawal is broadcast.
  if (claim == PendingRequests::Claim::kUnknown) {
    deliverReply(r, reply);
    return answerWith(std::string(kAccepted), true);
  }
  Taker taker;
  try {
    taker = deliverReply(r, reply);
  } catch (...) {
    // Gives the request back when delivery fails, so that the client can answer it again instead
    // of being told it was already answered.
    r.pending->release(id);
    throw;
  }
  const auto left = r.pending->complete(id);
  // Broadcasts only when completing the entry returned its details and the receiver was a silent
  // one; announcing for the others would tell clients twice.
  if (left && taker == Taker::kSilent && r.announce) {
    r.announce(resolvedNotice(id, left->threadId), left->harness);
  }
  return answerWith(std::string(kAccepted), true);
}

}  // namespace

void registerAgentOperations(Dispatcher& dispatcher, AgentRouting routing) {
  // Each handler holds a share of the routing, so its keepAlive member lasts until the last copy
  // of either handler is gone.
  auto r = std::make_shared<const AgentRouting>(std::move(routing));
  dispatcher.add<protocol::CodexRequest>(
      "codexRequest", [r](const protocol::CodexRequest& req) { return serveRequest(*r, req); });
  dispatcher.add<protocol::CodexReply>(
      "codexReply", [r](const protocol::CodexReply& reply) { return serveReply(*r, reply); });
}

namespace {

// Holds the bridge by reference, as the other adapters here hold their targets, so the bridge must
// outlive it.
class ClaudeHarness final : public AgentHarness {
 public:
  explicit ClaudeHarness(claude::Bridge& bridge) : bridge_(bridge) {}
  // Claude requests are served on this thread from local processes and files; none of them
  // waits on Claude Code itself, so there is no deadline to enforce.
  std::string request(std::string_view, std::string_view method, const protocol::RawJson& params,
                      codex::Clock::time_point) override {
    return bridge_.request(method, params);
  }

 private:
  claude::Bridge& bridge_;
};

class ClaudeQuestionReplies final : public ReplyReceiver {
 public:
  explicit ClaudeQuestionReplies(claude::Bridge& bridge) : bridge_(bridge) {}
  bool takeReply(const protocol::CodexReply& reply) override {
    // The bridge is given only the error's message; a reply without an error passes an empty
    // string.
    return bridge_.respondUserInput(reply.id, reply.result,
                                    reply.error ? reply.error->message : "");
  }

 private:
  claude::Bridge& bridge_;
};

class ApprovalReplies final : public ReplyReceiver {
 public:
  explicit ApprovalReplies(claude::ApprovalBroker& broker) : broker_(broker) {}
  bool takeReply(const protocol::CodexReply& reply) override {
    return broker_.resolve(reply.id, reply.result, reply.error);
  }

 private:
  claude::ApprovalBroker& broker_;
};

// Leaves resultReceived at the inherited empty version, so the mirror learns of requests but not
// of their results.
class RolloutMirrorObserver final : public CodexRequestObserver {
 public:
  explicit RolloutMirrorObserver(codex::RolloutMirror& mirror) : mirror_(mirror) {}
  void requestSent(std::string_view method, const protocol::RawJson& params) override {
    mirror_.observe(method, params);
  }

 private:
  codex::RolloutMirror& mirror_;
};

// Forwards both directions, unlike the mirror's observer, so the follower can see a result as well
// as the request before it.
class DesktopFollowerObserver final : public CodexRequestObserver {
 public:
  explicit DesktopFollowerObserver(codex::DesktopFollower& follower) : follower_(follower) {}
  void requestSent(std::string_view method, const protocol::RawJson& params) override {
    follower_.observe(method, params);
  }
  void resultReceived(std::string_view method, std::string_view result) override {
    follower_.observeResponse(method, result);
  }

 private:
  codex::DesktopFollower& follower_;
};

class DesktopFollowerReplies final : public ReplyReceiver {
 public:
  explicit DesktopFollowerReplies(codex::DesktopFollower& follower) : follower_(follower) {}
  bool takeReply(const protocol::CodexReply& reply) override {
    return follower_.respond(reply.id, reply.result, reply.error);
  }

 private:
  codex::DesktopFollower& follower_;
};

}  // namespace

std::shared_ptr<CodexRequestObserver> rolloutMirrorObserver(codex::RolloutMirror& mirror) {
  return std::make_shared<RolloutMirrorObserver>(mirror);
}

std::shared_ptr<CodexRequestObserver> desktopFollowerObserver(codex::DesktopFollower& follower) {
  return std::make_shared<DesktopFollowerObserver>(follower);
}

std::shared_ptr<ReplyReceiver> desktopFollowerReplies(codex::DesktopFollower& follower) {
  return std::make_shared<DesktopFollowerReplies>(follower);
}

std::shared_ptr<AgentHarness> claudeHarness(claude::Bridge& bridge) {
  return std::make_shared<ClaudeHarness>(bridge);
}

std::shared_ptr<ReplyReceiver> claudeQuestionReplies(claude::Bridge& bridge) {
  return std::make_shared<ClaudeQuestionReplies>(bridge);
}

std::shared_ptr<ReplyReceiver> approvalReplies(claude::ApprovalBroker& broker) {
  return std::make_shared<ApprovalReplies>(broker);
}

}  // namespace wendloft::server
