// PendingRequests: the requests that coding agents, the approval broker and the desktop follower
// have put to the clients and that still wait for an answer, each kept as the very event that was
// broadcast, in the order first sent, so that a client that connects late is shown them too; and
// the ids answered or withdrawn lately, so that a second answer is refused instead of passed on.
// Every member may be called from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "server/session.h"

namespace wendloft::server {

// How many answered or withdrawn ids are remembered for refusing late answers; older ones are
// forgotten and a late answer to them is passed on as before (and refused by its receiver).
inline constexpr std::size_t kRememberedAnswers = 4096;

inline constexpr std::string_view kResolvedMethod = "serverRequest/resolved";

// What one coding-agent message is to the store.
struct AgentMessageKind {
  enum class Kind { kOther, kRequest, kResolved };
  Kind kind = Kind::kOther;
  std::string id;        // the request's id as compact JSON text (`"abc"`, `7`)
  std::string threadId;  // kRequest: the params' threadId when it is a string
};

// Recognises requests (an `id` and a `method`) and `serverRequest/resolved` notifications. Most
// events are neither and cost one substring search; only candidates are parsed.
AgentMessageKind classifyAgentMessage(std::string_view message);

// `{"method":"serverRequest/resolved","params":{"requestId":<id>,"threadId":<thread>}}`; `id`
// is compact JSON text as in AgentMessageKind.
std::string resolvedNotice(std::string_view id, std::string_view threadId);

// An id as people read it in a message: a string's own text, anything else its JSON text.
std::string displayId(std::string_view id);

class PendingRequests {
 public:
  enum class Claim {
    kUnknown,   // never seen, or forgotten: the reply goes on as it always did
    kClaimed,   // waiting, and now held for this reply until complete() or release()
    kAnswered,  // answered, withdrawn, or being answered by another reply
  };
  // What is left of a request that was still waiting when its answer was delivered.
  struct Completed {
    std::string threadId;
    std::string harness;
  };

  // Keeps `event` for the request; a request reusing a waiting id (a restarted Codex counts from
  // zero again) replaces it at the end. Returns the request's sequence number (from 1).
  std::uint64_t add(const AgentMessageKind& request, std::string harness, SharedMessage event);
  // The request was answered elsewhere, withdrawn or timed out: dropped and remembered.
  void withdraw(const std::string& id);

  // The events of the waiting requests with a sequence number up to `last`, in order.
  std::vector<SharedMessage> eventsUpTo(std::uint64_t last) const;
  std::uint64_t lastSequence() const;
  std::size_t size() const;

  // A reply claims its request so that exactly one reply reaches the coding agent.
  Claim claim(const std::string& id);
  // The claimed reply was refused by its receiver: the request waits again, in its place.
  void release(const std::string& id);
  // The claimed reply was delivered: dropped and remembered. Nothing when it was withdrawn in the
  // meantime (a receiver that announces the resolution itself).
  std::optional<Completed> complete(const std::string& id);

 private:
  struct Entry {
    std::string id;
    std::string threadId;
    std::string harness;
    SharedMessage event;
    bool claimed = false;
  };

  void rememberLocked(const std::string& id) WL_REQUIRES(mu_);
  void eraseLocked(const std::string& id) WL_REQUIRES(mu_);

  mutable Mutex mu_;
  std::uint64_t lastSequence_ WL_GUARDED_BY(mu_) = 0;
  std::map<std::uint64_t, Entry> bySequence_ WL_GUARDED_BY(mu_);
  std::unordered_map<std::string, std::uint64_t> sequenceOf_ WL_GUARDED_BY(mu_);
  // Remembered ids with the number of their remembering; the queue holds both, oldest first, so
  // that forgetting an id that was reused and remembered again later leaves the later one.
  std::uint64_t remembered_ WL_GUARDED_BY(mu_) = 0;
  std::unordered_map<std::string, std::uint64_t> answered_ WL_GUARDED_BY(mu_);
  std::deque<std::pair<std::string, std::uint64_t>> answeredOrder_ WL_GUARDED_BY(mu_);
};

}  // namespace wendloft::server
