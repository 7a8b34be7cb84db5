// The Linux file-change watcher: one inotify descriptor for all folders of a watch, plus an
// eventfd that interrupt() signals so a waiting thread wakes without a notification.
#if defined(__linux__)

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/inotify.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <unordered_map>

#include "common/path.h"
#include "platform/fd.h"
#include "platform/file_watcher.h"
#include "platform/files.h"

namespace wendloft::platform {
namespace {

// IN_ONLYDIR is not an event but a condition for adding: inotify_add_watch fails with ENOTDIR when
// the path is not a folder. The create, delete and move bits cover direct entries only, so a
// subfolder needs its own add().
constexpr std::uint32_t kWatchMask = IN_CREATE | IN_MOVED_TO | IN_MODIFY | IN_DELETE |
                                     IN_MOVED_FROM | IN_ATTRIB | IN_DELETE_SELF | IN_MOVE_SELF |
                                     IN_ONLYDIR;

// One mask may yield several flags. A rename between watched folders arrives as two events: the
// old name becomes kFileRenamed, the new one kFileCreated. Bits without a mapping add nothing, so
// IN_CREATE | IN_ISDIR gives just kFileCreated.
unsigned changesOf(std::uint32_t mask) {
  unsigned out = 0;
  if (mask & (IN_CREATE | IN_MOVED_TO)) out |= kFileCreated;
  if (mask & IN_MODIFY) out |= kFileWritten;
  if (mask & (IN_DELETE | IN_DELETE_SELF)) out |= kFileRemoved;
  if (mask & (IN_MOVED_FROM | IN_MOVE_SELF)) out |= kFileRenamed;
  if (mask & IN_ATTRIB) out |= kFileAttributes;
  return out;
}

class InotifyWatcher : public FileWatcher {
 public:
  InotifyWatcher() {
    // Non-blocking because readEvents() reads until EAGAIN; a blocking descriptor would hang there
    // once the queue is empty.
    inotify_.reset(::inotify_init1(IN_NONBLOCK | IN_CLOEXEC));
    if (!inotify_.valid()) throwErrno(errno, "inotify_init1", "");
    wake_.reset(::eventfd(0, EFD_NONBLOCK | EFD_CLOEXEC));
    if (!wake_.valid()) throwErrno(errno, "eventfd", "");
  }

  void add(const std::string& folder) override {
    const int wd = ::inotify_add_watch(inotify_.get(), folder.c_str(), kWatchMask);
    if (wd < 0) throwErrno(errno, "inotify_add_watch", folder);
    // The kernel keys watches by inode: a folder renamed inside the tree and added again under
    // its new name keeps its descriptor, which from now on reports the new name.
    auto [it, added] = folders_.try_emplace(wd, folder);
    if (!added && it->second != folder) {
      wds_.erase(it->second);
      it->second = folder;
    }
    wds_[folder] = wd;
  }

  bool watching(const std::string& folder) const override { return wds_.contains(folder); }

  FileWatchBatch wait(std::optional<std::chrono::milliseconds> timeout) override {
    FileWatchBatch batch;
    if (closed_) {
      batch.closed = true;
      return batch;
    }
    pollfd fds[2] = {{inotify_.get(), POLLIN, 0}, {wake_.get(), POLLIN, 0}};
    // No timeout becomes -1, which poll takes as waiting without limit. A negative timeout is
    // raised to 0 so that it cannot turn into that: -5 ms checks once and returns.
    const int ms = timeout ? static_cast<int>(std::max<std::int64_t>(timeout->count(), 0)) : -1;
    const int n = ::poll(fds, 2, ms);
    if (n < 0) {
      if (errno != EINTR) batch.lost = true;
      return batch;
    }
    if (fds[1].revents != 0) {
      // The read sets the eventfd counter back to 0, so several interrupts end in one wake.
      // Without it every later poll would return at once.
      std::uint64_t count = 0;
      [[maybe_unused]] const ssize_t r = ::read(wake_.get(), &count, sizeof count);
    }
    if (fds[0].revents & (POLLERR | POLLHUP | POLLNVAL)) {
      closed_ = true;
      batch.closed = true;
      return batch;
    }
    if (fds[0].revents & POLLIN) readEvents(batch);
    return batch;
  }

  void interrupt() override {
    // The counter stays readable until wait() reads it, so an interrupt that comes between two
    // waits ends the next one at once.
    const std::uint64_t one = 1;
    [[maybe_unused]] const ssize_t r = ::write(wake_.get(), &one, sizeof one);
  }

 private:
  void readEvents(FileWatchBatch& batch) {
    alignas(inotify_event) char buf[64 * 1024];
    while (true) {
      const ssize_t n = ::read(inotify_.get(), buf, sizeof buf);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno != EAGAIN) batch.lost = true;
        return;
      }
      if (n == 0) return;
      for (ssize_t off = 0; off < n;) {
        const auto* ev = reinterpret_cast<const inotify_event*>(buf + off);
        // Records vary in length: ev->len counts the name with its padding, so a 16-byte header
        // with len 16 puts the next record 32 bytes on.
        off += static_cast<ssize_t>(sizeof(inotify_event) + ev->len);
        handle(*ev, batch);
      }
    }
  }

  void handle(const inotify_event& ev, FileWatchBatch& batch) {
    // Tested before the lookup: an overflow event carries descriptor -1, which no folder has, and
    // would be dropped unnoticed.
    if (ev.mask & IN_Q_OVERFLOW) {
      batch.lost = true;
      return;
    }
    const auto it = folders_.find(ev.wd);
    if (it == folders_.end()) return;
    if (ev.mask & IN_IGNORED) {
      // The kernel dropped the watch (folder deleted or its file system unmounted).
      wds_.erase(it->second);
      folders_.erase(it);
      return;
    }
    const unsigned changes = changesOf(ev.mask);
    if (changes == 0) return;
    // An event about the watched folder itself has no name and reports the folder's path;
    // otherwise "x.c" under "/a/src" gives "/a/src/x.c". The name is padded with NULs, so it is
    // read as a C string.
    const std::string name = ev.len > 0 ? std::string(ev.name) : std::string();
    batch.events.push_back({name.empty() ? it->second : path::join(it->second, name), changes});
  }

  UniqueFd inotify_;
  UniqueFd wake_;
  bool closed_ = false;
  std::unordered_map<int, std::string> folders_;  // watch descriptor -> folder
  std::unordered_map<std::string, int> wds_;      // folder -> watch descriptor
};

}  // namespace

std::unique_ptr<FileWatcher> makeFileWatcher() { return std::make_unique<InotifyWatcher>(); }

}  // namespace wendloft::platform

#endif  // __linux__
