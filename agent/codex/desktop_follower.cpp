/*
 * Mirrors the approvals and questions pending in the desktop app to a client, and carries the
 * client's answers back over a local socket. Opening a thread through observe marks it active and
 * starts a connection thread, which performs the initialize request and then reads frames. Thread
 * state comes from the answer passed to observeResponse or from broadcasts. Each new state is
 * projected to a list of pending actions and compared with the routes already announced; the
 * differences go out through send_. The path back starts in respond, which turns a route and a
 * result into an IPC request and blocks until the connection thread delivers its response. The
 * maps of states, routes and waiters are shared under mu_, which is released before send_ is
 * called or the socket is written.
 */
#include "codex/desktop_follower.h"

#include <poll.h>
#include <sys/socket.h>
#include <sys/time.h>

#include <cerrno>
#include <cstring>

#include "codex/ipc_frame.h"
#include "common/log.h"
#include "common/strings.h"
#include "platform/random.h"
#include "platform/unix_socket.h"
#include "protocol/json_reader.h"
#include "protocol/json_writer.h"

namespace wendloft::codex {

namespace json = boost::json;

// Held through shared_ptr by the connection thread and by each request being written. Closing the
// descriptor while a writer still used it could let its number be reused for another file, so
// ending a connection means a socket shutdown, and the close waits for the last holder.
struct DesktopFollower::Connection {
  explicit Connection(platform::UniqueFd f) : fd(std::move(f)) {}
  platform::UniqueFd fd;  // closed when the last user lets go; shut down to end its use
  Mutex writeMu;          // keeps frames whole
};

// One IPC request waiting for its response: the error it failed with, or none.
struct DesktopFollower::Waiter {
  Mutex mu;
  CondVar cv;
  bool done WL_GUARDED_BY(mu) = false;
  std::optional<std::string> error WL_GUARDED_BY(mu);

  // The first result wins and later ones are dropped. It is called after mu_ has been released, so
  // a woken requester can take mu_ at once.
  void deliver(std::optional<std::string> err) {
    {
      MutexLock lock(mu);
      if (done) return;
      done = true;
      error = std::move(err);
    }
    cv.notifyAll();
  }
  // Whether it was answered within `limit`; `err` receives the failure.
  bool wait(std::chrono::milliseconds limit, std::optional<std::string>& err) {
    MutexLock lock(mu);
    // The predicate covers both a spurious wake-up and an answer that arrived before the wait
    // began. On a timeout `err` is left untouched.
    if (!cv.waitFor(lock, limit, [&]() WL_REQUIRES(mu) { return done; })) return false;
    err = error;
    return true;
  }
  // The non-blocking counterpart of wait, for the read loop, which would stop reading the very
  // answer it needs if it blocked here.
  bool answered(std::optional<std::string>& err) {
    MutexLock lock(mu);
    err = error;
    return done;
  }
};

namespace {

constexpr std::string_view kNotConnected = "desktop IPC is not connected";
constexpr std::string_view kClosed = "desktop IPC connection closed";
constexpr std::string_view kInvalidReply = "invalid desktop Codex approval response";
constexpr std::size_t kReadPiece = 64 * 1024;

// These are the two calls whose parameters name a thread and whose answer can seed its state, so
// observe and observeResponse ignore the rest.
bool isThreadOpening(std::string_view method) {
  const auto m = strings::trim(method);
  return m == "thread/read" || m == "thread/resume";
}

// Joins the wall-clock time in nanoseconds and a random number, both in hex, so ids made in the
// same instant still differ. The id is the key in pendingIpc_ by which a response finds its
// waiter.
std::string makeRequestId() {
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(
                         std::chrono::system_clock::now().time_since_epoch())
                         .count();
  char head[32];
  std::snprintf(head, sizeof head, "%llx", static_cast<unsigned long long>(nanos));
  std::string random = platform::randomHex(8);
  // Lower-case hex of a 64-bit number is written without leading zeros.
  const auto firstDigit = random.find_first_not_of('0');
  // "00a3f" becomes "a3f"; a string of nothing but zeros has no first digit and becomes "0".
  random = firstDigit == std::string::npos ? "0" : random.substr(firstDigit);
  return "vantrel-" + std::string(head) + "-" + random;
}

// A notification without an `id`, since no reply is expected. The client gets the same message
// whether respond completed the request or a state change withdrew it.
std::string resolvedMessage(const std::string& key, const std::string& threadId) {
  return protocol::toJson(
      json::object{{"method", "serverRequest/resolved"},
                   {"params", json::object{{"requestId", key}, {"threadId", threadId}}}});
}

// Refusals that only mean the desktop app is not running are not worth a log line.
bool isAbsence(const std::string& reason) {
  return reason == "it does not exist" || reason.find("cannot be read") != std::string::npos;
}

const json::object* objectAt(const json::object& o, std::string_view key) {
  const auto* v = o.if_contains(key);
  return v == nullptr ? nullptr : v->if_object();
}

}  // namespace

DesktopFollower::DesktopFollower(std::string socketPath, NotificationSink send,
                                 DesktopFollowerOptions options)
    : socketPath_(std::move(socketPath)), send_(std::move(send)), options_(options) {}

// With stopping_ set, ensureConnected starts no further thread. The shutdown wakes the read loop
// from poll, and the join happens outside mu_ because the ending thread takes that mutex in
// closeConn. If the thread is still dialling there is no conn_ to shut down; it then sees
// stopping_ before publishing one and returns.
DesktopFollower::~DesktopFollower() {
  std::shared_ptr<Connection> conn;
  std::thread thread;
  {
    MutexLock lock(mu_);
    stopping_ = true;
    conn = conn_;
    thread = std::move(connectionThread_);
  }
  if (conn) ::shutdown(conn->fd.get(), SHUT_RDWR);
  if (thread.joinable()) thread.join();
}

// Called with the request, before its answer is known: the thread has to be in activeThreads_
// early, because broadcasts about threads outside that set are dropped.
void DesktopFollower::observe(std::string_view method, const protocol::RawJson& params) {
  if (!isThreadOpening(method)) return;
  const std::string threadId = threadIdOfParams(params);
  if (threadId.empty()) return;
  {
    MutexLock lock(mu_);
    activeThreads_.insert(threadId);
  }
  ensureConnected();
}

// Takes the answer to a thread opening as the new baseline, replacing whatever state was held. An
// answer that yields no state or no thread id changes nothing.
void DesktopFollower::observeResponse(std::string_view method, std::string_view line) {
  if (!isThreadOpening(method)) return;
  auto seeded = seedDesktopConversationStateFromThreadRead(line);
  if (!seeded.state || seeded.threadId.empty()) return;
  const std::string& threadId = seeded.threadId;
  Outbox out;
  {
    MutexLock lock(mu_);
    activeThreads_.insert(threadId);
    states_[threadId] = *seeded.state;
    const bool wasRecovering = recovering_.erase(threadId) != 0;
    // Changes that arrived while no baseline existed are replayed on top of this answer, in their
    // order of arrival. They are moved out here so that the replay can run without the lock.
    std::vector<json::object> queued;
    if (auto q = queuedChanges_.find(threadId); q != queuedChanges_.end()) {
      queued = std::move(q->second);
      queuedChanges_.erase(q);
    }
    if (wasRecovering || !queued.empty()) {
      // recoverThreadBaseline locks mu_ itself, so the lock has to be released first. It also does
      // the projection and the sending, hence the early return.
      lock.unlock();
      recoverThreadBaseline(threadId, seeded.state, queued);
      return;
    }
    syncProjectedActionsLocked(threadId, projectDesktopPendingActions(threadId, *seeded.state),
                               out);
  }
  flush(out);
}

// Returns false when the id is not a pending desktop action, which tells the caller that nothing
// was sent from here. Once a route is found, failures are thrown and the route stays pending, so
// the client can answer again. It must not be called on the connection thread, for instance from
// within send_: it waits for a response which that same thread has to read.
bool DesktopFollower::respond(const protocol::RawJson& id, const protocol::RawJson& result,
                              const std::optional<protocol::CodexReplyError>& error) {
  const std::string key = desktopRequestIDKeyFromJSON(id.empty() ? "" : id.text());
  if (key.empty()) return false;
  DesktopActionRoute route;
  {
    MutexLock lock(mu_);
    const auto found = pendingRoutes_.find(key);
    if (found == pendingRoutes_.end()) return false;
    // Copied because mu_ is released during the IPC round trip. The read loop needs mu_ to hand
    // over the response, so holding it would stall the call until it timed out.
    route = found->second;
  }
  // An error from the client has no counterpart among the desktop replies built here, so it ends
  // the call before anything is sent.
  if (error) throw DesktopFollowerError(error->message);
  auto reply = desktopReplyRequest(route, result);
  if (!reply) throw DesktopFollowerError(std::string(kInvalidReply));
  sendIpcRequest(reply->first, std::move(reply->second));
  bool removed = false;
  {
    MutexLock lock(mu_);
    const auto found = pendingRoutes_.find(key);
    // The route is compared as well as the key, since during the round trip the entry may have
    // been withdrawn and the same id announced again with different details.
    if (found != pendingRoutes_.end() && found->second == route) {
      pendingRoutes_.erase(found);
      // The desktop state can still list the request for a while after it was answered. This entry
      // keeps syncProjectedActionsLocked from announcing it a second time, and is dropped once the
      // state no longer lists it.
      answered_[key] = route.threadId;
      removed = true;
    }
  }
  // A state change may have withdrawn it meanwhile, and sent its resolution already.
  if (removed) send_(resolvedMessage(key, route.threadId));
  return true;
}

bool DesktopFollower::connectedForTest() const {
  MutexLock lock(mu_);
  return conn_ != nullptr;
}

std::size_t DesktopFollower::pendingRoutesForTest() const {
  MutexLock lock(mu_);
  return pendingRoutes_.size();
}

// Returns without waiting for the connection to come up. The test and the setting of connecting_
// share one lock, so concurrent triggers start one thread between them.
void DesktopFollower::ensureConnected() {
  std::thread previous;
  {
    MutexLock lock(mu_);
    if (stopping_ || conn_ || connecting_) return;
    connecting_ = true;
    // Assigning to a std::thread that is still joinable terminates the process, so the old handle
    // is moved out first. It is joined after mu_ is released, because the new thread needs that
    // mutex to publish its connection.
    previous = std::move(connectionThread_);
    connectionThread_ = std::thread([this] { runConnection(); });
  }
  // The previous connection's thread has ended its work (no connection, none being made).
  if (previous.joinable()) previous.join();
}

void DesktopFollower::logRefusal(const std::string& reason) {
  {
    MutexLock lock(mu_);
    // Each trigger may run into the same refusal, so a repeat of the last reason is not logged
    // again. A successful connection clears the memory, and a later refusal is then reported anew.
    if (reason == lastRefusal_) return;
    lastRefusal_ = reason;
  }
  if (!isAbsence(reason)) {
    log::line("desktop Codex IPC socket " + socketPath_ + " is not used: " + reason);
  }
}

// The body of the connection thread: check the socket path, dial, check the peer's user, publish
// the connection, then read until it ends. The checks come before the first byte is written.
// Nothing may escape as an exception, since that would terminate the process. A failed attempt
// ends in giveUp, which clears connecting_ so that the next trigger can try again.
void DesktopFollower::runConnection() {
  const auto giveUp = [this] {
    MutexLock lock(mu_);
    connecting_ = false;
  };
  try {
    if (auto refusal = ipcSocketRefusal(socketPath_)) {
      logRefusal(*refusal);
      return giveUp();
    }
    platform::UniqueFd fd;
    try {
      fd = platform::connectUnix(socketPath_, options_.dialTimeout);
    } catch (const std::exception&) {
      return giveUp();  // the desktop app is not running: silent, the next trigger tries again
    }
    if (!platform::peerIsSameUser(fd.get())) {
      logRefusal("the process listening on it runs as another user");
      return giveUp();
    }
    // A desktop app that stops reading must not hold a writer for ever.
    timeval limit{};
    // Splits milliseconds into whole seconds and the rest in microseconds: 1500 ms gives tv_sec 1
    // and tv_usec 500000.
    limit.tv_sec = static_cast<time_t>(options_.requestTimeout.count() / 1000);
    limit.tv_usec = static_cast<suseconds_t>((options_.requestTimeout.count() % 1000) * 1000);
    ::setsockopt(fd.get(), SOL_SOCKET, SO_SNDTIMEO, &limit, sizeof limit);

    auto conn = std::make_shared<Connection>(std::move(fd));
    const std::string initId = makeRequestId();
    auto init = std::make_shared<Waiter>();
    {
      MutexLock lock(mu_);
      // connecting_ falls and conn_ is set under one lock; otherwise ensureConnected could see
      // neither and start a second connection.
      connecting_ = false;
      if (stopping_) return;
      conn_ = conn;
      clientId_.clear();
      lastRefusal_.clear();
      // Registered before the request is written, so that even an immediate response finds its
      // waiter.
      pendingIpc_[initId] = init;
    }
    try {
      writeEnvelope(conn, {{"type", "request"},
                           {"requestId", initId},
                           {"sourceClientId", "initializing-client"},
                           {"version", 1},
                           {"method", "initialize"},
                           {"params", json::object{{"clientType", "vantrel-host"}}}});
      readLoop(conn, init);
    } catch (const std::exception& e) {
      log::line(std::string("desktop Codex IPC: ") + e.what());
    }
    // Reached after a normal end of the loop and after an exception alike, so requests still
    // waiting fail at once instead of running into their timeout.
    closeConn(conn);
  } catch (const std::exception& e) {
    log::line(std::string("desktop Codex IPC connection failed: ") + e.what());
    giveUp();
  }
}

// Runs until the peer closes, the socket is shut down, initialize fails or times out, or the
// frames are malformed. `init` is a copy of the pointer that is reset once initialize succeeds;
// from then on poll waits without a limit.
void DesktopFollower::readLoop(const std::shared_ptr<Connection>& conn,
                               std::shared_ptr<Waiter> init) {
  // No request worker waits for initialize: the read loop watches its answer and its deadline.
  const auto initDeadline = std::chrono::steady_clock::now() + options_.requestTimeout;
  IpcFrameAssembler frames;
  std::string buffer(kReadPiece, '\0');
  for (;;) {
    if (init) {
      std::optional<std::string> err;
      if (init->answered(err)) {
        if (err) {
          log::line("desktop Codex IPC initialize failed: " + *err);
          return;
        }
        init.reset();
      } else if (std::chrono::steady_clock::now() >= initDeadline) {
        log::line("desktop Codex IPC initialize timed out");
        return;
      }
    }
    int timeout = -1;
    if (init) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(
          initDeadline - std::chrono::steady_clock::now());
      // The cast drops fractions of a millisecond, so one is added: with 0.4 ms left poll waits 1
      // ms rather than spinning with a timeout of 0. The maximum keeps an expired deadline from
      // turning negative, which poll would read as "no limit".
      timeout = static_cast<int>(std::max<std::int64_t>(0, left.count() + 1));
    }
    pollfd p{conn->fd.get(), POLLIN, 0};
    const int ready = ::poll(&p, 1, timeout);
    if (ready < 0 && errno == EINTR) continue;
    if (ready < 0) return;
    // A timeout is not handled here; going round again reaches the deadline check at the top.
    if (ready == 0) continue;
    const ssize_t n = ::read(conn->fd.get(), buffer.data(), buffer.size());
    if (n < 0 && errno == EINTR) continue;
    // Zero means that the peer closed or that another thread shut the socket down, which is how
    // the destructor ends this loop.
    if (n <= 0) return;
    // One read may hold part of a frame or several frames, so the assembler lives across reads and
    // calls back per complete body. A body that is not a JSON object is skipped and the connection
    // goes on, while a framing error ends it.
    auto bad = frames.feed(
        std::string_view(buffer.data(), static_cast<std::size_t>(n)), [&](std::string&& body) {
          json::value decoded;
          try {
            decoded = protocol::parseJson(body);
          } catch (const std::exception&) {
            log::line("desktop Codex IPC: skipped a frame that is not JSON");
            return;
          }
          if (const auto* envelope = decoded.if_object()) {
            handleEnvelope(conn, *envelope);
          } else {
            log::line("desktop Codex IPC: skipped a frame that is not an object");
          }
        });
    if (bad) {
      log::line("desktop Codex IPC: " + *bad + "; closing the connection");
      return;
    }
  }
}

// Clears conn_ and takes the waiters under the same lock, so a request registered later for a new
// connection is not failed along with the old one. The waiters are told after mu_ is released.
void DesktopFollower::closeConn(const std::shared_ptr<Connection>& conn) {
  std::map<std::string, std::shared_ptr<Waiter>, std::less<>> taken;
  {
    MutexLock lock(mu_);
    if (conn_ == conn) {
      conn_.reset();
      clientId_.clear();
    }
    taken.swap(pendingIpc_);
  }
  ::shutdown(conn->fd.get(), SHUT_RDWR);
  for (auto& [id, waiter] : taken) waiter->deliver(std::string(kClosed));
}

// Runs on the connection thread. Responses wake a waiter, discovery requests are answered in
// place, state broadcasts update a thread, and other types are ignored. An exception from a write
// here leaves the read loop and closes the connection.
void DesktopFollower::handleEnvelope(const std::shared_ptr<Connection>& conn,
                                     const json::object& envelope) {
  const std::string type = firstNonBlank(&envelope, {"type"});
  if (type == "response") {
    const std::string requestId = firstNonBlank(&envelope, {"requestId"});
    if (requestId.empty()) return;
    std::shared_ptr<Waiter> waiter;
    {
      MutexLock lock(mu_);
      if (auto found = pendingIpc_.find(requestId); found != pendingIpc_.end()) {
        waiter = found->second;
        // Removing the waiter as it is found means that a second response with the same id is
        // ignored, as is one that arrives after the requester timed out.
        pendingIpc_.erase(found);
      }
      const auto* result = objectAt(envelope, "result");
      if (firstNonBlank(&envelope, {"method"}) == "initialize" && result != nullptr) {
        const std::string given = firstNonBlank(result, {"clientId"});
        // Stored before the initialize waiter is told. Until an id has been given, sendIpcRequest
        // names itself "vantrel-host".
        if (!given.empty()) clientId_ = given;
      }
    }
    if (!waiter) return;  // an answer nobody waits for (any more)
    if (firstNonBlank(&envelope, {"resultType"}) == "error") {
      std::string text = firstNonBlank(&envelope, {"error"});
      waiter->deliver(text.empty() ? "desktop IPC request failed" : text);
    } else {
      waiter->deliver(std::nullopt);
    }
  } else if (type == "client-discovery-request") {
    // The id is echoed as the JSON value it came as, text or number, and as null when absent, so
    // the asker can match the reply.
    const auto* id = envelope.if_contains("requestId");
    writeEnvelope(conn, {{"type", "client-discovery-response"},
                         {"requestId", id != nullptr ? *id : json::value(nullptr)},
                         {"response", json::object{{"canHandle", false}}}});
  } else if (type == "broadcast" &&
             firstNonBlank(&envelope, {"method"}) == "thread-stream-state-changed") {
    if (const auto* params = objectAt(envelope, "params")) handleThreadStreamStateChanged(*params);
  }
}

// Applies one change to an active thread, or queues it while the thread has no trustworthy
// baseline. If the change cannot be applied, the stored state stays as it was.
void DesktopFollower::handleThreadStreamStateChanged(const json::object& params) {
  const std::string threadId =
      firstNonBlank(&params, {"conversationId", "conversation_id", "threadId", "thread_id"});
  if (threadId.empty()) return;
  const json::object* change = objectAt(params, "change");
  std::optional<json::object> state;
  {
    MutexLock lock(mu_);
    if (activeThreads_.count(threadId) == 0) return;
    if (recovering_.count(threadId) != 0) {
      if (change == nullptr) return;
      auto& queue = queuedChanges_[threadId];
      queue.push_back(*change);
      // While recovering, patches just pile up. A snapshot is the change that can stand as a
      // baseline, so its arrival replays the queue, itself included, and ends the recovery.
      if (!isDesktopSnapshotChange(*change)) return;
      auto changes = std::move(queue);
      queuedChanges_.erase(threadId);
      lock.unlock();
      recoverThreadBaseline(threadId, std::nullopt, changes);
      return;
    }
    if (auto found = states_.find(threadId); found != states_.end()) state = found->second;
  }
  auto next = applyDesktopConversationStateChange(state, change);
  if (!next) return;
  auto actions = projectDesktopPendingActions(threadId, *next);
  Outbox out;
  {
    MutexLock lock(mu_);
    // A snapshot needs no earlier state and goes on to be stored. A patch without one is accepted
    // if it still yields actions; if it yields none, that could mean missing context rather than
    // nothing pending, so the thread enters recovery.
    if (!state && change != nullptr && isDesktopPatchChange(*change) && actions.empty()) {
      // Patches meant for a state this follower never saw cannot be trusted: wait for a
      // snapshot or a thread/read answer to rebuild from.
      queuedChanges_[threadId].push_back(*change);
      recovering_.insert(threadId);
      return;
    }
    states_[threadId] = std::move(*next);
    syncProjectedActionsLocked(threadId, actions, out);
  }
  flush(out);
}

// Replays the queued changes over the baseline, or over a state with an empty `requests` list when
// there is none, then stores the result and ends recovery. Takes mu_ itself, so the caller must
// have released it.
void DesktopFollower::recoverThreadBaseline(const std::string& threadId,
                                            const std::optional<json::object>& baseline,
                                            const std::vector<json::object>& changes) {
  std::optional<json::object> state =
      baseline ? *baseline : json::object{{"requests", json::array()}};
  for (const auto& change : changes) {
    // A change that cannot be applied is passed over and the last good state kept, so `state`
    // holds a value after the loop.
    if (auto next = applyDesktopConversationStateChange(state, &change)) state = std::move(next);
  }
  const auto actions = projectDesktopPendingActions(threadId, *state);
  Outbox out;
  {
    MutexLock lock(mu_);
    states_[threadId] = std::move(*state);
    recovering_.erase(threadId);
    queuedChanges_.erase(threadId);
    syncProjectedActionsLocked(threadId, actions, out);
  }
  flush(out);
}

// Makes the announced routes of one thread match `actions`; other threads' entries are left alone.
// With 7 and 8 pending and actions 8 and 9, it queues a resolution for 7, leaves 8 as it is and
// announces 9. Messages are collected in `out` because mu_ is held; the caller passes them to
// flush after releasing it.
void DesktopFollower::syncProjectedActionsLocked(const std::string& threadId,
                                                 const std::vector<DesktopAction>& actions,
                                                 Outbox& out) {
  std::set<std::string, std::less<>> keys;
  for (const auto& a : actions) keys.insert(a.route.requestId);
  for (auto it = pendingRoutes_.begin(); it != pendingRoutes_.end();) {
    if (it->second.threadId == threadId && keys.count(it->first) == 0) {
      out.push_back(resolvedMessage(it->first, threadId));
      it = pendingRoutes_.erase(it);
    } else {
      ++it;
    }
  }
  for (auto it = answered_.begin(); it != answered_.end();) {
    // An answered id is forgotten once the state stops listing it, so a later request that reuses
    // the id is announced again.
    if (it->second == threadId && keys.count(it->first) == 0) {
      it = answered_.erase(it);
    } else {
      ++it;
    }
  }
  for (const auto& a : actions) {
    if (pendingRoutes_.count(a.route.requestId) != 0) continue;
    if (auto done = answered_.find(a.route.requestId);
        done != answered_.end() && done->second == threadId) {
      continue;
    }
    // The key must have the form that desktopRequestIDKeyFromJSON produces, because respond looks
    // the route up by that.
    pendingRoutes_[a.route.requestId] = a.route;
    json::object params = a.params;
    params["approvalSource"] = "desktopIPCApproval";
    out.push_back(protocol::toJson(json::object{
        {"id", a.route.requestId}, {"method", a.route.method}, {"params", std::move(params)}}));
  }
}

// Call without mu_ held: send_ is the owner's code and may call back into this object.
void DesktopFollower::flush(const Outbox& out) {
  for (const auto& message : out) send_(message);
}

// Blocks for up to requestTimeout waiting for the response. With no connection up it starts one
// but does not wait for it, so this call fails with kNotConnected and a later one can succeed.
// Failures from the write, the timeout and the desktop's own error text all surface as
// DesktopFollowerError.
void DesktopFollower::sendIpcRequest(const std::string& method, json::object params) {
  ensureConnected();
  const std::string id = makeRequestId();
  auto waiter = std::make_shared<Waiter>();
  std::shared_ptr<Connection> conn;
  std::string source;
  {
    MutexLock lock(mu_);
    if (!conn_) throw DesktopFollowerError(std::string(kNotConnected));
    conn = conn_;
    // Entered before the write for the same reason as the initialize waiter. Both failure paths
    // below erase it, so abandoned requests do not collect in the map.
    pendingIpc_[id] = waiter;
    source = clientId_.empty() ? "vantrel-host" : clientId_;
  }
  try {
    writeEnvelope(conn, {{"type", "request"},
                         {"requestId", id},
                         {"sourceClientId", source},
                         {"version", 1},
                         {"method", method},
                         {"params", std::move(params)}});
  } catch (const std::exception& e) {
    MutexLock lock(mu_);
    pendingIpc_.erase(id);
    throw DesktopFollowerError(e.what());
  }
  std::optional<std::string> err;
  if (!waiter->wait(options_.requestTimeout, err)) {
    MutexLock lock(mu_);
    pendingIpc_.erase(id);
    throw DesktopFollowerError("desktop IPC request timed out: " + method);
  }
  if (err) throw DesktopFollowerError(*err);
}

void DesktopFollower::writeEnvelope(const std::shared_ptr<Connection>& conn,
                                    const json::object& envelope) {
  const std::string body = protocol::toJson(envelope);
  if (body.size() > kMaxIpcFrame) throw DesktopFollowerError("desktop IPC frame too large");
  const std::string frame = encodeIpcFrame(body);
  // Request threads and the connection thread write to the same socket. The lock spans the whole
  // frame, since interleaved bytes would break the framing for the reader. The size is checked
  // before this point, so an oversized body sends nothing.
  MutexLock lock(conn->writeMu);
  if (!platform::sendAll(conn->fd.get(), frame)) {
    throw DesktopFollowerError(std::string("desktop IPC write failed: ") + std::strerror(errno));
  }
}

// Translates a client's result into the IPC method and parameters for the route's kind of request,
// or returns nothing if the result does not fit. An empty or null result counts as an empty
// object: an approval then becomes "decline", while a question is rejected because it has no
// answers.
std::optional<std::pair<std::string, json::object>> desktopReplyRequest(
    const DesktopActionRoute& route, const protocol::RawJson& result) {
  json::object decoded;
  if (!result.empty()) {
    try {
      const auto value = result.parsed();
      if (const auto* o = value.if_object()) {
        decoded = *o;
      } else if (!value.is_null()) {
        return std::nullopt;
      }
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  const std::string& m = route.method;
  if (m == "item/tool/requestUserInput" || m == "item/tool/request_user_input" ||
      m == "tool/requestUserInput" || m == "tool/request_user_input") {
    json::object answers;
    // An `answers` object is passed on unchanged and takes precedence. Otherwise a plain `input`
    // of "yes" becomes {"answers": {"input": "yes"}}.
    if (const auto* a = objectAt(decoded, "answers")) {
      answers = *a;
    } else if (auto input = firstNonBlank(&decoded, {"input"}); !input.empty()) {
      answers["input"] = input;
    } else {
      return std::nullopt;
    }
    return std::pair{std::string("thread-follower-submit-user-input"),
                     json::object{{"conversationId", route.threadId},
                                  {"requestId", route.requestId},
                                  {"response", json::object{{"answers", std::move(answers)}}}}};
  }
  std::string ipcMethod;
  if (m == "item/commandExecution/requestApproval") {
    ipcMethod = "thread-follower-command-approval-decision";
  } else if (m == "item/fileChange/requestApproval" || m == "item/fileRead/requestApproval" ||
             m == "item/permissions/requestApproval") {
    // File changes, file reads and permission requests share one desktop method; command approvals
    // have their own.
    ipcMethod = "thread-follower-file-approval-decision";
  } else {
    return std::nullopt;
  }
  std::string decision = firstNonBlank(&decoded, {"decision"});
  if (decision.empty()) {
    const auto* permissions = objectAt(decoded, "permissions");
    // A result without a decision is judged by what it grants: a `permissions` object with at
    // least one entry means "accept", while an empty or absent one means "decline". An explicit
    // decision overrides this.
    decision = permissions != nullptr && !permissions->empty() ? "accept" : "decline";
  }
  // Other words are refused rather than forwarded, which respond reports to the client as
  // kInvalidReply.
  if (decision != "accept" && decision != "acceptForSession" && decision != "decline" &&
      decision != "cancel") {
    return std::nullopt;
  }
  return std::pair{ipcMethod, json::object{{"conversationId", route.threadId},
                                           {"requestId", route.requestId},
                                           {"decision", decision}}};
}

}  // namespace wendloft::codex
