// ApprovalBroker: the agent's end of Claude Code's pre-tool hook. It listens on a Unix-domain
// socket, turns each hook question into an approval request sent to the client (shaped like a
// Codex approval request), waits for the client's "codexReply" and answers the hook; a decision
// "acceptForSession" is remembered per Claude session. Threads: one accepting, one per
// connection (it also calls `send`); resolve() may be called from any thread and never blocks.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "platform/fd.h"
#include "platform/pipe_io.h"
#include "protocol/codex_records.h"
#include "protocol/raw_json.h"

namespace wendloft::claude {

struct ApprovalDecision {
  bool allow = false;
  std::string reason;
};

// The client's approval result ({"decision", "permissions"}) as a decision for the hook.
ApprovalDecision decodeApprovalDecision(const protocol::RawJson& result);

// The request the client sees for one hook question: {"id","method","params"} with sorted keys.
std::string approvalRequestMessage(std::string_view approvalId, std::string_view sessionId,
                                   std::string_view toolName, const protocol::RawJson& toolInput,
                                   std::string_view cwd);

// The withdrawal of a request that ended without a client's answer (an approval that timed out
// or whose hook went away, a question of a turn that ended):
// {"method":"serverRequest/resolved","params":{"requestId","threadId"}}.
std::string requestWithdrawnMessage(std::string_view requestId, std::string_view threadId);

// <user cache folder, else TMPDIR, else /tmp>/wendloft/approvals/wendloft-approval-<pid>.sock
std::string defaultClaudeApprovalSocketPath();
// The command line Claude Code runs as its pre-tool hook: the agent's own executable in single
// quotes followed by " agent-approval-hook"; empty when the executable cannot be found.
std::string claudeApprovalHookCommand();
// The same for a given executable path; a relative one is taken against `startFolder` (a
// leading "./" dropped first).
std::string approvalHookCommandFor(std::string_view executable, std::string_view startFolder);

class ApprovalBroker {
 public:
  // Hands one approval request, or its withdrawal, (JSON text) to the client broadcast.
  using Send = std::function<void(std::string_view message)>;

  ApprovalBroker(std::string socketPath, Send send,
                 std::chrono::milliseconds wait = std::chrono::seconds(900));
  // Closes the listener and every connection, ends waiting approvals and joins every thread.
  ~ApprovalBroker();
  ApprovalBroker(const ApprovalBroker&) = delete;
  ApprovalBroker& operator=(const ApprovalBroker&) = delete;

  // Creates the socket's folder (0700), replaces a stale socket, listens (socket 0600) and starts
  // accepting. Throws std::system_error (or std::logic_error when called twice).
  void start();
  const std::string& socketPath() const { return socketPath_; }

  // A client's "codexReply". True when `id` names one of this broker's approvals
  // ("claude-approval-<n>"), even when that approval already ended: a late reply is swallowed.
  bool resolve(const protocol::RawJson& id, const protocol::RawJson& result,
               const std::optional<protocol::CodexReplyError>& error);

 private:
  struct Pending;
  struct Connection {
    platform::UniqueFd fd;
    std::thread thread;
  };

  void acceptLoop();
  void serveConnection(std::uint64_t connectionId, int fd);
  void handleConnection(int fd);
  ApprovalDecision decide(int fd, const std::string& sessionId, const std::string& toolName,
                          const protocol::RawJson& toolInput, const std::string& cwd)
      WL_EXCLUDES(mu_);
  ApprovalDecision waitForDecision(int fd, Pending& pending) WL_EXCLUDES(mu_);
  void reapFinishedConnections() WL_EXCLUDES(connMu_);

  // Constant after construction.
  const std::string socketPath_;
  const Send send_;
  const std::chrono::milliseconds wait_;

  // Set by start(), read by the accept thread, closed by the destructor after joining it.
  platform::UniqueFd listener_;
  std::unique_ptr<platform::StopPipe> stop_;
  std::thread acceptThread_;
  std::atomic<bool> stopping_{false};
  std::atomic<std::uint64_t> nextId_{0};

  Mutex mu_;
  std::map<std::string, std::shared_ptr<Pending>> pending_ WL_GUARDED_BY(mu_);
  std::map<std::string, std::set<std::string>> sessionAllow_ WL_GUARDED_BY(mu_);

  Mutex connMu_;
  std::map<std::uint64_t, Connection> connections_ WL_GUARDED_BY(connMu_);
  std::vector<std::thread> finished_ WL_GUARDED_BY(connMu_);
  std::uint64_t nextConnection_ WL_GUARDED_BY(connMu_) = 0;
};

}  // namespace wendloft::claude
