// Bridge: the one Codex app-server child (`codex app-server --listen stdio://`) shared by every
// client session. It starts the child on first use, performs the initialize handshake once per
// child, sends requests and waits for the response with the same id, writes the client's answers
// to Codex's own requests, hands every other line to the event handler, restarts the child once
// when a request fails because it died, and reports a status. It knows nothing of envelopes or
// sessions. Every public member may be called from any thread; the event handler is called on
// the child's output reader thread, in Codex's output order, with no lock held.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "platform/child.h"
#include "platform/process.h"
#include "protocol/codex_records.h"
#include "protocol/raw_json.h"

namespace wendloft::codex {

using Clock = std::chrono::steady_clock;

// Every failure of the bridge; its text is what the client is shown.
class BridgeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// How the child is started; replaceable so tests can run stand-ins.
using CommandFactory = std::function<platform::ProcessOptions()>;
// `codex app-server --listen stdio://`, looked up on PATH, with the agent's environment and folder.
platform::ProcessOptions defaultCodexCommand();

// Sizes of the pipe readers: a response line may be large, standard error is only kept in part.
inline constexpr std::size_t kStdoutInitialBuffer = 64 * 1024;
inline constexpr std::size_t kStdoutMaxLine = 16 * 1024 * 1024;
inline constexpr std::size_t kStderrInitialBuffer = 8 * 1024;
inline constexpr std::size_t kStderrMaxLine = 256 * 1024;
inline constexpr std::size_t kStderrKeep = 16 * 1024;
inline constexpr std::size_t kStatusTail = 4096;

class Bridge {
 public:
  using EventHandler = std::function<void(std::string_view line)>;

  explicit Bridge(CommandFactory command = defaultCodexCommand);
  ~Bridge();  // kills the child and waits for the reader threads
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  void setEventHandler(EventHandler handler);

  // Sends a request and returns Codex's whole response line (the object with `id` and `result`).
  // An empty `id` gets a generated one ("vantrel_<n>"). Throws BridgeError, also when `deadline`
  // passes first.
  std::string request(std::string_view id, std::string_view method, const protocol::RawJson& params,
                      Clock::time_point deadline);
  // Answers one of Codex's own requests. Throws BridgeError.
  void respond(const protocol::RawJson& id, const protocol::RawJson& result,
               const std::optional<protocol::CodexReplyError>& error);
  protocol::CodexStatus status() const;
  // Kills the child; waiting requests fail with "codex app-server request was cancelled".
  void shutdown();

 private:
  using Child = platform::Child;
  struct Slot;

  std::shared_ptr<Child> ensureStarted();
  void ensureInitialized(Clock::time_point deadline);
  std::string sendRequest(std::string id, std::string_view method, const protocol::RawJson& params,
                          Clock::time_point deadline);
  void sendNotification(std::string_view method);
  void writeLine(std::string line, Clock::time_point deadline);
  void keepStderrLine(const Child& child, std::string_view line);
  void childEnded(const Child& child, const platform::ChildEnd& end);
  void deliver(std::string_view line);
  void joinFinishedChildrenLocked() WL_REQUIRES(mu_);

  // Constant after construction.
  const CommandFactory command_;

  Mutex initMu_;  // held for a whole handshake
  mutable Mutex mu_;
  std::shared_ptr<Child> child_ WL_GUARDED_BY(mu_);  // the running child; none when stopped
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> pending_ WL_GUARDED_BY(mu_);
  std::string stderr_ WL_GUARDED_BY(mu_);
  std::shared_ptr<const EventHandler> onEvent_ WL_GUARDED_BY(mu_);
  bool ready_ WL_GUARDED_BY(mu_) = false;
  bool shutting_ WL_GUARDED_BY(mu_) = false;
  // Every child whose reader has not been joined yet, the current one included.
  std::vector<std::shared_ptr<Child>> children_ WL_GUARDED_BY(mu_);
  std::atomic<std::uint64_t> nextId_{0};
};

// True for the failures after which a new child is worth one more attempt.
bool shouldRestartAfter(std::string_view errorText);
// The id of a JSON-RPC line: a non-empty string as it is, a number as written; else nothing.
std::optional<std::string> jsonId(std::string_view line);
// The error a response line carries, or nothing when it reports success.
std::optional<std::string> codexResponseError(std::string_view line);

}  // namespace wendloft::codex
