// The rollout mirror: Codex threads that run outside the agent's own app-server (above all in the
// Codex desktop app) are followed through the rollout files Codex appends to. A client that reads
// or resumes a thread makes the mirror find the thread's file, replay the turn still running and
// then poll the file for new records, which go out as the notifications the app-server would
// have sent. observe() may be called from any thread; the notifications are sent from the
// mirror's one polling thread, with no lock held.
#pragma once

#include <sys/types.h>

#include <chrono>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <thread>

#include "codex/rollout_synthesis.h"
#include "common/line_splitter.h"
#include "common/mutex.h"
#include "protocol/raw_json.h"

namespace wendloft::codex {

using MirrorClock = std::chrono::steady_clock;
// Receives one notification (compact JSON).
using NotificationSink = std::function<void(std::string_view message)>;

inline constexpr auto kRolloutPollInterval = std::chrono::milliseconds(700);
inline constexpr auto kRolloutIdleLimit = std::chrono::seconds(60);
inline constexpr auto kRolloutSearchLimit = std::chrono::seconds(5);
inline constexpr std::size_t kRolloutBootstrapBytes = 4194304;
// Longest record followed; a longer one is dropped whole rather than held in memory.
inline constexpr std::size_t kRolloutMaxLine = 16 * 1024 * 1024;

// One followed thread. tick() is called by one thread at a time; bump() from any thread.
class ThreadRolloutMirror {
 public:
  ThreadRolloutMirror(std::string threadId, std::string sessionsRoot, NotificationSink send,
                      MirrorClock::time_point now);

  // Marks client interest: the mirror does not stop for idleness for another minute.
  void bump(MirrorClock::time_point now);
  // One poll: looks for the file, bootstraps, or reads what was appended. False when the
  // mirror is done.
  bool tick(MirrorClock::time_point now);

  const std::string& threadId() const { return threadId_; }

 private:
  bool search(MirrorClock::time_point now);
  bool readAppended(MirrorClock::time_point now);
  void process(const std::vector<std::string>& lines);

  // Constant after construction.
  const std::string threadId_;
  const std::string sessionsRoot_;
  const NotificationSink send_;
  const MirrorClock::time_point startedAt_;

  Mutex mu_;
  MirrorClock::time_point lastActivity_ WL_GUARDED_BY(mu_);
  std::string rolloutPath_ WL_GUARDED_BY(mu_);
  std::uint64_t lastSize_ WL_GUARDED_BY(mu_) = 0;
  bool didBootstrap_ WL_GUARDED_BY(mu_) = false;

  // The tick's own: the file followed (device and inode, so a replaced file is noticed), the
  // unfinished last line and the synthesis state.
  dev_t device_ = 0;
  ino_t inode_ = 0;
  LineSplitter partialLine_{4096, kRolloutMaxLine};
  RolloutMirrorState state_;
};

class RolloutMirror {
 public:
  RolloutMirror(std::string sessionsRoot, NotificationSink send);
  ~RolloutMirror();  // stops the polling thread
  RolloutMirror(const RolloutMirror&) = delete;
  RolloutMirror& operator=(const RolloutMirror&) = delete;

  // Sees a Codex request; thread/read and thread/resume start or bump the thread's mirror.
  void observe(std::string_view method, const protocol::RawJson& params);
  std::size_t followedCountForTest() const;

 private:
  struct Entry {
    std::shared_ptr<ThreadRolloutMirror> mirror;
    MirrorClock::time_point due;
  };
  void run();

  // Constant after construction.
  const std::string sessionsRoot_;
  const NotificationSink send_;

  mutable Mutex mu_;
  CondVar wake_;
  std::map<std::string, Entry, std::less<>> threads_ WL_GUARDED_BY(mu_);
  bool stopping_ WL_GUARDED_BY(mu_) = false;
  std::thread poller_;  // last: starts once the members above exist
};

// The thread a request's params name: the first non-blank of threadId, thread_id,
// conversationId, conversation_id; empty when none.
std::string threadIdOfParams(const protocol::RawJson& params);

}  // namespace wendloft::codex
