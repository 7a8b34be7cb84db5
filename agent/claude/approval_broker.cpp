/*
 * Settles tool permission questions that arrive over a Unix socket by asking the client and
 * blocking until a reply, the deadline, a closed connection or shutdown. One thread accepts; each
 * connection is served on its own thread, which reads one frame, runs decide() and writes one
 * frame back. decide() files a Pending under a fresh id before it sends the request; resolve(),
 * called from another thread, finds it by that id, fills in the decision and wakes the waiter. mu_
 * guards pending approvals and session allowances, connMu_ the connections and finished threads,
 * and no thread here holds both at once.
 */
#include "claude/approval_broker.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <exception>
#include <stdexcept>

#include "claude/approval_frame.h"
#include "common/log.h"
#include "common/path.h"
#include "common/strings.h"
#include "platform/executables.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/system.h"
#include "platform/unix_socket.h"
#include "protocol/json_reader.h"
#include "protocol/json_writer.h"
#include "protocol/record.h"

namespace wendloft::claude {

namespace {

using Clock = std::chrono::steady_clock;

// decide() builds ids such as claude-approval-1 from this prefix, and resolve() tells its own
// replies from others by it.
constexpr std::string_view kIdPrefix = "claude-approval-";

// The client's approval result.
struct ApprovalResult {
  std::string decision;
  protocol::RawJson permissions;
  static constexpr auto fields() {
    return std::tuple{protocol::field("decision", &ApprovalResult::decision),
                      protocol::field("permissions", &ApprovalResult::permissions)};
  }
};

// The parts of a tool's input that the client is shown.
struct ToolInputSummary {
  std::string command;
  std::string filePath;
  std::string notebookPath;
  std::string path;
  std::string description;
  static constexpr auto fields() {
    return std::tuple{protocol::field("command", &ToolInputSummary::command),
                      protocol::field("file_path", &ToolInputSummary::filePath),
                      protocol::field("notebook_path", &ToolInputSummary::notebookPath),
                      protocol::field("path", &ToolInputSummary::path),
                      protocol::field("description", &ToolInputSummary::description)};
  }
};

std::string_view approvalMethodFor(std::string_view toolName) {
  if (toolName == "Bash" || toolName == "KillShell" || toolName == "BashOutput") {
    return "item/commandExecution/requestApproval";
  }
  if (toolName == "Edit" || toolName == "Write" || toolName == "MultiEdit" ||
      toolName == "NotebookEdit") {
    return "item/fileChange/requestApproval";
  }
  if (toolName == "Read") return "item/fileRead/requestApproval";
  return "item/permissions/requestApproval";
}

// Absent, unparseable or wrongly shaped input gives an empty summary instead of an error, so the
// question still reaches the client with the tool's name and a default reason.
ToolInputSummary summarize(const protocol::RawJson& toolInput) {
  ToolInputSummary summary;
  if (toolInput.empty()) return summary;
  try {
    const boost::json::value v = toolInput.parsed();
    // Only an object describes a tool call; anything else, or a field of the wrong type, tells
    // the client nothing.
    if (!v.is_object() || !protocol::decode(v, summary)) summary = {};
  } catch (const std::exception&) {
    summary = {};
  }
  return summary;
}

// The approval id a reply names: a JSON string, else its raw text without surrounding quotes.
std::string replyIdText(const protocol::RawJson& id) {
  // An empty return means no usable id. A number such as 7 comes back as its text, and resolve()
  // refuses both for lack of the prefix.
  if (id.empty()) return {};
  std::string raw;
  try {
    const boost::json::value v = id.parsed();
    if (const auto* s = v.if_string()) return std::string(s->data(), s->size());
    raw = id.text();
  } catch (const std::exception&) {
    return {};
  }
  const auto first = raw.find_first_not_of('"');
  if (first == std::string::npos) return {};
  return raw.substr(first, raw.find_last_not_of('"') - first + 1);
}

std::string responseFrame(const ApprovalDecision& decision) {
  return protocol::encode(ApprovalResponseFrame{decision.allow, decision.reason});
}

ApprovalDecision cancelled() { return {false, "approval cancelled"}; }

}  // namespace

ApprovalDecision decodeApprovalDecision(const protocol::RawJson& result) {
  const ApprovalDecision declined{false, "declined"};
  ApprovalResult decoded;
  try {
    if (result.empty() || !protocol::decode(result.parsed(), decoded)) return declined;
  } catch (const std::exception&) {
    return declined;
  }
  // Case is folded first, so Accept and ACCEPT both count. The reason acceptForSession is more
  // than text for the hook: decide() looks for it to remember the tool.
  const std::string decision = strings::toLower(decoded.decision);
  if (decision == "accept") return {true, "approved"};
  if (decision == "acceptforsession") return {true, "acceptForSession"};
  if (decision == "deny" || decision == "reject" || decision == "decline") return declined;
  // Permissions count only when the decision is none of the words above, so an explicit refusal
  // wins over them. Null and an empty object still decline.
  if (const auto* p = decoded.permissions.tree()) {
    const bool emptyObject = p->is_object() && p->get_object().empty();
    if (!p->is_null() && !emptyObject) return {true, "approved"};
  }
  return declined;
}

std::string approvalRequestMessage(std::string_view approvalId, std::string_view sessionId,
                                   std::string_view toolName, const protocol::RawJson& toolInput,
                                   std::string_view cwd) {
  const ToolInputSummary input = summarize(toolInput);
  const std::string_view command = strings::trim(input.command);
  std::string_view path;
  // The first field that is not blank wins: if file_path is only spaces and notebook_path is
  // a.ipynb, a.ipynb is sent. With all three blank the path key is left out.
  for (const std::string* candidate : {&input.filePath, &input.notebookPath, &input.path}) {
    path = strings::trim(*candidate);
    if (!path.empty()) break;
  }
  const std::string_view description = strings::trim(input.description);
  const std::string reason = description.empty() ? "Claude wants to use " + std::string(toolName)
                                                 : std::string(description);
  try {
    protocol::JsonWriter w;
    w.beginObject();
    w.key("id");
    w.string(approvalId);
    w.key("method");
    w.string(approvalMethodFor(toolName));
    w.key("params");
    w.beginObject();  // keys in byte order
    if (!command.empty()) {
      w.key("command");
      w.string(command);
    }
    if (!cwd.empty()) {
      w.key("cwd");
      w.string(cwd);
    }
    if (!path.empty()) {
      w.key("path");
      w.string(path);
    }
    w.key("permissionSource");
    w.string("claudeHook");
    w.key("reason");
    w.string(reason);
    w.key("threadId");
    w.string(sessionId);
    w.key("toolName");
    w.string(toolName);
    w.endObject();
    w.endObject();
    return w.take();
  } catch (const std::exception&) {
    return "{}";
  }
}

std::string requestWithdrawnMessage(std::string_view requestId, std::string_view threadId) {
  protocol::JsonWriter w;
  w.beginObject();
  w.key("method");
  w.string("serverRequest/resolved");
  w.key("params");
  w.beginObject();
  w.key("requestId");
  w.string(requestId);
  w.key("threadId");
  w.string(threadId);
  w.endObject();
  w.endObject();
  return w.take();
}

// The process id in the name keeps two running agents of one user apart, which matters because
// start() removes whatever is at the path.
std::string defaultClaudeApprovalSocketPath() {
  const std::string name =
      "wendloft/approvals/wendloft-approval-" + std::to_string(::getpid()) + ".sock";
  std::string temporary = platform::env("TMPDIR");
  if (temporary.empty()) temporary = "/tmp";
  const std::string cache(strings::trim(platform::userCacheFolder()));
  if (cache.empty()) return path::join(temporary, name);
  std::string inCache = path::join(cache, name);
  // A Unix socket's path has a small fixed limit; a deep home folder must not leave Claude Code
  // without its approval prompts.
  if (inCache.size() >= platform::kMaxUnixSocketPath) return path::join(temporary, name);
  return inCache;
}

std::string approvalHookCommandFor(std::string_view executable, std::string_view startFolder) {
  if (executable.empty()) return {};
  std::string full(executable);
  if (!path::isAbsolute(full)) {
    if (full.starts_with("./")) full.erase(0, 2);
    full = path::join(startFolder, full);
  }
  std::string command = "'";
  // Within single quotes the shell takes everything but the quote itself literally, so each quote
  // closes the string, adds an escaped quote and opens it again: /opt/o'k becomes '/opt/o'\''k'.
  for (const char c : full) {
    if (c == '\'') {
      command += "'\\''";
    } else {
      command += c;
    }
  }
  return command + "' agent-approval-hook";
}

// The first call fixes the answer for the life of the process, so it has to come before anything
// changes the working folder.
std::string claudeApprovalHookCommand() {
  // Read once: the working folder at start-up is what a relative executable path refers to.
  static const std::string command =
      approvalHookCommandFor(platform::ownExecutablePath(), platform::currentFolder());
  return command;
}

// One approval waiting for the client. `decision` is the one-slot mailbox (guarded by the
// broker's mu_); a byte on `wake` tells the waiting connection thread to look at it.
struct ApprovalBroker::Pending {
  std::optional<ApprovalDecision> decision;
  platform::Pipe wake;
};

ApprovalBroker::ApprovalBroker(std::string socketPath, Send send, std::chrono::milliseconds wait)
    : socketPath_(std::move(socketPath)), send_(std::move(send)), wait_(wait) {}

ApprovalBroker::~ApprovalBroker() {
  // Set before the wake-ups below, so a woken waiter finds it true and gives up; one whose mailbox
  // already holds an answer still returns that answer.
  stopping_ = true;
  if (stop_) stop_->signal();
  if (acceptThread_.joinable()) acceptThread_.join();
  // Every connection was registered by the (now finished) accept thread. Shutting the sockets
  // down ends blocking reads and wakes approvals waiting on them as cancelled.
  std::vector<std::thread> threads;
  {
    // Sockets are shut down but not closed, so a descriptor number its thread still uses cannot be
    // reused. Threads are only collected here: each needs connMu_ to finish serveConnection(), and
    // joining under the lock would deadlock.
    MutexLock lock(connMu_);
    for (auto& [id, connection] : connections_) {
      ::shutdown(connection.fd.get(), SHUT_RDWR);
      threads.push_back(std::move(connection.thread));
    }
    for (auto& t : finished_) threads.push_back(std::move(t));
    finished_.clear();
  }
  // Waiters also see stopping_ when woken directly, whatever state their connection is in.
  std::vector<std::shared_ptr<Pending>> waiting;
  {
    MutexLock lock(mu_);
    for (const auto& [id, pending] : pending_) waiting.push_back(pending);
  }
  for (const auto& pending : waiting) sendAll(pending->wake.write.get(), "x");
  for (auto& t : threads) {
    if (t.joinable()) t.join();
  }
}

void ApprovalBroker::start() {
  if (listener_.valid()) throw std::logic_error("approval broker already started");
  const std::string folder = path::dirName(socketPath_);
  // The folder is closed to others before the socket exists, because the socket gets its own 0600
  // only after listenUnix() has created it.
  platform::makeFolders(folder, 0700);
  if (::chmod(folder.c_str(), 0700) != 0) platform::throwErrno(errno, "chmod", folder);
  ::unlink(socketPath_.c_str());  // a stale socket of an earlier run with our process id
  platform::UniqueFd listener = platform::listenUnix(socketPath_);
  if (::chmod(socketPath_.c_str(), 0600) != 0) platform::throwErrno(errno, "chmod", socketPath_);
  auto stop = std::make_unique<platform::StopPipe>();
  // Set only once everything above has succeeded, so a failure there leaves start() free to be
  // called again. Both members must be in place before the thread runs, as acceptLoop() polls them
  // at once.
  listener_ = std::move(listener);
  stop_ = std::move(stop);
  acceptThread_ = std::thread([this] { acceptLoop(); });
}

void ApprovalBroker::acceptLoop() {
  for (;;) {
    pollfd fds[2] = {{listener_.get(), POLLIN, 0}, {stop_->fd(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      log::line(std::string("approval broker: poll: ") + std::strerror(errno));
      return;
    }
    if (fds[1].revents != 0 || stopping_) return;
    if (fds[0].revents == 0) continue;
    platform::UniqueFd fd = platform::acceptUnix(listener_.get());
    if (!fd.valid()) {
      // These errors concern a single attempt, such as a peer that left between poll() and accept,
      // so the loop goes on. Any other ends accepting, while connections already running carry on.
      if (errno == EINTR || errno == EAGAIN || errno == EWOULDBLOCK || errno == ECONNABORTED) {
        continue;
      }
      log::line(std::string("approval broker: accept: ") + std::strerror(errno));
      return;
    }
    // Takes connMu_ itself, so it must come before the lock below. Finished threads wait to be
    // joined until the next accepted connection or the destructor.
    reapFinishedConnections();
    // Held until the thread is stored in its entry: a connection that ends at once waits for this
    // lock in serveConnection(), so it cannot find its entry without the thread.
    MutexLock lock(connMu_);
    const std::uint64_t id = nextConnection_++;
    const int raw = fd.get();
    Connection& connection = connections_[id];
    connection.fd = std::move(fd);
    try {
      connection.thread = std::thread([this, id, raw] { serveConnection(id, raw); });
    } catch (const std::exception& e) {
      log::line(std::string("approval broker: connection thread: ") + e.what());
      connections_.erase(id);
    }
  }
}

void ApprovalBroker::reapFinishedConnections() {
  std::vector<std::thread> done;
  {
    MutexLock lock(connMu_);
    done.swap(finished_);
  }
  for (auto& t : done) {
    if (t.joinable()) t.join();
  }
}

void ApprovalBroker::serveConnection(std::uint64_t connectionId, int fd) {
  // An exception leaving a thread's function would end the whole process; caught here, it costs
  // only this connection.
  try {
    handleConnection(fd);
  } catch (const std::exception& e) {
    log::line(std::string("approval broker: ") + e.what());
  } catch (...) {
    log::line("approval broker: unknown failure");
  }
  // The connection closes here, whatever happened; the thread is joined by whoever comes next.
  MutexLock lock(connMu_);
  const auto it = connections_.find(connectionId);
  if (it == connections_.end()) return;
  // A thread cannot join itself, and destroying a joinable std::thread ends the process, so the
  // handle is moved out before the entry is erased.
  finished_.push_back(std::move(it->second.thread));
  connections_.erase(it);
}

void ApprovalBroker::handleConnection(int fd) {
  // The folder (0700) and socket (0600) already keep other users out; the peer check also holds
  // where those modes are not honoured for sockets.
  if (!platform::peerIsSameUser(fd)) {
    log::line("approval broker: refused a connection from another user");
    return;
  }
  std::string body;
  // A broken frame gets no answer, only a closed connection; a whole frame whose body does not
  // decode is answered with a denial below.
  try {
    body = readApprovalFrame(fd);
  } catch (const FrameError& e) {
    log::line(std::string("approval broker: ") + e.what());
    return;
  }
  ApprovalRequestFrame request;
  bool valid = false;
  try {
    valid = protocol::decode(protocol::parseJson(body), request);
  } catch (const std::exception&) {
    valid = false;
  }
  const ApprovalDecision decision =
      valid ? decide(fd, request.sessionId, request.toolName, request.toolInput, request.cwd)
            : ApprovalDecision{false, "invalid approval request"};
  try {
    writeApprovalFrame(fd, responseFrame(decision));
  } catch (const FrameError&) {
    // The hook went away; nobody is left to tell.
  }
}

ApprovalDecision ApprovalBroker::decide(int fd, const std::string& sessionId,
                                        const std::string& toolName,
                                        const protocol::RawJson& toolInput,
                                        const std::string& cwd) {
  {
    // A remembered tool is answered without asking the client. The key is the session and the
    // exact tool name, so allowing Edit leaves Write still to be asked.
    MutexLock lock(mu_);
    const auto it = sessionAllow_.find(sessionId);
    if (it != sessionAllow_.end() && it->second.contains(toolName)) {
      return {true, "allowed for session"};
    }
  }
  const std::string id = std::string(kIdPrefix) + std::to_string(nextId_.fetch_add(1) + 1);
  auto pending = std::make_shared<Pending>();
  pending->wake = platform::makePipe();
  ::fcntl(pending->wake.write.get(), F_SETFL, O_NONBLOCK);
  {
    // Registered before the request goes out, so a reply that comes back at once finds its entry.
    MutexLock lock(mu_);
    pending_[id] = pending;
  }
  // Removes the entry on every way out, exceptions included; a reply arriving after that is
  // swallowed by resolve(). It holds a reference to id and so must be declared after it.
  struct Forget {
    ApprovalBroker* broker;
    const std::string& id;
    ~Forget() {
      MutexLock lock(broker->mu_);
      broker->pending_.erase(id);
    }
  } forget{this, id};

  if (send_) {
    try {
      send_(approvalRequestMessage(id, sessionId, toolName, toolInput, cwd));
    } catch (const std::exception& e) {
      log::line(std::string("approval broker: send: ") + e.what());
    }
  }
  const ApprovalDecision decision = waitForDecision(fd, *pending);
  // The mailbox is read again because a reply can land just after the wait gave up: the hook then
  // still gets the earlier outcome, but no withdrawal is sent.
  bool answered = false;
  {
    MutexLock lock(mu_);
    answered = pending->decision.has_value();
  }
  // Clients that still show the question are told it is gone; an answered one is announced by
  // whoever took the answer.
  if (!answered && send_) {
    try {
      send_(requestWithdrawnMessage(id, sessionId));
    } catch (const std::exception& e) {
      log::line(std::string("approval broker: send: ") + e.what());
    }
  }
  if (decision.allow && strings::equalsIgnoringCase(decision.reason, "acceptForSession")) {
    MutexLock lock(mu_);
    sessionAllow_[sessionId].insert(toolName);
  }
  return decision;
}

ApprovalDecision ApprovalBroker::waitForDecision(int fd, Pending& pending) {
  const auto deadline = Clock::now() + wait_;
  const auto mailbox = [&]() -> std::optional<ApprovalDecision> {
    MutexLock lock(mu_);
    return pending.decision;
  };
  for (;;) {
    if (auto decision = mailbox()) return *decision;
    if (stopping_) return cancelled();
    // Rounded up, so with 0.4 ms left it polls for 1 ms instead of timing out early. Working from
    // a fixed deadline, repeated wake-ups do not lengthen the wait.
    const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now());
    if (left.count() <= 0) return {false, "approval timed out"};
    const int timeout = static_cast<int>(std::min<std::int64_t>(left.count(), INT_MAX));
    // The hook never sends a second frame: the connection turning readable means it closed.
    pollfd fds[2] = {{fd, POLLIN, 0}, {pending.wake.read.get(), POLLIN, 0}};
    const int n = ::poll(fds, 2, timeout);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return cancelled();
    // Drained so the next poll does not return at once for the same byte; the checks at the top of
    // the loop then decide what the wake-up meant.
    if (fds[1].revents != 0) {
      char drain[16];
      (void)::read(pending.wake.read.get(), drain, sizeof drain);
      continue;
    }
    if (fds[0].revents != 0) {
      // A reply may have come in while the hook was leaving. Returning it lets decide() still
      // remember an acceptForSession.
      if (auto decision = mailbox()) return *decision;
      return cancelled();
    }
  }
}

bool ApprovalBroker::resolve(const protocol::RawJson& id, const protocol::RawJson& result,
                             const std::optional<protocol::CodexReplyError>& error) {
  const std::string text = replyIdText(id);
  if (text.size() <= kIdPrefix.size() || !text.starts_with(kIdPrefix)) return false;
  const ApprovalDecision decision =
      error ? ApprovalDecision{false, error->message} : decodeApprovalDecision(result);
  std::shared_ptr<Pending> pending;
  {
    MutexLock lock(mu_);
    const auto it = pending_.find(text);
    // Already decided, timed out or cancelled: the reply is swallowed.
    if (it == pending_.end() || it->second->decision) return true;
    // The copy keeps the pipe alive once the lock is released, when decide() may already be
    // dropping its own. The decision is stored before the wake-up, so the woken thread finds it.
    pending = it->second;
    pending->decision = decision;
  }
  sendAll(pending->wake.write.get(), "x");
  return true;
}

}  // namespace wendloft::claude
