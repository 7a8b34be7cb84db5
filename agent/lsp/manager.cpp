#include "lsp/manager.h"

#include <stdexcept>

#include "common/log.h"
#include "lsp/convert.h"
#include "lsp/fallback_marks.h"
#include "lsp/messages.h"
#include "lsp/uri.h"

namespace wendloft::lsp {
namespace {

std::string keyOf(const std::string& language, const std::string& root) {
  return language + ":" + root;
}

}  // namespace

Manager::Manager(ManagerOptions options) : options_(std::move(options)) {}

Manager::~Manager() {
  std::vector<std::shared_ptr<Session>> sessions;
  std::vector<Starter> starters;
  {
    MutexLock lock(mu_);
    closing_ = true;
    for (auto& [key, entry] : entries_) {
      if (entry->session) sessions.push_back(entry->session);
    }
    entries_.clear();
    starters.swap(starters_);
  }
  // Stopping a server fails its pending "initialize" at once, so no start outlives this.
  for (const auto& s : sessions) s->stop();
  for (auto& starter : starters) starter.thread.join();
}

std::vector<pid_t> Manager::serverPidsForTest() const {
  MutexLock lock(mu_);
  std::vector<pid_t> pids;
  for (const auto& [key, entry] : entries_) {
    if (entry->session && entry->session->alive()) pids.push_back(entry->session->pid());
  }
  return pids;
}

std::shared_ptr<Session> Manager::session(const std::string& language, const std::string& root) {
  const Config* config = configFor(language);
  if (config == nullptr) throw std::runtime_error("no LSP configured for " + language);
  // Looked up before any lock: it reads the disk.
  const std::string program = resolveCommand(*config, options_.lookup);
  const std::string key = keyOf(language, root);

  std::shared_ptr<Session> dead;  // released after the lock
  MutexLock lock(mu_);
  joinFinishedStartersLocked();
  if (closing_) throw std::runtime_error("language servers are shutting down");
  std::shared_ptr<Entry> entry;
  if (const auto it = entries_.find(key); it != entries_.end()) {
    entry = it->second;
    if (entry->ready && entry->session->alive()) return entry->session;
    if (entry->ready) {
      // It ended since its last use: a new one takes its place.
      dead = std::move(entry->session);
      entries_.erase(it);
      entry.reset();
    }
  }
  if (!entry) {
    entry = std::make_shared<Entry>();
    entries_[key] = entry;
    startInBackground(key, entry, *config, program, root);
  }
  // A server that is quick to start answers this request; a slow one finishes in the
  // background while its requests get the fallback.
  const auto deadline = Clock::now() + options_.requestTimeout;
  startChanged_.waitUntil(lock, deadline,
                          [&]() WL_REQUIRES(mu_) { return entry->finished || closing_; });
  if (entry->ready) return entry->session;
  if (entry->finished) throw std::runtime_error(entry->error);
  throw std::runtime_error(config->command + " is still starting");
}

void Manager::startInBackground(const std::string& key, std::shared_ptr<Entry> entry, Config config,
                                std::string program, std::string root) {
  auto done = std::make_shared<std::atomic<bool>>(false);
  std::thread thread([this, key, entry = std::move(entry), config = std::move(config),
                      program = std::move(program), root = std::move(root), done] {
    try {
      runStart(key, entry, config, program, root);
    } catch (const std::exception& e) {
      log::line(config.command + " start: " + e.what());
    }
    done->store(true);
  });
  starters_.push_back({std::move(thread), std::move(done)});
}

void Manager::runStart(const std::string& key, const std::shared_ptr<Entry>& entry,
                       const Config& config, const std::string& program, const std::string& root) {
  std::shared_ptr<Session> session;
  std::string error;
  try {
    session = Session::start(config, program, root);
    {
      MutexLock lock(mu_);
      // Stored before initialising, so that the destructor can end a start that hangs.
      if (closing_) throw std::runtime_error("language servers are shutting down");
      entry->session = session;
    }
    session->initialize(Clock::now() + options_.startLimit);
  } catch (const std::system_error& e) {
    error = "start " + config.command + ": " + e.what();
  } catch (const std::exception& e) {
    error = e.what();
  }
  if (!error.empty() && session) session->stop();

  std::shared_ptr<Session> failed;  // its end waits for its reader, outside the lock
  {
    MutexLock lock(mu_);
    entry->finished = true;
    if (error.empty()) {
      entry->ready = true;
    } else {
      log::line(config.command + " for " + root + ": " + error);
      entry->error = std::move(error);
      failed = std::move(entry->session);
      // Nothing is kept, so the next request tries again.
      if (const auto it = entries_.find(key); it != entries_.end() && it->second == entry) {
        entries_.erase(it);
      }
    }
  }
  startChanged_.notifyAll();
}

void Manager::joinFinishedStartersLocked() {
  std::erase_if(starters_, [](Starter& s) {
    if (!s.done->load()) return false;
    s.thread.join();  // it has set `done` as its last step
    return true;
  });
}

std::shared_ptr<Session> Manager::openDocument(const DocumentPlace& place,
                                               const std::string& language, std::string_view text,
                                               DocumentTicket* ticket) {
  auto s = session(language, place.root);
  const auto sync = [&] {
    return s->syncDocument(place.path, text, Clock::now() + options_.requestTimeout,
                           ticket != nullptr);
  };
  DocumentTicket sent;
  try {
    sent = sync();
  } catch (const ServerGone&) {
    // A server that died after its last request, before its end was noticed: this request is
    // the next one, and gets a new server.
    s = session(language, place.root);
    sent = sync();
  }
  if (ticket != nullptr) *ticket = std::move(sent);
  return s;
}

boost::json::value Manager::documentRequest(const DocumentPlace& place, const std::string& language,
                                            std::string_view text, std::string_view method,
                                            const std::function<std::string(std::int64_t)>& body) {
  auto s = openDocument(place, language, text, nullptr);
  try {
    return s->request(method, body, Clock::now() + options_.requestTimeout);
  } catch (const ServerGone&) {
    // Gone between the document and the request, before anything of the request reached it:
    // a new server answers. One that dies while it works on the request fails it instead.
    s = openDocument(place, language, text, nullptr);
    return s->request(method, body, Clock::now() + options_.requestTimeout);
  }
}

protocol::DiagnosticsResponse Manager::diagnostics(const DocumentPlace& place,
                                                   const protocol::DiagnosticsRequest& r) {
  DocumentTicket ticket;
  std::shared_ptr<Session> s;
  try {
    s = openDocument(place, r.language, r.text, &ticket);
  } catch (const std::exception& e) {
    return {markFallback(options_.fallbackDiagnostics(r.text), e.what())};
  }
  if (auto published = s->waitDiagnostics(ticket, Clock::now() + options_.diagnosticsWait)) {
    return {std::move(*published)};
  }
  // A server that ended while it was waited for did not stay silent: it failed.
  if (!s->alive()) return {markFallback(options_.fallbackDiagnostics(r.text), s->endReason())};
  return {silentServerDiagnostics(options_.fallbackDiagnostics(r.text))};
}

protocol::CompletionResponse Manager::completions(const DocumentPlace& place,
                                                  const protocol::CompletionRequest& r) {
  try {
    const std::string uri = fileURI(place.path);
    auto result = documentRequest(place, r.language, r.text, "textDocument/completion",
                                  [&](std::int64_t id) {
                                    return positionRequest(id, "textDocument/completion", uri,
                                                           r.line, r.column);
                                  });
    auto items = parseCompletions(result);
    if (!items.empty()) return {std::move(items)};
    return {options_.fallbackCompletions(r.language, r.text, r.prefix)};
  } catch (const std::exception& e) {
    return {markFallbackCompletions(options_.fallbackCompletions(r.language, r.text, r.prefix),
                                    e.what())};
  }
}

boost::json::value Manager::positionQuery(const DocumentPlace& place,
                                         const protocol::LSPPositionRequest& r,
                                         std::string_view method) {
  const std::string uri = fileURI(place.path);
  return documentRequest(place, r.language, r.text, method, [&](std::int64_t id) {
    return positionRequest(id, method, uri, r.line, r.column);
  });
}

protocol::HoverResponse Manager::hover(const DocumentPlace& place,
                                       const protocol::LSPPositionRequest& r) {
  return {parseHover(positionQuery(place, r, "textDocument/hover"))};
}

protocol::DefinitionResponse Manager::definition(const DocumentPlace& place,
                                                 const protocol::LSPPositionRequest& r) {
  return {parseLocations(positionQuery(place, r, "textDocument/definition"), place.root)};
}

protocol::RenameResponse Manager::rename(const DocumentPlace& place,
                                         const protocol::RenameRequest& r) {
  const std::string uri = fileURI(place.path);
  const auto result =
      documentRequest(place, r.language, r.text, "textDocument/rename", [&](std::int64_t id) {
        return renameRequest(id, uri, r.line, r.column, r.newName);
      });
  return {parseWorkspaceEdit(result, place.root)};
}

}  // namespace wendloft::lsp
