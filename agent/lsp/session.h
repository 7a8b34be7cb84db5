// One running language server: its process, the framed JSON-RPC exchange over its pipes, the
// requests waiting for answers, the documents it has been sent and the diagnostics it published.
// Every public method may be called from any thread; the server's output is handled on the
// child's reader thread, which never holds a Session alive by itself.
#pragma once

#include <sys/types.h>

#include <atomic>
#include <boost/json/value.hpp>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"
#include "lsp/framing.h"
#include "lsp/languages.h"
#include "platform/child.h"
#include "protocol/intel_records.h"

namespace wendloft::lsp {

using Clock = std::chrono::steady_clock;

// Documents kept open in one server; the least recently used one is closed beyond this, so a
// long session over many files does not keep every text in the server's memory.
inline constexpr std::size_t kMaxOpenDocuments = 64;
// A text sent this long ago without a list published for it is sent again when diagnostics are
// wanted; sooner, the list may simply still be on its way, and a second check would add a list
// that no version number tells apart from the next text's.
inline constexpr std::chrono::milliseconds kRecheckAfter{2000};
// A server that does not number its lists may publish several for one text (tsserver: the
// syntax errors first, then the type errors): after its first list it gets this long without a
// newer one before its latest is taken.
inline constexpr std::chrono::milliseconds kUnnumberedSettle{200};
// How long an answer to one of the server's own requests may wait for room in its input.
inline constexpr std::chrono::milliseconds kServerRequestAnswerLimit{1000};

// What a document sync sent, so the diagnostics wait can tell lists of this text from older ones.
struct DocumentTicket {
  std::string path;  // absolute; published URIs are compared by their decoded path
  std::int64_t version = 0;
  std::uint64_t sentAt = 0;  // the publication count when this text went out
};

// Thrown when a message could not go out because the server had already gone: nothing of it
// reached the server, so the same request may be tried again on a new one.
class ServerGone : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Session {
 public:
  // Starts `program` with the row's arguments in `root`, its output read as framed messages and
  // its standard error discarded. Throws std::system_error when it cannot be started.
  static std::shared_ptr<Session> start(const Config& config, const std::string& program,
                                        const std::string& root);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  // Ends the server and waits for its reader.
  ~Session();

  // "initialize" (its answer is not looked at) then "initialized". Throws std::runtime_error.
  void initialize(Clock::time_point deadline);

  // Sends `text` as the document at `path` (absolute, inside the root): opened at version 1 the
  // first time, then changed to the whole new text under the next version. The text the server
  // already has is not sent again, unless diagnostics are wanted and none were published for it in
  // kRecheckAfter: some servers (tsserver while it loads a project) let an opening go by without a
  // list, and only a change makes them check again. Throws std::runtime_error.
  DocumentTicket syncDocument(const std::string& path, std::string_view text,
                              Clock::time_point deadline, bool wantDiagnostics);

  // The list the server publishes for the ticket's text (or a later one); nothing when none
  // comes before `deadline` or the server ends.
  std::optional<std::vector<protocol::Diagnostic>> waitDiagnostics(const DocumentTicket& ticket,
                                                                   Clock::time_point deadline);

  // Sends the request built by `body` for a fresh id and waits for its answer. Throws
  // std::runtime_error with the server's own error message, "LSP request timed out: <method>",
  // or why the server is gone (ServerGone when it had gone before the request went out).
  boost::json::value request(std::string_view method,
                             const std::function<std::string(std::int64_t id)>& body,
                             Clock::time_point deadline);

  bool alive() const { return alive_.load(); }
  // Why the server is no longer usable; empty while it is.
  std::string endReason() const;
  // Ends the server now; waiting requests fail at once.
  void stop();
  pid_t pid() const { return pid_; }
  const Config& config() const { return config_; }
  const std::string& root() const { return root_; }

 private:
  struct Published {
    std::optional<std::int64_t> version;
    std::uint64_t seq = 0;
    std::vector<protocol::Diagnostic> diagnostics;
  };
  struct OpenDocument {
    std::string uri;
    std::int64_t version = 0;
    std::size_t textHash = 0;
    std::size_t textSize = 0;
    std::uint64_t sentAt = 0;
    Clock::time_point sentTime;
    std::uint64_t lastUse = 0;
  };
  struct Pending {
    std::optional<boost::json::value> result;
    std::optional<std::string> error;
  };

  Session(Config config, std::string root);
  void onOutput(std::string_view bytes);  // reader thread
  void handle(std::string_view body);     // reader thread
  void ended(std::string reason);         // reader thread, or a failed write
  // Writes one framed body; throws ServerGone when the server had already gone, and
  // std::runtime_error naming `what` when it cannot for another reason.
  void send(std::string_view body, Clock::time_point deadline, std::string_view what);
  void closeLeastRecentDocument() WL_REQUIRES(docsMu_);
  bool publishedFor(const DocumentTicket& ticket) const WL_REQUIRES(mu_);

  // Constant after start.
  const Config config_;
  const std::string root_;
  pid_t pid_ = -1;
  std::unique_ptr<platform::Child> child_;

  std::atomic<bool> alive_{true};
  std::atomic<std::int64_t> nextId_{0};
  FrameReader frames_;  // the reader thread's alone

  mutable Mutex mu_;
  CondVar changed_;  // an answer, a publication or the end arrived
  std::map<std::int64_t, std::shared_ptr<Pending>> pending_ WL_GUARDED_BY(mu_);
  std::map<std::string, Published, std::less<>> published_ WL_GUARDED_BY(mu_);
  std::uint64_t publications_ WL_GUARDED_BY(mu_) = 0;
  std::string endReason_ WL_GUARDED_BY(mu_);

  // Held across a document's write, so its versions reach the server in the order they were
  // numbered; each write has a deadline, so it is never held for long.
  Mutex docsMu_;
  std::map<std::string, OpenDocument, std::less<>> documents_ WL_GUARDED_BY(docsMu_);
  std::uint64_t useCounter_ WL_GUARDED_BY(docsMu_) = 0;
};

}  // namespace wendloft::lsp
