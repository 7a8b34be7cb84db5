#include "server/agent_operations.h"

#include <memory>

#include "common/strings.h"
#include "protocol/errors.h"
#include "server/agent_context.h"
#include "server/server.h"

namespace wendloft::server {
namespace {

constexpr std::string_view kAccepted = R"({"ok":true})";

protocol::CodedError tooLarge(const std::string& method, std::size_t bytes, bool claude) {
  return protocol::CodedError(
      "codex_response_too_large",
      std::string(claude ? "Claude" : "Codex") +
          " response is too large for the iPad socket; retry with a smaller page or summary view.",
      true,
      {{"method", method}, {"bytes", bytes}, {"maxBytes", kMaxAgentAnswerBytes}});
}

protocol::CodexResponse answerWith(std::string text, bool canonical = false) {
  protocol::CodexResponse r;
  r.message = protocol::RawJson::fromText(std::move(text), canonical);
  return r;
}

protocol::CodexResponse serveRequest(const AgentRouting& r, const protocol::CodexRequest& req) {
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
    for (auto* o : r.observers) o->requestSent(req.method, params);
    if (strings::trim(req.method) == "codex/status") {
      return answerWith(protocol::encode(r.codex->status()), true);
    }
    result = r.codex->request(req.id, req.method, params, codex::Clock::now() + timeout);
    for (auto* o : r.observers) o->resultReceived(req.method, result);
  }
  if (result.size() > kMaxAgentAnswerBytes) throw tooLarge(req.method, result.size(), claude);
  return answerWith(std::move(result));
}

protocol::CodexResponse serveReply(const AgentRouting& r, const protocol::CodexReply& reply) {
  for (auto* receiver : {r.approvalBroker, r.claudeReplies, r.desktopFollower}) {
    if (receiver != nullptr && receiver->takeReply(reply)) return answerWith(std::string(kAccepted), true);
  }
  r.codex->respond(reply.id, reply.result, reply.error);
  return answerWith(std::string(kAccepted), true);
}

}  // namespace

void registerAgentOperations(Dispatcher& dispatcher, AgentRouting routing) {
  auto r = std::make_shared<const AgentRouting>(std::move(routing));
  dispatcher.add<protocol::CodexRequest>(
      "codexRequest", [r](const protocol::CodexRequest& req) { return serveRequest(*r, req); });
  dispatcher.add<protocol::CodexReply>(
      "codexReply", [r](const protocol::CodexReply& reply) { return serveReply(*r, reply); });
}

void registerAgentOperations(Server& server) {
  server.codexBridge().setEventHandler([&server](std::string_view line) {
    server.broadcastAgentEvent(protocol::RawJson::fromText(std::string(line)), "");
  });
  AgentRouting routing;
  routing.codex = &server.codexBridge();
  routing.approvedRoots = [&manager = server.manager()] { return approvedAgentRoots(manager); };
  registerAgentOperations(server.dispatcher(), std::move(routing));
}

}  // namespace wendloft::server
