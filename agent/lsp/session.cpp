#include "lsp/session.h"

#include <cerrno>
#include <cstring>
#include <stdexcept>
#include <system_error>

#include "common/log.h"
#include "lsp/convert.h"
#include "lsp/messages.h"
#include "lsp/uri.h"

namespace wendloft::lsp {
namespace {

std::string gone(const std::string& reason) {
  return reason.empty() ? "language server exited" : reason;
}

}  // namespace

std::shared_ptr<Session> Session::start(const Config& config, const std::string& program,
                                        const std::string& root) {
  std::shared_ptr<Session> session(new Session(config, root));
  platform::ProcessOptions options;
  options.argv.push_back(program);
  options.argv.insert(options.argv.end(), config.args.begin(), config.args.end());
  options.workingFolder = root;
  options.pipeStdin = true;
  options.pipeStdout = true;
  // Nobody reads what a server says on its error stream, and an unread pipe would block it.
  options.pipeStderr = false;
  session->child_ = platform::Child::spawn(options);
  session->pid_ = session->child_->pid();

  // The handlers reach the session through a plain pointer: the session owns the child and
  // joins its reader before anything else of it goes, and a handler holding the session alive
  // could make the reader thread the one that destroys it.
  Session* self = session.get();
  platform::ChildWatch watch;
  watch.name = config.command;
  watch.out = {.onData = [self](std::string_view bytes) { self->onOutput(bytes); }, .lines = false};
  // Whatever the server started (tsserver, workers) goes with it.
  watch.endGroupWithLeader = true;
  watch.onEnd = [self](const platform::ChildEnd& end) {
    std::string reason = "language server exited";
    if (const std::string how = end.status.text(); !how.empty()) reason += " (" + how + ")";
    self->ended(std::move(reason));
  };
  session->child_->startReader(std::move(watch));
  return session;
}

Session::Session(Config config, std::string root)
    : config_(std::move(config)), root_(std::move(root)) {}

Session::~Session() {
  // First, so that no handler runs on a half-destroyed session.
  child_.reset();
}

std::string Session::endReason() const {
  MutexLock lock(mu_);
  return endReason_;
}

void Session::stop() {
  ended("language server stopped");
  if (child_) child_->stop();
}

void Session::initialize(Clock::time_point deadline) {
  const std::string rootUri = fileURI(root_);
  request(
      "initialize", [&](std::int64_t id) { return initializeRequest(id, rootUri); }, deadline);
  send(initializedNotification(), deadline, "initialized");
}

void Session::send(std::string_view body, Clock::time_point deadline, std::string_view what) {
  std::string framed = frameHeader(body.size());
  framed.append(body);
  platform::Child::WriteResult result;
  try {
    result = child_->write(framed, deadline);
  } catch (const std::system_error& e) {
    // Its input is closed: the server has gone, even if its end is not reported yet.
    ended("language server exited (write: " + std::string(e.what()) + ")");
    MutexLock lock(mu_);
    throw ServerGone(endReason_);
  }
  switch (result) {
    case platform::Child::WriteResult::kWritten:
      return;
    case platform::Child::WriteResult::kTimedOut:
      throw std::runtime_error("LSP request timed out: " + std::string(what));
    case platform::Child::WriteResult::kCutShort:
      ended("language server stopped reading its input");
      throw std::runtime_error("language server stopped reading its input");
    case platform::Child::WriteResult::kInputClosed:
      break;
  }
  MutexLock lock(mu_);
  throw ServerGone(gone(endReason_));
}

boost::json::value Session::request(std::string_view method,
                                    const std::function<std::string(std::int64_t id)>& body,
                                    Clock::time_point deadline) {
  const std::int64_t id = ++nextId_;
  auto slot = std::make_shared<Pending>();
  {
    MutexLock lock(mu_);
    if (!alive_.load()) throw ServerGone(gone(endReason_));
    pending_[id] = slot;
  }
  // Whatever happens, the id leaves the table: a late answer then finds nothing and is dropped.
  struct Forget {
    Session* s;
    std::int64_t id;
    ~Forget() {
      MutexLock lock(s->mu_);
      s->pending_.erase(id);
    }
  } forget{this, id};

  send(body(id), deadline, method);
  MutexLock lock(mu_);
  const bool answered = changed_.waitUntil(lock, deadline, [&]() WL_REQUIRES(mu_) {
    return slot->result.has_value() || slot->error.has_value() || !alive_.load();
  });
  if (slot->error) throw std::runtime_error(*slot->error);
  if (slot->result) return std::move(*slot->result);
  if (!answered) throw std::runtime_error("LSP request timed out: " + std::string(method));
  throw std::runtime_error(gone(endReason_));
}

DocumentTicket Session::syncDocument(const std::string& path, std::string_view text,
                                     Clock::time_point deadline, bool wantDiagnostics) {
  const std::size_t hash = std::hash<std::string_view>{}(text);
  MutexLock docs(docsMu_);
  auto it = documents_.find(path);
  if (it != documents_.end()) {
    OpenDocument& doc = it->second;
    doc.lastUse = ++useCounter_;
    if (doc.textHash == hash && doc.textSize == text.size()) {
      DocumentTicket same{path, doc.version, doc.sentAt};
      MutexLock lock(mu_);
      if (!wantDiagnostics || publishedFor(same) || Clock::now() - doc.sentTime < kRecheckAfter)
        return same;
    }
    // The version goes up even when the write fails: the server may have read part of it, and
    // a version is never reused for another text.
    const std::int64_t version = ++doc.version;
    doc.textHash = 0;
    doc.textSize = static_cast<std::size_t>(-1);
    {
      MutexLock lock(mu_);
      doc.sentAt = publications_;
    }
    doc.sentTime = Clock::now();
    send(didChangeNotification(doc.uri, version, text), deadline, "textDocument/didChange");
    doc.textHash = hash;
    doc.textSize = text.size();
    return {path, version, doc.sentAt};
  }

  if (documents_.size() >= kMaxOpenDocuments) closeLeastRecentDocument();
  OpenDocument doc;
  doc.uri = fileURI(path);
  doc.version = 1;
  doc.lastUse = ++useCounter_;
  {
    MutexLock lock(mu_);
    doc.sentAt = publications_;
    // Whatever was published under this path belongs to an earlier opening.
    published_.erase(path);
  }
  doc.sentTime = Clock::now();
  send(didOpenNotification(doc.uri, config_.languageId, doc.version, text), deadline,
       "textDocument/didOpen");
  doc.textHash = hash;
  doc.textSize = text.size();
  const DocumentTicket ticket{path, doc.version, doc.sentAt};
  documents_.emplace(path, std::move(doc));
  return ticket;
}

void Session::closeLeastRecentDocument() {
  auto oldest = documents_.begin();
  for (auto it = documents_.begin(); it != documents_.end(); ++it) {
    if (it->second.lastUse < oldest->second.lastUse) oldest = it;
  }
  const std::string uri = oldest->second.uri;
  {
    MutexLock lock(mu_);
    published_.erase(oldest->first);
  }
  documents_.erase(oldest);
  try {
    send(didCloseNotification(uri), Clock::now() + kServerRequestAnswerLimit,
         "textDocument/didClose");
  } catch (const std::exception&) {
    // The next write names the failure to its caller.
  }
}

std::optional<std::vector<protocol::Diagnostic>> Session::waitDiagnostics(
    const DocumentTicket& ticket, Clock::time_point deadline) {
  MutexLock lock(mu_);
  changed_.waitUntil(lock, deadline,
                     [&]() WL_REQUIRES(mu_) { return publishedFor(ticket) || !alive_.load(); });
  if (!publishedFor(ticket)) return std::nullopt;
  for (;;) {
    const Published& latest = published_.find(ticket.path)->second;
    if (latest.version) break;
    const std::uint64_t seen = latest.seq;
    const auto settled = std::min(deadline, Clock::now() + kUnnumberedSettle);
    const bool newer = changed_.waitUntil(lock, settled, [&]() WL_REQUIRES(mu_) {
      const auto it = published_.find(ticket.path);
      return it == published_.end() || it->second.seq != seen || !alive_.load();
    });
    if (!newer || !alive_.load() || !publishedFor(ticket)) break;
  }
  if (!publishedFor(ticket)) return std::nullopt;
  return published_.find(ticket.path)->second.diagnostics;
}

bool Session::publishedFor(const DocumentTicket& ticket) const {
  const auto it = published_.find(ticket.path);
  if (it == published_.end()) return false;
  const Published& p = it->second;
  // A server that numbers its lists is taken at its word; for one that does not, only a list
  // published after the text went out can be about it.
  return p.version ? *p.version >= ticket.version : p.seq > ticket.sentAt;
}

void Session::onOutput(std::string_view bytes) {
  frames_.feed(bytes);
  std::string body;
  while (frames_.next(body)) handle(body);
  if (frames_.failed() && alive_.load()) {
    log::line(config_.command + ": " + frames_.error());
    ended("language server sent malformed output: " + frames_.error());
    // Once the framing is lost no later message can be found; the server is ended.
    child_->kill();
  }
}

void Session::handle(std::string_view body) {
  Incoming in = parseIncoming(body);
  switch (in.kind) {
    case Incoming::Kind::kResponse: {
      const auto id = in.responseId();
      if (!id) return;
      {
        MutexLock lock(mu_);
        const auto it = pending_.find(*id);
        if (it == pending_.end()) return;  // answered too late, or never asked
        if (in.error) {
          it->second->error = in.error->message;
        } else {
          it->second->result = std::move(in.result);
        }
      }
      changed_.notifyAll();
      return;
    }
    case Incoming::Kind::kRequest:
      // A server waiting for its answer could hold ours back, so every request gets one.
      try {
        send(answerServerRequest(in), Clock::now() + kServerRequestAnswerLimit, in.method);
      } catch (const std::exception&) {
        // The server stopped reading or ended: its end is reported by the reader.
      }
      return;
    case Incoming::Kind::kNotification: {
      if (in.method != "textDocument/publishDiagnostics") return;
      auto published = parsePublishDiagnostics(in.params);
      if (!published) return;
      const auto path = uriPath(published->uri);
      if (!path) return;
      {
        MutexLock lock(mu_);
        Published& p = published_[*path];
        p.version = published->version;
        p.seq = ++publications_;
        p.diagnostics = std::move(published->diagnostics);
      }
      changed_.notifyAll();
      return;
    }
    case Incoming::Kind::kInvalid:
      return;
  }
}

void Session::ended(std::string reason) {
  {
    MutexLock lock(mu_);
    if (endReason_.empty()) endReason_ = std::move(reason);
    alive_.store(false);
  }
  changed_.notifyAll();
}

}  // namespace wendloft::lsp
