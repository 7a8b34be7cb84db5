// WatchRegistry: one protocol session's running watches, keyed by "workspace id NUL path" as
// the client sent them. Every session type carries one (through ProtocolSession). Safe from
// any thread; the lock guards only the maps, and no task is waited for while it is held.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "common/background_task.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"

namespace wendloft::server {

class WatchRegistry {
 public:
  using Task = std::unique_ptr<BackgroundTask>;

  WatchRegistry() = default;
  WatchRegistry(const WatchRegistry&) = delete;
  WatchRegistry& operator=(const WatchRegistry&) = delete;
  ~WatchRegistry();  // end()

  // Starts `task` under `key`, cancelling the watch that held the key. After end() the task is
  // not started at all.
  void replaceWatch(const std::string& key, Task task);
  // Cancels the watch under `key`, if any.
  void cancelWatch(const std::string& key);
  // Cancels every watch. Only signals: returns at once.
  void cancelAllWatches();
  // The session has ended: cancels every watch, refuses later ones, and waits until every
  // task has stopped, so nothing writes to the session afterwards. Must not be called on a
  // thread that a watch's write may be waiting for.
  void end();

 private:
  // Joins the retired tasks that have already finished (instant), outside the lock.
  void reapFinished() WL_EXCLUDES(mu_);

  Mutex mu_;
  bool ended_ WL_GUARDED_BY(mu_) = false;
  std::map<std::string, Task, std::less<>> active_ WL_GUARDED_BY(mu_);
  std::vector<Task> retired_ WL_GUARDED_BY(mu_);  // cancelled, possibly still finishing
};

// The registry key of a watch request.
std::string watchKey(std::string_view workspaceId, std::string_view path);

}  // namespace wendloft::server
