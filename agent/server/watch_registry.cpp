/*
 * Moves a watch task from the active map to the retired list when it is cancelled, and joins it
 * from there later. Tasks change hands under the lock, while joins happen outside it. A replace or
 * a single cancel also joins the retired tasks that have finished, so they do not pile up; end()
 * joins the rest.
 */
#include "server/watch_registry.h"

namespace wendloft::server {

// The NUL keeps the pairs ("a", "bc") and ("ab", "c") from giving the same key.
std::string watchKey(std::string_view workspaceId, std::string_view path) {
  std::string key(workspaceId);
  key.push_back('\0');
  key.append(path);
  return key;
}

WatchRegistry::~WatchRegistry() { end(); }

void WatchRegistry::replaceWatch(const std::string& key, Task task) {
  {
    MutexLock lock(mu_);
    if (ended_) return;  // the task was never started; dropping it is enough
    auto& slot = active_[key];
    if (slot) {
      // A cancel only signals its task, so doing it under the lock keeps a concurrent
      // replace of the same key from leaving two watches running.
      slot->cancel();
      retired_.push_back(std::move(slot));
    }
    task->start();
    slot = std::move(task);
  }
  reapFinished();
}

void WatchRegistry::cancelWatch(const std::string& key) {
  Task task;
  {
    MutexLock lock(mu_);
    const auto it = active_.find(key);
    if (it == active_.end()) return;
    task = std::move(it->second);
    active_.erase(it);
  }
  task->cancel();
  {
    MutexLock lock(mu_);
    retired_.push_back(std::move(task));
  }
  reapFinished();
}

void WatchRegistry::cancelAllWatches() {
  std::map<std::string, Task, std::less<>> taken;
  {
    MutexLock lock(mu_);
    taken.swap(active_);
  }
  for (auto& [key, task] : taken) task->cancel();
  MutexLock lock(mu_);
  for (auto& [key, task] : taken) retired_.push_back(std::move(task));
}

void WatchRegistry::end() {
  {
    // The flag goes up before the active watches are taken, so no replaceWatch() can add one
    // afterwards that this call would not cancel.
    MutexLock lock(mu_);
    ended_ = true;
  }
  cancelAllWatches();
  std::vector<Task> stopping;
  {
    MutexLock lock(mu_);
    stopping.swap(retired_);
  }
  for (auto& task : stopping) task->join();
}

void WatchRegistry::reapFinished() {
  std::vector<Task> done;
  {
    MutexLock lock(mu_);
    for (auto it = retired_.begin(); it != retired_.end();) {
      if ((*it)->finished()) {
        done.push_back(std::move(*it));
        it = retired_.erase(it);
      } else {
        ++it;
      }
    }
  }
  for (auto& task : done) task->join();
}

}  // namespace wendloft::server
