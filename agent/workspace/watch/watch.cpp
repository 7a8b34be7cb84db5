/*
 * Runs one folder subscription on its own thread: run() takes a first snapshot, then watchNative()
 * or, when that cannot be set up, watchPolling() decides when rescan() is called. The `previous`
 * snapshot is passed by reference along that path and stays on the thread, so it needs no lock.
 * What cancel() shares with the thread is the flag and the current watcher, both under mu_. The
 * owner calls start() first and cancel() before join(), which would otherwise wait on a loop with
 * no reason to stop.
 */
#include "workspace/watch/watch.h"

#include <sys/stat.h>

#include <algorithm>
#include <optional>

#include "common/log.h"
#include "common/path.h"
#include "protocol/record.h"

namespace wendloft::workspace {
namespace {

using Clock = std::chrono::steady_clock;

constexpr unsigned kContentChanges = platform::kFileCreated | platform::kFileWritten |
                                     platform::kFileRemoved | platform::kFileRenamed;

}  // namespace

Watch::Watch(const Manager& manager, std::string workspaceId, std::string path, Send send,
             WatchOptions options)
    : manager_(manager),
      workspaceId_(std::move(workspaceId)),
      path_(std::move(path)),
      send_(std::move(send)),
      options_(std::move(options)) {}

Watch::~Watch() {
  // Cancelling first lets the loop end, so join() returns; destroying a std::thread that is still
  // joinable would terminate the process.
  cancel();
  join();
}

void Watch::start() {
  thread_ = std::thread([this] { run(); });
}

void Watch::cancel() {
  std::shared_ptr<platform::FileWatcher> watcher;
  {
    MutexLock lock(mu_);
    cancelled_ = true;
    // The copy keeps the watcher alive if the thread resets watcher_ meanwhile, and lets
    // interrupt() run without holding mu_.
    watcher = watcher_;
  }
  cv_.notifyAll();
  if (watcher) watcher->interrupt();
}

void Watch::join() {
  if (thread_.joinable()) thread_.join();
}

bool Watch::cancelled() {
  MutexLock lock(mu_);
  return cancelled_;
}

bool Watch::sleepUnlessCancelled(std::chrono::milliseconds d) {
  MutexLock lock(mu_);
  return cv_.waitFor(lock, d, [this]() WL_REQUIRES(mu_) { return cancelled_; });
}

void Watch::run() {
  // An exception that left the thread's function would terminate the whole process, so the last
  // handler is here.
  try {
    // A watch whose first snapshot fails sends nothing; it stays registered until cancelled.
    std::optional<Snapshot> initial;
    try {
      initial = takeSnapshot(manager_, workspaceId_, path_);
    } catch (const std::exception&) {
    }
    if (initial && !watchNative(*initial)) watchPolling(*initial);
  } catch (const std::exception& e) {
    log::line(std::string("watch ended: ") + e.what());
  }
  mode_.store(WatchMode::kEnded);
}

bool Watch::watchNative(Snapshot& previous) {
  WatchPlan plan;
  try {
    plan = planWatch(manager_, workspaceId_, path_);
  } catch (const std::exception&) {
    return false;
  }
  // The limit itself still counts as native: by default 64 folders are watched and 65 are polled.
  if (plan.folders.empty() || plan.folders.size() > options_.nativeFolderLimit) return false;
  std::shared_ptr<platform::FileWatcher> watcher;
  try {
    watcher = options_.makeWatcher();
    for (const auto& folder : plan.folders) watcher->add(folder);
  } catch (const std::system_error&) {
    return false;
  }
  {
    MutexLock lock(mu_);
    // Checking the flag and publishing the watcher under one lock leaves no gap: cancel() either
    // finds the watcher to interrupt or has already set the flag seen here. True means "do not
    // poll instead".
    if (cancelled_) return true;
    watcher_ = watcher;
  }
  mode_.store(WatchMode::kNative);

  // A pending rescan: when it runs, and the first notification of its burst.
  bool pending = false;
  Clock::time_point due{};
  Clock::time_point burstStart{};
  bool lostNotifications = false;
  while (!cancelled()) {
    std::optional<std::chrono::milliseconds> timeout;
    if (pending) {
      // Rounding up keeps a remainder of 0.4 ms from becoming a zero timeout and a busy loop; an
      // overdue rescan gives zero, not a negative wait.
      timeout = std::max(std::chrono::ceil<std::chrono::milliseconds>(due - Clock::now()),
                         std::chrono::milliseconds::zero());
    }
    const platform::FileWatchBatch batch = watcher->wait(timeout);
    if (cancelled() || batch.closed) break;

    bool restart = batch.lost;
    lostNotifications = lostNotifications || batch.lost;
    for (const auto& event : batch.events) {
      if (event.changes & (platform::kFileCreated | platform::kFileRenamed)) {
        addFoldersBelow(*watcher, plan.rootPath, event.path);
      }
      // Attribute-only notifications wait for the next rescan.
      if (event.changes & kContentChanges) restart = true;
    }
    const auto now = Clock::now();
    if (restart) {
      if (!pending) burstStart = now;
      pending = true;
      // With the defaults, notifications at 0, 100 and 200 ms move the rescan to 120, 220 and 320
      // ms. If they keep coming, it stays at 1500 ms after the first.
      due = std::min(now + options_.debounce, burstStart + options_.maxDebounceDelay);
    }
    if (pending && now >= due) {
      pending = false;
      if (lostNotifications) {
        // Folders created while notifications were lost were never added: look for them.
        lostNotifications = false;
        addFoldersBelow(*watcher, plan.rootPath, plan.folder);
      }
      rescan(previous);
    }
  }
  MutexLock lock(mu_);
  watcher_.reset();
  return true;
}

void Watch::addFoldersBelow(platform::FileWatcher& watcher, const std::string& rootPath,
                            const std::string& folder) {
  struct stat st {};
  // The event may name a plain file or something already gone; neither has folders to add.
  if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return;
  const auto rel = path::relative(rootPath, folder);
  if (!rel || rel->starts_with("..") || rel->starts_with('/')) return;
  WatchPlan plan;
  try {
    plan = planWatch(manager_, workspaceId_, *rel);
  } catch (const std::exception&) {
    return;
  }
  // Folders added while running are not counted against the native limit.
  for (const auto& f : plan.folders) {
    if (watcher.watching(f)) continue;
    try {
      watcher.add(f);
    } catch (const std::system_error&) {
    }
  }
}

void Watch::watchPolling(Snapshot& previous) {
  mode_.store(WatchMode::kPolling);
  while (!sleepUnlessCancelled(options_.pollInterval)) rescan(previous);
}

void Watch::rescan(Snapshot& previous) {
  Snapshot next;
  try {
    next = takeSnapshot(manager_, workspaceId_, path_);
  } catch (const std::exception&) {
    return;  // keep the previous snapshot and try again on the next change or tick
  }
  protocol::WatchEventEnvelope envelope;
  envelope.workspaceId = workspaceId_;
  envelope.events = diffSnapshots(previous, next);
  // Replaced before sending, so a failed send is not repeated: the next difference starts from
  // this snapshot.
  previous = std::move(next);
  if (envelope.events.empty() || cancelled()) return;
  try {
    send_(protocol::encode(envelope));
  } catch (const std::exception&) {
    // Nobody can be told about a failed event write; the session's end cancels the watch.
  }
}

}  // namespace wendloft::workspace
