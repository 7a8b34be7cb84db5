// Bridge: makes the Claude Code command-line tool answer the coding-agent requests the client
// sends with the harness "claude", in the shapes the Codex app-server uses. It keeps a registry
// of threads (one Claude Code session each), starts one `claude` process per turn, writes the
// user's message and later tool results to its standard input, translates its output into
// Codex-shaped notifications for the event handler, and reads past sessions from disk.
// Every public member may be called from any thread; the event handler is called with no lock
// held, for each turn in the order its process wrote.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <boost/json/object.hpp>

#include "common/mutex.h"
#include "claude/command.h"
#include "common/thread_annotations.h"
#include "platform/child.h"
#include "protocol/codex_records.h"
#include "protocol/raw_json.h"

namespace wendloft::claude {

// Every failure of the bridge; its text is what the client is shown.
class BridgeError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Sizes of the turn's output reader.
inline constexpr std::size_t kOutputInitialBuffer = 64 * 1024;
inline constexpr std::size_t kOutputMaxLine = 16 * 1024 * 1024;

class Bridge {
 public:
  using EventHandler = std::function<void(std::string_view message)>;

  explicit Bridge(CommandFactory command = defaultClaudeCommand);
  ~Bridge();  // ends every running turn's process and waits for its reader
  Bridge(const Bridge&) = delete;
  Bridge& operator=(const Bridge&) = delete;

  void setEventHandler(EventHandler handler);
  // Where turns send tool approvals: read again at every turn start.
  void setApprovalChannel(std::string socketPath, std::string hookCommand);
  protocol::ClaudeStatus status() const;

  // The whole result of one request ({"result": ...}, or the status for "codex/status").
  // Throws BridgeError.
  std::string request(std::string_view method, const protocol::RawJson& params);
  // A client's answer to one of Claude's questions. False when `id` is not a question id of
  // this bridge; true once the answer was written. Throws BridgeError when the turn no longer
  // waits for it or the write failed.
  bool respondUserInput(const protocol::RawJson& id, const protocol::RawJson& result,
                        std::string_view errorMessage);

 private:
  struct Turn;
  struct Thread {
    std::string cwd;
    std::string model;
    std::vector<std::string> roots;
    bool started = false;  // Claude Code holds a session with this id: resume it
    std::shared_ptr<Turn> active;
  };

  std::string startThread(const boost::json::object& params);
  std::string resumeThread(const boost::json::object& params);
  std::string readThread(const boost::json::object& params);
  std::string listThreads();
  std::string listTurns(const boost::json::object& params);
  std::string startTurn(const boost::json::object& params);
  std::string interruptTurn(const boost::json::object& params);

  // The turn's reader: each line of Claude's output, then the process's end.
  void onOutputLine(Turn& turn, std::string_view line);
  void turnEnded(Turn& turn, const platform::ChildEnd& end);
  // Ends a thread's earlier turn before a new one starts: at once when it still runs, else
  // after it has exited on its own.
  void endOlderTurn(Turn& older);
  // Ends a turn that is still recorded as its thread's running one.
  void clearActive(Turn* turn);
  bool isActive(const Turn* turn) const;
  void writeToolResult(const std::string& threadId, std::string_view toolUseId,
                       std::string_view content, bool isError);
  void emit(std::string_view message) const;
  void joinFinishedTurnsLocked() WL_REQUIRES(mu_);

  const CommandFactory command_;

  mutable Mutex mu_;
  std::map<std::string, Thread, std::less<>> threads_ WL_GUARDED_BY(mu_);
  std::shared_ptr<const EventHandler> onEvent_ WL_GUARDED_BY(mu_);
  std::string approvalSocketPath_ WL_GUARDED_BY(mu_);
  std::string hookCommand_ WL_GUARDED_BY(mu_);
  // Every turn whose reader has not been joined yet.
  std::vector<std::shared_ptr<Turn>> turns_ WL_GUARDED_BY(mu_);
  bool closing_ WL_GUARDED_BY(mu_) = false;
};

// Whether `id` can name a Claude Code session on its command line: letters, digits, '-' and
// '_', not beginning with '-' (so it can never be read as an option).
bool isUsableThreadId(std::string_view id);

// The text sent back for a question's answer: the `input`, `text`, `answer` or `value` string
// of the result (or of its `answers` object, else that object as JSON); empty when none.
std::string claudeUserInputResultText(const protocol::RawJson& result);

}  // namespace wendloft::claude
