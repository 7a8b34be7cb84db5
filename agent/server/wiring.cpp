/*
 * Binds operation names to handlers on the server's dispatcher and creates the subsystems behind
 * them. Requests flow from the dispatcher through the handlers into a subsystem; events flow back
 * through callbacks into the server's broadcasts. wireSubsystems() sets the order: a subsystem is
 * created before the operations that use it are registered, because the handlers capture
 * references to it. The owners are returned together and must outlive the last call of a handler.
 */
#include "server/wiring.h"

#include "codex/ipc_frame.h"
#include "codex/rollout_files.h"
#include "common/log.h"
#include "common/path.h"
#include "intel/fallback.h"
#include "lsp/languages.h"
#include "lsp/manager.h"
#include "platform/system.h"
#include "protocol/core_records.h"
#include "server/agent_context.h"
#include "server/agent_operations.h"
#include "server/pairing_operations.h"
#include "server/watch_subscriptions.h"
#include "services/preflight.h"
#include "workspace/files.h"
#include "workspace/git/request.h"
#include "workspace/project_browser.h"
#include "workspace/project_locations.h"
#include "workspace/search/search.h"
#include "workspace/watch/tree.h"

namespace wendloft::server {
namespace {

// Registers the two requests that concern the agent itself and no workspace. The hostInfo handler
// asks for devices, relay state and language servers at each call, not once at registration.
void registerCoreOperations(Server& server) {
  server.dispatcher().addWithoutPayload("ping", [] {
    protocol::PingResponse r;
    // The double division keeps the fraction: 1500 ms is sent as 1.5 seconds.
    r.serverTime = static_cast<double>(platform::nowUnixMillis()) / 1000.0;
    return r;
  });
  server.dispatcher().addWithoutPayload("hostInfo", [&server] {
    protocol::HostInfoResponse r;
    r.hostId = server.manager().hostId();
    r.capabilities = server.capabilities();
    r.languageServers = lsp::status();
    // devices() may return null; the list then stays as the response record initialises it.
    if (auto* devices = server.devices()) r.trustedDevices = devices->list();
    // Read once, so that mode, session id and version all come from the same answer.
    const RelayInfo relay = server.relayInfo();
    r.relayMode = relay.mode;
    r.relaySessionId = relay.sessionId;
    r.relayVersion = relay.version;
    return r;
  });
}

// Only a broker that listens gives Claude turns their hook; without one they run unasked.
std::unique_ptr<claude::ApprovalBroker> startApprovalBroker(const Server& server) {
  auto broker = std::make_unique<claude::ApprovalBroker>(
      claude::defaultClaudeApprovalSocketPath(),
      [&server](std::string_view message) { server.broadcastAgentEvent(message, "claude"); });
  // A broker that fails to start does not stop the server: the failure is logged and null is
  // returned, and wireCodingAgents() then sets neither the approval channel nor the adapter for
  // approval replies.
  try {
    broker->start();
  } catch (const std::exception& e) {
    log::line(std::string("claude approvals unavailable: ") + e.what());
    return nullptr;
  }
  return broker;
}

// Creates the agent bridges and followers, points their events at the server's broadcasts, and
// then registers the agent operations with a routing over them. The subsystems belong to `s`,
// while the adapters around them belong to a shared holder that the routing carries along.
void wireCodingAgents(Server& server, Subsystems& s) {
  // Makes an event sink for one harness name. The inner lambda copies the name, because it is
  // called long after the argument is gone. The three Codex sources use an empty name and the
  // Claude bridge uses "claude".
  const auto broadcastAs = [&server](std::string harness) {
    return [&server, harness](std::string_view line) { server.broadcastAgentEvent(line, harness); };
  };
  s.codex = std::make_unique<codex::Bridge>();
  s.codex->setEventHandler(broadcastAs(""));
  s.claude = std::make_unique<claude::Bridge>();
  s.claude->setEventHandler(broadcastAs("claude"));
  // Codex threads that run outside the app-server above (the desktop app) are followed too.
  s.rolloutMirror =
      std::make_unique<codex::RolloutMirror>(codex::codexSessionsRoot(), broadcastAs(""));
  s.desktopFollower =
      std::make_unique<codex::DesktopFollower>(codex::defaultCodexIpcSocketPath(), broadcastAs(""));
  s.approvals = startApprovalBroker(server);
  // The socket path and the hook command are handed over together, and only when
  // startApprovalBroker() returned a broker.
  if (s.approvals) {
    s.claude->setApprovalChannel(s.approvals->socketPath(), claude::claudeApprovalHookCommand());
  }

  // The adapters live as long as the dispatcher's handlers, which hold the routing.
  auto holder = std::make_shared<std::vector<std::shared_ptr<void>>>();
  // Stores an adapter in the holder and returns its plain pointer, still with the adapter's own
  // type, for the routing. The pointer must be read before the move, which leaves `adapter` empty.
  // A shared_ptr<void> remembers how to destroy the object it was made from, so one vector can
  // hold adapters of unrelated types.
  const auto keep = [&](auto adapter) {
    auto* raw = adapter.get();
    holder->push_back(std::move(adapter));
    return raw;
  };
  AgentRouting routing;
  // The Codex bridge goes into the routing without an adapter, so its lifetime hangs on s.codex
  // and not on the holder.
  routing.codex = s.codex.get();
  routing.claude = keep(claudeHarness(*s.claude));
  routing.claudeReplies = keep(claudeQuestionReplies(*s.claude));
  if (s.approvals) routing.approvalBroker = keep(approvalReplies(*s.approvals));
  routing.desktopFollower = keep(desktopFollowerReplies(*s.desktopFollower));
  // The rollout mirror and the desktop follower are both observers; the follower has a second
  // adapter above, for replies.
  routing.observers = {keep(rolloutMirrorObserver(*s.rolloutMirror)),
                       keep(desktopFollowerObserver(*s.desktopFollower))};
  routing.keepAlive = holder;
  routing.pending = &server.pendingRequests();
  routing.announce = [&server](std::string_view message, const std::string& harness) {
    server.broadcastAgentEvent(message, harness);
  };
  // A function and not a finished list, so the manager is asked for the roots each time they are
  // needed and not only at startup.
  routing.approvedRoots = [&manager = server.manager()] { return approvedAgentRoots(manager); };
  // The routing is moved away here, so every field has to be set before this line.
  registerAgentOperations(server.dispatcher(), std::move(routing));
}

}  // namespace

// Both operations depend on the session that sent the request as well as on its payload. They are
// therefore registered with the context, and ctx.session is passed on with the access control.
void registerPairingOperations(Dispatcher& dispatcher, AccessControl& access) {
  dispatcher.addWithContext<protocol::PairDeviceRequest>(
      "pairDevice", [&access](const protocol::PairDeviceRequest& r, const RequestContext& ctx) {
        return pairDevice(access, r, ctx.session);
      });
  dispatcher.addWithContext<protocol::DeviceAuthRequest>(
      "deviceAuth", [&access](const protocol::DeviceAuthRequest& r, const RequestContext& ctx) {
        return deviceAuth(access, r, ctx.session);
      });
}

// Registers the workspace, file, search, Git, project folder and watch requests. Most handlers
// only pass the manager and the request on. The project operations are given no manager, so they
// do not depend on an open workspace. The two watch operations do their real work after the
// answer, through ctx.afterAnswer.
void registerWorkspaceOperations(Dispatcher& dispatcher, workspace::Manager& manager) {
  using namespace workspace;
  dispatcher.addWithoutPayload("listWorkspaces", [&manager] {
    return protocol::ListWorkspacesResponse{manager.workspaces()};
  });
  dispatcher.add<protocol::OpenWorkspaceRequest>(
      "openWorkspace", [&manager](const protocol::OpenWorkspaceRequest& r) {
        return protocol::OpenWorkspaceResponse{manager.openWorkspace(r.path)};
      });
  dispatcher.add<protocol::ReadTreeRequest>(
      "readTree", [&manager](const protocol::ReadTreeRequest& r) { return readTree(manager, r); });
  dispatcher.add<protocol::OpenFileRequest>(
      "openFile", [&manager](const protocol::OpenFileRequest& r) { return openFile(manager, r); });
  dispatcher.add<protocol::SaveFileRequest>(
      "saveFile", [&manager](const protocol::SaveFileRequest& r) { return saveFile(manager, r); });
  dispatcher.add<protocol::SearchRequest>(
      "search", [&manager](const protocol::SearchRequest& r) { return search(manager, r); });
  dispatcher.add<protocol::GitStatusRequest>(
      "gitStatus",
      [&manager](const protocol::GitStatusRequest& r) { return gitStatus(manager, r); });
  dispatcher.add<protocol::GitRequest>(
      "gitRequest", [&manager](const protocol::GitRequest& r) { return gitRequest(manager, r); });

  dispatcher.addWithoutPayload("projectQuickLocations", [] { return projectQuickLocations(); });
  dispatcher.add<protocol::ProjectValidatePathRequest>(
      "projectValidatePath",
      [](const protocol::ProjectValidatePathRequest& r) { return validateProjectPath(r.path); });
  // This function and the two below already take the request and return the response, so they are
  // registered without a lambda.
  dispatcher.add<protocol::ProjectListDirectoryRequest>("projectListDirectory",
                                                        projectListDirectory);
  dispatcher.add<protocol::ProjectSearchDirectoriesRequest>("projectSearchDirectories",
                                                            projectSearchDirectories);
  dispatcher.add<protocol::ProjectCreateDirectoryRequest>("projectCreateDirectory",
                                                          projectCreateDirectory);

  // A watch starts once its answer is out, so its first event never overtakes the answer.
  dispatcher.addWithContext<protocol::WatchSubscribeRequest>(
      "watchSubscribe",
      [&manager](const protocol::WatchSubscribeRequest& r, const RequestContext& ctx) {
        // Checked before the answer is made, because a failure in the later startWatch() is only
        // logged and does not reach the client.
        validateWatch(manager, r.workspaceId, r.path);
        *ctx.afterAnswer = [&manager, r](ProtocolSession& session) {
          // The callback works on its own copy of the request, since `r` in the handler is a
          // reference that need not live until the answer is out. The manager is captured by
          // reference and has to outlive the callback.
          startWatch(manager, session, r);
        };
        // Sent before the watch exists: it confirms that the request passed validateWatch(), not
        // that the watch is running.
        return protocol::WatchSubscribeResponse{true, r.path};
      });
  dispatcher.addWithContext<protocol::WatchUnsubscribeRequest>(
      "watchUnsubscribe",
      [](const protocol::WatchUnsubscribeRequest& r, const RequestContext& ctx) {
        *ctx.afterAnswer = [r](ProtocolSession& session) { stopWatch(session, r); };
        // The answer is the same when no such watch exists, because cancelWatch() ignores a key it
        // does not find.
        return protocol::WatchUnsubscribeResponse{true, r.path};
      });
}

// Registers the terminal requests. Only terminalOpen uses the workspaces, to find the folder to
// start in; input, resize, clear, close and snapshot name their terminal by terminalId alone. The
// handlers keep references to both managers after this function has returned.
void registerTerminalOperations(Dispatcher& dispatcher, terminal::Manager& terminals,
                                const workspace::Manager& workspaces) {
  auto& m = terminals;
  dispatcher.add<protocol::TerminalOpenRequest>(
      "terminalOpen", [&m, &workspaces](const protocol::TerminalOpenRequest& r) {
        // Resolving "." gives the root folder of the workspace, so a terminal starts there and the
        // request needs only the workspace id.
        const std::string cwd = workspaces.resolve(r.workspaceId, ".").root->path;
        return m.open(cwd, r.terminalId, r.cols, r.rows, r.shell);
      });
  dispatcher.add<protocol::TerminalInputRequest>(
      "terminalInput",
      [&m](const protocol::TerminalInputRequest& r) { return m.input(r.terminalId, r.data); });
  dispatcher.add<protocol::TerminalResizeRequest>("terminalResize",
                                                  [&m](const protocol::TerminalResizeRequest& r) {
                                                    return m.resize(r.terminalId, r.cols, r.rows);
                                                  });
  dispatcher.add<protocol::TerminalClearRequest>(
      "terminalClear",
      [&m](const protocol::TerminalClearRequest& r) { return m.clear(r.terminalId); });
  dispatcher.add<protocol::TerminalCloseRequest>(
      "terminalClose",
      [&m](const protocol::TerminalCloseRequest& r) { return m.close(r.terminalId); });
  dispatcher.add<protocol::TerminalSnapshotRequest>(
      "terminalSnapshot",
      [&m](const protocol::TerminalSnapshotRequest& r) { return m.snapshot(r.terminalId); });
  dispatcher.addWithoutPayload("terminalList", [&m] { return m.list(); });
}

// Registers the four upload steps, the diagnostics write and the permission check. The lambdas
// refer to the members of `services` and not to copies, so the object must stay at its address
// while the dispatcher can call them.
void registerServiceOperations(Dispatcher& dispatcher, services::Services& services) {
  auto& uploads = services.uploads;
  // The generic lambdas below take their request type from the template argument of add().
  dispatcher.add<protocol::AttachmentUploadStartRequest>(
      "attachment/upload/start",
      [&uploads](const auto& req) { return uploads.startAttachmentUpload(req); });
  dispatcher.add<protocol::AttachmentUploadChunkRequest>(
      "attachment/upload/chunk",
      [&uploads](const auto& req) { return uploads.writeAttachmentUploadChunk(req); });
  dispatcher.add<protocol::AttachmentUploadFinishRequest>(
      "attachment/upload/finish",
      [&uploads](const auto& req) { return uploads.finishAttachmentUpload(req); });
  dispatcher.add<protocol::AttachmentUploadCancelRequest>(
      "attachment/upload/cancel",
      [&uploads](const auto& req) { return uploads.cancelAttachmentUpload(req); });
  auto& diagnostics = services.diagnostics;
  dispatcher.add<protocol::ClientDiagnosticsRequest>(
      "clientDiagnostics",
      [&diagnostics](const auto& req) { return diagnostics.writeClientDiagnostics(req); });
  // Nothing is captured here: the check is a free function that gets only the paths of the
  // request.
  dispatcher.add<protocol::PermissionPreflightRequest>(
      "permission/preflight", [](const protocol::PermissionPreflightRequest& req) {
        return services::permissionPreflight(req.paths);
      });
}

// Registers the five language requests. Each handler first turns the workspace id and path into a
// DocumentPlace and then passes it on together with the whole request, so the manager never has to
// resolve a workspace itself.
void registerLanguageOperations(Dispatcher& dispatcher, lsp::Manager& servers,
                                const workspace::Manager& workspaces) {
  // The document's own path is checked too, so that no server is ever told about a file outside
  // the workspace. The file need not exist: the client sends the text it is editing.
  const auto place = [&workspaces](const std::string& workspaceId, const std::string& path) {
    std::string root = workspaces.resolve(workspaceId, ".").root->path;
    // With the root "/w" and the path "src/a.cc" the document is "/w/src/a.cc". The path is
    // cleaned before the join, since afterwards root and client text could no longer be told
    // apart.
    std::string document = path::join(root, workspace::cleanWorkspaceRelPath(path));
    return lsp::DocumentPlace{std::move(root), std::move(document)};
  };
  // `place` is a local, so every handler keeps a copy of it; the copies still refer to the
  // caller's `workspaces`.
  dispatcher.add<protocol::DiagnosticsRequest>(
      "diagnostics", [&servers, place](const protocol::DiagnosticsRequest& r) {
        return servers.diagnostics(place(r.workspaceId, r.path), r);
      });
  dispatcher.add<protocol::CompletionRequest>(
      "completions", [&servers, place](const protocol::CompletionRequest& r) {
        return servers.completions(place(r.workspaceId, r.path), r);
      });
  dispatcher.add<protocol::LSPPositionRequest>(
      "hover", [&servers, place](const protocol::LSPPositionRequest& r) {
        return servers.hover(place(r.workspaceId, r.path), r);
      });
  // Takes the same request type as hover; only the operation name tells the two apart.
  dispatcher.add<protocol::LSPPositionRequest>(
      "definition", [&servers, place](const protocol::LSPPositionRequest& r) {
        return servers.definition(place(r.workspaceId, r.path), r);
      });
  dispatcher.add<protocol::RenameRequest>("rename",
                                          [&servers, place](const protocol::RenameRequest& r) {
                                            return servers.rename(place(r.workspaceId, r.path), r);
                                          });
}

// Creates the subsystems, registers their operations and returns the owners. The handlers refer to
// the objects behind the unique_ptrs, whose addresses stay the same when `s` is returned or moved.
// The caller must keep the result for as long as the dispatcher may run a handler.
Subsystems wireSubsystems(Server& server) {
  Subsystems s;
  registerCoreOperations(server);
  registerPairingOperations(server.dispatcher(), server.access());
  registerWorkspaceOperations(server.dispatcher(), server.manager());
  // Has to exist before registerTerminalOperations() below, which dereferences the pointer. The
  // callback passes each snapshot on to the server's broadcast.
  s.terminals =
      std::make_unique<terminal::Manager>([&server](const protocol::TerminalSnapshot& snapshot) {
        server.broadcastTerminalEvent(snapshot);
      });
  registerTerminalOperations(server.dispatcher(), *s.terminals, server.manager());
  wireCodingAgents(server, s);
  s.services = std::make_unique<services::Services>(server.manager().hostId());
  registerServiceOperations(server.dispatcher(), *s.services);
  lsp::ManagerOptions languageOptions;
  // Both fallbacks must be set before the options are moved into the manager.
  languageOptions.fallbackDiagnostics = intel::diagnostics;
  languageOptions.fallbackCompletions = intel::completions;
  s.languageServers = std::make_unique<lsp::Manager>(std::move(languageOptions));
  registerLanguageOperations(server.dispatcher(), *s.languageServers, server.manager());
  return s;
}

}  // namespace wendloft::server
