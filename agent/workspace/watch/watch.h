// Watch: one watch subscription's background task. It snapshots the watched folder, then waits
// for the operating system's change notifications (when the tree has few enough folders) or
// polls, rescans after each burst of changes and hands every non-empty difference to `send` as
// one "watchEvent" message. All its work, including sends, happens on its own thread;
// cancel() may be called from any thread.
#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <functional>
#include <memory>
#include <string>
#include <thread>

#include "common/background_task.h"
#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "platform/file_watcher.h"
#include "workspace/manager.h"
#include "workspace/watch/tree.h"

namespace wendloft::workspace {

struct WatchOptions {
  // Trees with more folders than this are polled: native watches are a scarce system resource.
  std::size_t nativeFolderLimit = 64;
  // A burst of notifications is rescanned once, this long after its last notification...
  std::chrono::milliseconds debounce{120};
  // ...but never later than this after its first, so a file that changes without pause does
  // not hold back every other change below the folder.
  std::chrono::milliseconds maxDebounceDelay{1500};
  std::chrono::milliseconds pollInterval{1500};
  std::function<std::unique_ptr<platform::FileWatcher>()> makeWatcher = platform::makeFileWatcher;
};

enum class WatchMode { kStarting, kNative, kPolling, kEnded };

class Watch : public BackgroundTask {
 public:
  // Called on the watch's thread with one encoded message; its failures are ignored.
  using Send = std::function<void(const std::string& message)>;

  Watch(const Manager& manager, std::string workspaceId, std::string path, Send send,
        WatchOptions options = {});
  ~Watch() override;  // cancels and joins

  void start() override;
  void cancel() override;
  bool finished() const override { return mode_.load() == WatchMode::kEnded; }
  void join() override;
  WatchMode mode() const { return mode_.load(); }

 private:
  void run();
  // False when native watching cannot be set up, so the caller polls instead.
  bool watchNative(Snapshot& previous);
  void watchPolling(Snapshot& previous);
  void rescan(Snapshot& previous);
  void addFoldersBelow(platform::FileWatcher& watcher, const std::string& rootPath,
                       const std::string& folder);
  bool cancelled() WL_EXCLUDES(mu_);
  // Sleeps for `d` unless cancelled first; answers whether it was cancelled.
  bool sleepUnlessCancelled(std::chrono::milliseconds d);

  // Constant after construction.
  const Manager& manager_;
  const std::string workspaceId_;
  const std::string path_;
  const Send send_;
  const WatchOptions options_;

  std::atomic<WatchMode> mode_{WatchMode::kStarting};
  std::thread thread_;  // started and joined by the owner's thread

  Mutex mu_;
  CondVar cv_;
  bool cancelled_ WL_GUARDED_BY(mu_) = false;
  // The native watcher while one runs, so cancel() can interrupt its wait.
  std::shared_ptr<platform::FileWatcher> watcher_ WL_GUARDED_BY(mu_);
};

}  // namespace wendloft::workspace
