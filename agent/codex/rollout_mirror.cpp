/*
 * Follows threads by polling their rollout files and passing each new record through the synthesis
 * code to the notification sink. A request seen by observe() adds or bumps a registry entry; the
 * polling thread picks the entries that are due and ticks them without the registry lock. A tick
 * first searches for the file and replays its running turn, and later ticks read from the stored
 * offset onwards. A tick that returns false, or throws, removes the thread from the registry, and
 * a later request can add it afresh.
 */
#include "codex/rollout_mirror.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <vector>

#include "codex/desktop_state.h"
#include "codex/rollout_files.h"
#include "common/log.h"
#include "common/strings.h"
#include "platform/files.h"

namespace wendloft::codex {
namespace {

// Appended bytes are read in pieces of this size, so a burst of output is not held at once.
constexpr std::size_t kReadPiece = 1 << 20;

// Reads [from, to) of the open file into `onBytes`, piece by piece; false on a read error.
template <class Fn>
bool readRange(int fd, std::uint64_t from, std::uint64_t to, Fn&& onBytes) {
  // One buffer serves all pieces, so the view given to `onBytes` holds only during that call. A
  // range of 2.5 MiB arrives as pieces of 1, 1 and 0.5 MiB, or more when reads come back short.
  std::string buffer;
  while (from < to) {
    buffer.resize(static_cast<std::size_t>(std::min<std::uint64_t>(kReadPiece, to - from)));
    const ssize_t n = ::pread(fd, buffer.data(), buffer.size(), static_cast<off_t>(from));
    if (n < 0) return false;
    if (n == 0) break;  // the file shrank while being read
    onBytes(std::string_view(buffer.data(), static_cast<std::size_t>(n)));
    from += static_cast<std::uint64_t>(n);
  }
  return true;
}

}  // namespace

// Params that do not parse count as naming no thread, so observe() ignores such a request instead
// of throwing at its caller.
std::string threadIdOfParams(const protocol::RawJson& params) {
  if (params.empty()) return "";
  try {
    const auto tree = params.parsed();
    return firstNonBlank(tree.if_object(),
                         {"threadId", "thread_id", "conversationId", "conversation_id"});
  } catch (const std::exception&) {
    return "";
  }
}

ThreadRolloutMirror::ThreadRolloutMirror(std::string threadId, std::string sessionsRoot,
                                         NotificationSink send, MirrorClock::time_point now)
    : threadId_(std::move(threadId)),
      sessionsRoot_(std::move(sessionsRoot)),
      send_(std::move(send)),
      startedAt_(now),
      lastActivity_(now) {
  // Copied from the member, because the parameter has already been moved from. The synthesis
  // stamps this id on its notifications.
  state_.threadId = threadId_;
}

void ThreadRolloutMirror::bump(MirrorClock::time_point now) {
  MutexLock lock(mu_);
  lastActivity_ = now;
}

// The lock covers only the look at the shared fields, so bump() does not wait for file reads.
// Idleness is tested first and applies in both phases; the search limit counts from construction,
// so bump() does not extend it.
bool ThreadRolloutMirror::tick(MirrorClock::time_point now) {
  bool known = false;
  {
    MutexLock lock(mu_);
    if (now - lastActivity_ >= kRolloutIdleLimit) return false;
    known = !rolloutPath_.empty();
  }
  if (known) return readAppended(now);
  if (now - startedAt_ < kRolloutSearchLimit) return search(now);
  return false;
}

// Returning true without a path set means "try again at the next tick": no file yet, or one that
// could not be opened or read. Once the replay is done, the result is whether the state still
// wants this thread followed.
bool ThreadRolloutMirror::search(MirrorClock::time_point now) {
  const auto path = findRecentRolloutFileForThread(sessionsRoot_, threadId_);
  if (!path) return true;
  std::string tail;
  std::uint64_t size = 0;
  try {
    auto fd = platform::openPath(*path, O_RDONLY);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return true;
    // Size, device and inode come from the open descriptor, so they describe the very file that is
    // read below, even if the path changes hands meanwhile.
    size = static_cast<std::uint64_t>(st.st_size);
    device_ = st.st_dev;
    inode_ = st.st_ino;
    // A file of 5 MiB is read from offset 1 MiB, so 4 MiB are scanned for the running turn;
    // smaller files are read whole.
    const std::uint64_t from = size > kRolloutBootstrapBytes ? size - kRolloutBootstrapBytes : 0;
    if (!readRange(fd.get(), from, size, [&](std::string_view b) { tail.append(b); })) return true;
  } catch (const std::exception&) {
    return true;
  }
  {
    MutexLock lock(mu_);
    // Set only after the read has succeeded, since a non-empty path is what switches tick() from
    // searching to reading appended bytes. The lock ends before process(), which calls the sink.
    rolloutPath_ = *path;
    lastSize_ = size;
    didBootstrap_ = true;
    lastActivity_ = now;
  }
  process(rolloutBootstrapLines(state_, tail));
  return state_.following();
}

bool ThreadRolloutMirror::readAppended(MirrorClock::time_point now) {
  std::string path;
  std::uint64_t from = 0;
  {
    MutexLock lock(mu_);
    path = rolloutPath_;
    from = lastSize_;
  }
  struct stat st {};
  // The path is looked up anew at each poll, as no descriptor stays open between polls; that is
  // how a removed or replaced file is noticed.
  if (::stat(path.c_str(), &st) != 0) {
    log::line("rollout mirror of thread " + threadId_ + " stops: " + path + " is gone");
    return false;
  }
  if (st.st_dev != device_ || st.st_ino != inode_) {
    // Offsets into the old file mean nothing in a new one; the next read or resume of the
    // thread starts over and replays the new file from its running turn.
    log::line("rollout mirror of thread " + threadId_ + " stops: " + path + " was replaced");
    return false;
  }
  const auto size = static_cast<std::uint64_t>(st.st_size);
  // Nothing new leaves lastActivity_ alone, so a quiet file ends the mirror after
  // kRolloutIdleLimit unless a client bumps it.
  if (size <= from) return true;
  std::vector<std::string> lines;
  try {
    auto fd = platform::openPath(path, O_RDONLY);
    const bool ok = readRange(fd.get(), from, size, [&](std::string_view bytes) {
      // Complete lines are gathered first and processed after the whole range has been read, so a
      // read error sends none of them. An unfinished last line waits in partialLine_ for the next
      // poll.
      partialLine_.feed(bytes, [&](std::string_view line) { lines.emplace_back(line); });
    });
    if (!ok) {
      log::line("rollout mirror of thread " + threadId_ + " stops: cannot read " + path);
      return false;
    }
  } catch (const std::exception& e) {
    log::line("rollout mirror of thread " + threadId_ + " stops: " + e.what());
    return false;
  }
  {
    MutexLock lock(mu_);
    lastSize_ = size;
    lastActivity_ = now;
  }
  process(lines);
  return true;
}

void ThreadRolloutMirror::process(const std::vector<std::string>& lines) {
  for (const auto& line : lines) {
    for (const auto& message : synthesizeRolloutLine(state_, line)) send_(message);
  }
}

RolloutMirror::RolloutMirror(std::string sessionsRoot, NotificationSink send)
    : sessionsRoot_(std::move(sessionsRoot)), send_(std::move(send)), poller_([this] { run(); }) {}

// Setting the flag under the lock keeps the poller from missing it between testing its condition
// and going to sleep. The join waits for a running tick to finish, so the destructor must not run
// on the polling thread, for example from within the sink.
RolloutMirror::~RolloutMirror() {
  {
    MutexLock lock(mu_);
    stopping_ = true;
  }
  wake_.notifyAll();
  poller_.join();
}

void RolloutMirror::observe(std::string_view method, const protocol::RawJson& params) {
  const auto m = strings::trim(method);
  if (m != "thread/read" && m != "thread/resume") return;
  const std::string threadId = threadIdOfParams(params);
  if (threadId.empty()) return;
  const auto now = MirrorClock::now();
  MutexLock lock(mu_);
  // A thread already followed keeps its due time; only its idle clock restarts.
  if (auto found = threads_.find(threadId); found != threads_.end()) {
    found->second.mirror->bump(now);
    return;
  }
  // The first poll runs at once, so a client opening a thread sees its running turn without
  // waiting a whole interval.
  threads_[threadId] = {std::make_shared<ThreadRolloutMirror>(threadId, sessionsRoot_, send_, now),
                        now};
  lock.unlock();
  wake_.notifyAll();
}

std::size_t RolloutMirror::followedCountForTest() const {
  MutexLock lock(mu_);
  return threads_.size();
}

void RolloutMirror::run() {
  MutexLock lock(mu_);
  while (!stopping_) {
    const auto now = MirrorClock::now();
    std::vector<std::shared_ptr<ThreadRolloutMirror>> due;
    // With no thread registered the poller sleeps up to an hour; observe() and the destructor wake
    // it earlier.
    auto next = now + std::chrono::hours(1);
    for (auto& [id, entry] : threads_) {
      if (entry.due <= now) {
        due.push_back(entry.mirror);
        entry.due = now + kRolloutPollInterval;
      }
      next = std::min(next, entry.due);
    }
    if (due.empty()) {
      wake_.waitUntil(lock, next, [&]() WL_REQUIRES(mu_) {
        if (stopping_) return true;
        return std::any_of(threads_.begin(), threads_.end(),
                           [&](const auto& e) { return e.second.due <= MirrorClock::now(); });
      });
      continue;
    }
    // Ticks read files and call the sink, so they run unlocked and observe() stays responsive. The
    // shared pointers in `due` keep the mirrors alive, which also keeps the raw pointers in
    // `stopped` valid.
    lock.unlock();
    std::vector<const ThreadRolloutMirror*> stopped;
    for (const auto& mirror : due) {
      bool keep = false;
      // An exception, including one from the sink, ends this one mirror and not the polling
      // thread: `keep` is still false.
      try {
        keep = mirror->tick(MirrorClock::now());
      } catch (const std::exception& e) {
        log::line("rollout mirror of thread " + mirror->threadId() + " stops: " + e.what());
      }
      if (!keep) stopped.push_back(mirror.get());
    }
    lock.lock();
    // A stopped mirror leaves the registry only when its entry still holds it.
    for (const auto* mirror : stopped) {
      auto found = threads_.find(mirror->threadId());
      if (found != threads_.end() && found->second.mirror.get() == mirror) threads_.erase(found);
    }
  }
}

}  // namespace wendloft::codex
