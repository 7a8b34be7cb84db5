// The agent's language servers and the five language operations over them: one server per
// (language, workspace root), started in the background on first use, restarted on a later
// request after it ended, and the built-in fallback whenever a server cannot answer. Every
// method may be called from any thread at once; the destructor ends every server.
#pragma once

#include <chrono>
#include <functional>
#include <string_view>
#include <map>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "common/mutex.h"
#include "lsp/languages.h"
#include "lsp/session.h"
#include "protocol/intel_records.h"

namespace wendloft::lsp {

// The built-in answers used when a server cannot give its own (the intel subsystem's, passed in
// by the wiring): lint findings of a text, and completions for (language, text, prefix).
using FallbackDiagnostics = std::function<std::vector<protocol::Diagnostic>(std::string_view)>;
using FallbackCompletions = std::function<std::vector<protocol::CompletionItem>(
    std::string_view, std::string_view, std::string_view)>;

struct ManagerOptions {
  FallbackDiagnostics fallbackDiagnostics = [](std::string_view) {
    return std::vector<protocol::Diagnostic>{};
  };
  FallbackCompletions fallbackCompletions = [](std::string_view, std::string_view,
                                               std::string_view) {
    return std::vector<protocol::CompletionItem>{};
  };
  ProgramLookup lookup = searchPathLookup();
  // One request, or one document sent, waits this long for the server.
  std::chrono::milliseconds requestTimeout{1500};
  std::chrono::milliseconds diagnosticsWait{900};
  // A server gets this long to start and answer "initialize". Node-based servers take seconds
  // on a busy machine; requests meanwhile are answered without it.
  std::chrono::milliseconds startLimit{60'000};
};

// Where a request's document lives: the workspace root and the document's absolute path inside
// it, both resolved by the caller.
struct DocumentPlace {
  std::string root;
  std::string path;
};

class Manager {
 public:
  explicit Manager(ManagerOptions options = {});
  Manager(const Manager&) = delete;
  Manager& operator=(const Manager&) = delete;
  ~Manager();

  // Never fail: the built-in fallback, marked, answers when the server cannot.
  protocol::DiagnosticsResponse diagnostics(const DocumentPlace& place,
                                            const protocol::DiagnosticsRequest& request);
  protocol::CompletionResponse completions(const DocumentPlace& place,
                                           const protocol::CompletionRequest& request);
  // Throw std::runtime_error when there is no server or it cannot answer.
  protocol::HoverResponse hover(const DocumentPlace& place,
                                const protocol::LSPPositionRequest& request);
  protocol::DefinitionResponse definition(const DocumentPlace& place,
                                          const protocol::LSPPositionRequest& request);
  protocol::RenameResponse rename(const DocumentPlace& place,
                                  const protocol::RenameRequest& request);

  // The process ids of the servers now running, for tests.
  std::vector<pid_t> serverPidsForTest() const;

 private:
  struct Entry {
    std::shared_ptr<Session> session;  // set once spawned; ready when `ready` is true
    bool ready = false;
    std::string error;  // why the start failed, once it has
    bool finished = false;
  };
  struct Starter {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
  };

  // The ready server for the pair, starting one when there is none. Waits for a start at most
  // one request's time; throws std::runtime_error (no server, not installed, still starting,
  // failed start).
  std::shared_ptr<Session> session(const std::string& language, const std::string& root);
  // The session with the request's text sent to it; `ticket`, when given, wants diagnostics of
  // that text.
  std::shared_ptr<Session> openDocument(const DocumentPlace& place, const std::string& language,
                                        std::string_view text, DocumentTicket* ticket);
  // The answer to the request `body` builds, sent after the document's text; tried once more on
  // a new server when the old one had gone before the request reached it.
  boost::json::value documentRequest(const DocumentPlace& place, const std::string& language,
                                     std::string_view text, std::string_view method,
                                     const std::function<std::string(std::int64_t)>& body);
  // The server's answer to a request about one position of the request's document.
  boost::json::value positionQuery(const DocumentPlace& place,
                                   const protocol::LSPPositionRequest& request,
                                   std::string_view method);
  void startInBackground(const std::string& key, std::shared_ptr<Entry> entry, Config config,
                         std::string program, std::string root) WL_REQUIRES(mu_);
  void runStart(const std::string& key, const std::shared_ptr<Entry>& entry, const Config& config,
                const std::string& program, const std::string& root);
  void joinFinishedStartersLocked() WL_REQUIRES(mu_);

  const ManagerOptions options_;

  mutable Mutex mu_;
  CondVar startChanged_;
  bool closing_ WL_GUARDED_BY(mu_) = false;
  std::map<std::string, std::shared_ptr<Entry>> entries_ WL_GUARDED_BY(mu_);
  std::vector<Starter> starters_ WL_GUARDED_BY(mu_);
};

}  // namespace wendloft::lsp
