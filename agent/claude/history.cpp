/*
 * Reads session files from disk in two ways: as one summary per file for listings, and as a page
 * of history items for a single session. A listing walks project folders and their files, asks the
 * cache first, and on a miss folds sampled records into a DiskThread one at a time. A page load
 * resolves the id to a path, then scans the whole file while holding on to just the newest items.
 * Both paths get their items from decodeClaudeHistoryEntry. The summary cache is the state that
 * calls share, and page loads do not touch it.
 */
#include "claude/history.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <deque>
#include <filesystem>
#include <map>
#include <system_error>

#include "claude/history_items.h"
#include "claude/json_fields.h"
#include "claude/session_files.h"
#include "claude/text_clamp.h"
#include "common/mutex.h"
#include "common/strings.h"
#include "common/thread_annotations.h"
#include "platform/files.h"
#include "platform/stat_time.h"
#include "platform/system.h"

namespace wendloft::claude {
namespace {

namespace fs = std::filesystem;

constexpr std::string_view kSessionSuffix = ".jsonl";
constexpr std::string_view kDefaultTitle = "Claude";

// Summaries by session file path, valid while the file's size and modification time stay.
class SummaryCache {
 public:
  // Hands back a copy made under the lock, so the caller may change it freely. An entry whose size
  // or time differs counts as a miss and stays in place until store replaces it.
  std::optional<DiskThread> lookup(const std::string& path, std::int64_t size,
                                   std::int64_t modTime) {
    MutexLock lock(mu_);
    const auto it = entries_.find(path);
    if (it == entries_.end() || it->second.size != size || it->second.modTime != modTime) {
      return std::nullopt;
    }
    return it->second.thread;
  }

  void store(const std::string& path, std::int64_t size, std::int64_t modTime,
             const DiskThread& thread) {
    MutexLock lock(mu_);
    entries_.insert_or_assign(path, Entry{size, modTime, thread});
  }

  void clear() {
    MutexLock lock(mu_);
    entries_.clear();
  }

 private:
  struct Entry {
    std::int64_t size = 0;
    std::int64_t modTime = 0;
    DiskThread thread;
  };
  Mutex mu_;
  std::map<std::string, Entry, std::less<>> entries_ WL_GUARDED_BY(mu_);
};

// The function-local static is built on first use, and the language makes that initialisation safe
// when several threads arrive at once.
SummaryCache& summaryCache() {
  static SummaryCache cache;
  return cache;
}

// The sub-folders of the projects root, in name order; none when the root cannot be read.
std::vector<fs::path> projectFolders(const std::string& root) {
  std::vector<fs::path> out;
  std::error_code ec;
  // The error_code overloads keep the walk from throwing: a root that cannot be opened gives no
  // folders, and a failure midway ends the loop with the folders found so far.
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    // A separate code, so an entry whose type cannot be determined is skipped without ending the
    // loop, which stops on `ec`.
    std::error_code typeEc;
    if (it->is_directory(typeEc)) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Selects by name alone. The suffix checked here is what allows summarizeClaudeSessionFile to cut
// it off by length.
std::vector<fs::path> sessionFilesIn(const fs::path& folder) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (fs::directory_iterator it(folder, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.ends_with(kSessionSuffix)) out.push_back(it->path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

// Folds one record into the summary. Records must come in file order: cwd, time, model and an
// explicit title are overwritten by later records, while the preview keeps the first non-empty
// item.
void applyRecord(const boost::json::object& record, DiskThread& thread) {
  if (const auto cwd = strings::trim(stringField(record, "cwd")); !cwd.empty()) {
    thread.cwd = std::string(cwd);
  }
  if (const auto ts = strings::trim(stringField(record, "timestamp")); !ts.empty()) {
    thread.updatedAt = std::string(ts);
  }
  if (const boost::json::object* message = objectField(record, "message")) {
    if (const auto model = strings::trim(stringField(*message, "model")); !model.empty()) {
      thread.model = std::string(model);
    }
  }
  if (const auto title = firstNonBlank(record, {"aiTitle", "title"}); !title.empty()) {
    thread.title = std::string(title);
  }
  for (const HistoryItem& item : decodeClaudeHistoryEntry(record)) {
    if (item.text.empty()) continue;
    if (thread.preview.empty()) thread.preview = clampPreview(item.text, kPreviewMaxBytes);
    // The first user text stands in until a record carries a title. With "Fix the build" as the
    // first message the title becomes that; a later aiTitle "Build repair" replaces it, and
    // further messages change nothing because the title is no longer the default.
    if (thread.title == kDefaultTitle && item.role == "user") {
      thread.title = clampPreview(item.text, kTitleMaxBytes);
    }
  }
}

// A large file is summarised from its first and last 128 KiB: the title and first message are
// near the start, the latest time and model near the end, and a listing stays cheap however
// long the sessions grow.
void applySampledRecords(int fd, std::int64_t size, DiskThread& thread) {
  const auto apply = [&](const boost::json::object& record) { applyRecord(record, thread); };
  // At two samples or less the file is read whole. Above that, head and tail cannot overlap, so no
  // record is applied twice.
  if (size <= static_cast<std::int64_t>(2 * kSummarySampleBytes)) {
    forEachRecordIn(readRange(fd, 0, static_cast<std::size_t>(size)), apply);
    return;
  }
  forEachRecordIn(readRange(fd, 0, kSummarySampleBytes), apply);
  // For 300000 bytes the head covers offsets 0 to 131071 and the tail starts at 168928; the 37856
  // bytes between them are not read.
  const std::string tail =
      readRange(fd, size - static_cast<std::int64_t>(kSummarySampleBytes), kSummarySampleBytes);
  const std::size_t firstBreak = tail.find('\n');
  // The tail starts inside a line; with no line break at all it holds no whole record.
  if (firstBreak == std::string::npos) return;
  forEachRecordIn(std::string_view(tail).substr(firstBreak + 1), apply);
}

// Nullopt when the file cannot be read or has no id.
std::optional<DiskThread> summarizeClaudeSessionFile(const fs::path& path) {
  // The name must end in the session suffix, or the subtraction below would wrap around.
  // "abc.jsonl" gives the id "abc", and a file named just ".jsonl" gives an empty id and no
  // summary.
  std::string id = path.filename().string();
  id.resize(id.size() - kSessionSuffix.size());
  if (id.empty()) return std::nullopt;
  try {
    const std::string pathText = path.string();
    // The file is examined before it is read, so the cache key is never newer than the content. If
    // the session grows in between, the next listing sees another size and reads it again.
    const struct stat st = platform::statPath(pathText);
    const std::int64_t size = st.st_size;
    const std::int64_t modTime = platform::modificationTimeNanos(st);
    if (auto cached = summaryCache().lookup(pathText, size, modTime)) return cached;

    DiskThread thread;
    thread.id = std::move(id);
    thread.title = std::string(kDefaultTitle);
    {
      const platform::UniqueFd fd = platform::openPath(pathText, O_RDONLY);
      applySampledRecords(fd.get(), size, thread);
    }
    // Without a timestamp in the sampled records, the file's own modification time gives the
    // listing something to sort by.
    if (thread.updatedAt.empty()) thread.updatedAt = rfc3339Local(modTime);
    summaryCache().store(pathText, size, modTime, thread);
    return thread;
  } catch (const std::exception&) {
    // A failure costs this one session, not the listing: a file removed after the folder was
    // walked is simply left out, and nothing is cached for it.
    return std::nullopt;
  }
}

bool isLiteralSessionId(std::string_view id) {
  if (id.empty() || id == "." || id == "..") return false;
  // The explicit length 6 keeps the final NUL in the set; without it the view would end before
  // that character. A NUL inside an id would cut the path short at c_str(), and a separator would
  // lead out of the project folder.
  return id.find_first_of(std::string_view("/\\*?[\0", 6)) == std::string_view::npos;
}

void writeIfSet(protocol::JsonWriter& w, std::string_view key, std::string_view value) {
  if (value.empty()) return;
  w.key(key);
  w.string(value);
}

}  // namespace

// The calls follow the key order promised in the header, so a new field belongs at its sorted
// place. The id and title are written even when empty.
void DiskThread::writeSummary(protocol::JsonWriter& w) const {
  w.beginObject();
  writeIfSet(w, "cwd", cwd);
  w.key("id");
  w.string(id);
  writeIfSet(w, "model", model);
  writeIfSet(w, "preview", preview);
  w.key("source");
  w.string("claude");
  w.key("title");
  w.string(title);
  writeIfSet(w, "updatedAt", updatedAt);
  w.endObject();
}

// Does not check that the folder exists; a missing one shows up as an empty list from
// projectFolders.
std::optional<std::string> claudeProjectsRoot() {
  const std::string home = platform::homeFolder();
  if (home.empty()) return std::nullopt;
  return home + "/.claude/projects";
}

std::vector<DiskThread> listClaudeSessionThreads() {
  std::vector<DiskThread> threads;
  const auto root = claudeProjectsRoot();
  if (!root) return threads;
  for (const fs::path& folder : projectFolders(*root)) {
    for (const fs::path& file : sessionFilesIn(folder)) {
      if (auto thread = summarizeClaudeSessionFile(file)) threads.push_back(std::move(*thread));
    }
  }
  // The stable sort leaves threads with equal times in folder and file order, so repeated listings
  // agree.
  std::stable_sort(threads.begin(), threads.end(), [](const DiskThread& a, const DiskThread& b) {
    return a.updatedAt > b.updatedAt;
  });
  return threads;
}

std::string findClaudeSessionPath(std::string_view rawId) {
  const auto root = claudeProjectsRoot();
  const std::string_view id = strings::trim(rawId);
  if (!root || !isLiteralSessionId(id)) return {};
  const std::string fileName = std::string(id) + std::string(kSessionSuffix);
  std::vector<std::string> matches;
  for (const fs::path& folder : projectFolders(*root)) {
    const std::string candidate = (folder / fileName).string();
    struct stat st {};
    // Requires a regular file, so a folder that happens to bear the session's name is not a match.
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode)) matches.push_back(candidate);
  }
  if (matches.empty()) return {};
  // The first match is not necessarily the smallest text: folders were sorted as paths, element by
  // element, which puts "a" before "a-b", but as text "a-b/x.jsonl" precedes "a/x.jsonl" because
  // '-' sorts below '/'.
  return *std::min_element(matches.begin(), matches.end());
}

std::optional<SessionWindow> loadClaudeSessionWindow(std::string_view id, int cursor, int limit,
                                                     bool newestFirst) {
  const std::string path = findClaudeSessionPath(id);
  if (path.empty()) return std::nullopt;
  const platform::UniqueFd fd = platform::openPath(path, O_RDONLY);

  SessionWindow window;
  window.id = std::string(strings::trim(id));
  const std::size_t skip = cursor > 0 ? static_cast<std::size_t>(cursor) : 0;
  // Zero means no bound. A negative cursor has already become 0, so cursor 2 with limit 3 keeps 5
  // items.
  const std::size_t keep = limit > 0 ? skip + static_cast<std::size_t>(limit) : 0;
  // Only the newest cursor + limit items can end up in the page, so older ones are dropped as
  // the scan goes: memory stays bounded by the page however long the session is.
  std::deque<std::string> items;
  forEachRecordOf(fd.get(), kSessionMaxLine, [&](const boost::json::object& record) {
    if (const auto cwd = strings::trim(stringField(record, "cwd")); !cwd.empty()) {
      window.cwd = std::string(cwd);
    }
    if (const boost::json::object* message = objectField(record, "message")) {
      if (const auto model = strings::trim(stringField(*message, "model")); !model.empty()) {
        window.model = std::string(model);
      }
    }
    for (const HistoryItem& item : decodeClaudeHistoryEntry(record)) {
      // Counted before older items are dropped, so the total covers the whole file and can decide
      // whether a next cursor is needed.
      ++window.total;
      // Rendered to text at once, since the item's views point into a record that lasts only for
      // this callback.
      items.push_back(item.json());
      if (keep > 0 && items.size() > keep) items.pop_front();
    }
  });

  // Without a limit the cursor and newestFirst are ignored, and nextCursor stays empty because
  // nothing is left out.
  if (limit <= 0) {
    window.messages.assign(std::make_move_iterator(items.begin()),
                           std::make_move_iterator(items.end()));
    return window;
  }
  // `items` holds the newest `keep` items, oldest first; the page is the oldest `limit` of
  // them once the newest `skip` are set aside.
  const std::size_t available = items.size() > skip ? items.size() - skip : 0;
  const std::size_t taken = std::min(available, static_cast<std::size_t>(limit));
  // With 10 items, cursor 2 and limit 3, `items` holds the 6th to 10th; setting 2 aside leaves the
  // 6th to 8th as the page. The min keeps the iterator from passing the beginning when the cursor
  // exceeds what is held, which gives an empty page.
  const auto pageEnd = items.end() - static_cast<std::ptrdiff_t>(std::min(skip, items.size()));
  const auto pageBegin = pageEnd - static_cast<std::ptrdiff_t>(taken);
  window.messages.assign(std::make_move_iterator(pageBegin), std::make_move_iterator(pageEnd));
  if (newestFirst) std::reverse(window.messages.begin(), window.messages.end());
  // In that example 2 + 3 is below 10, so the next cursor is "5". Cursor 8 yields the last two
  // items, reaches 10 and sets none.
  if (skip + taken < static_cast<std::size_t>(window.total)) {
    window.nextCursor = std::to_string(skip + taken);
  }
  return window;
}

void clearClaudeSummaryCacheForTest() { summaryCache().clear(); }

}  // namespace wendloft::claude
