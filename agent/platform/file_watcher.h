// FileWatcher: the operating system's file-change notifications for a set of folders (not
// recursive), behind one interface so the watch logic is the same on every platform. One thread
// owns a watcher and calls add/watching/wait; interrupt() alone may be called from any thread.
#pragma once

#include <chrono>
#include <memory>
#include <optional>
#include <string>
#include <vector>

namespace wendloft::platform {

// What happened to a path, as bits: one notification may carry several.
enum FileChange : unsigned {
  kFileCreated = 1u << 0,    // created, or moved in under this name
  kFileWritten = 1u << 1,    // contents changed
  kFileRemoved = 1u << 2,    // deleted
  kFileRenamed = 1u << 3,    // moved away from this name
  kFileAttributes = 1u << 4  // metadata only (permissions, times)
};

struct FileChangeEvent {
  std::string path;  // the watched folder joined with the entry's name (or the folder itself)
  unsigned changes = 0;
};

struct FileWatchBatch {
  std::vector<FileChangeEvent> events;
  // Notifications were lost (the kernel queue overflowed) or reading them failed: whatever
  // happened since the last batch is unknown.
  bool lost = false;
  // The notification stream has ended; later waits return at once with nothing.
  bool closed = false;
};

class FileWatcher {
 public:
  virtual ~FileWatcher() = default;

  // Starts watching one folder. Adding a folder already watched is harmless. Throws
  // std::system_error (for example when the system's watch limit is reached).
  virtual void add(const std::string& folder) = 0;
  // True while `folder` is watched: a folder that was deleted or moved stops being watched
  // under its old name.
  virtual bool watching(const std::string& folder) const = 0;
  // Waits for notifications until `timeout` passes (nothing: no limit) or interrupt() is
  // called; answers what arrived, possibly nothing.
  virtual FileWatchBatch wait(std::optional<std::chrono::milliseconds> timeout) = 0;
  // Makes the current or the next wait() return at once. Safe from any thread.
  virtual void interrupt() = 0;
};

// The platform's native watcher. Throws std::system_error when it cannot be created, or on a
// platform without one, so callers fall back to polling.
std::unique_ptr<FileWatcher> makeFileWatcher();

}  // namespace wendloft::platform
