/*
 * Locates the rollout file a thread is written to by walking the sessions folder, ranking the
 * matches by modification time and testing them against the thread id. The thread lookup takes its
 * candidates from the collector, so it sees the newest kRolloutCandidateLimit files and none
 * older. File-system failures end as an empty string, a shorter list or no value. Nothing is
 * cached between calls.
 */
#include "codex/rollout_files.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <system_error>

#include "common/strings.h"
#include "platform/files.h"
#include "platform/stat_time.h"
#include "platform/system.h"

namespace wendloft::codex {
namespace {

namespace fs = std::filesystem;

// The length test comes first so that subtracting the suffix length cannot wrap around and prefix
// and suffix cannot overlap: 8 + 6 = 14 bytes, which makes "rollout-.jsonl" the shortest name
// accepted.
bool isRolloutName(const std::string& name) {
  constexpr std::string_view kPrefix = "rollout-", kSuffix = ".jsonl";
  return name.size() >= kPrefix.size() + kSuffix.size() &&
         name.compare(0, kPrefix.size(), kPrefix) == 0 &&
         name.compare(name.size() - kSuffix.size(), kSuffix.size(), kSuffix) == 0;
}

// The last `limit` bytes of the file (all of it when smaller); empty when it cannot be read.
std::string readTail(const std::string& path, std::size_t limit) {
  try {
    auto fd = platform::openPath(path, O_RDONLY);
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0 || !S_ISREG(st.st_mode)) return "";
    const auto size = static_cast<std::size_t>(st.st_size);
    // A file of 600000 bytes with a limit of 524288 is read from offset 75712, which may lie in
    // the middle of a line.
    const std::size_t from = size > limit ? size - limit : 0;
    std::string out(size - from, '\0');
    std::size_t done = 0;
    while (done < out.size()) {
      const ssize_t n =
          ::pread(fd.get(), out.data() + done, out.size() - done, static_cast<off_t>(from + done));
      // A short read just continues the loop; end of file or an error stops it and keeps the bytes
      // read so far.
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    out.resize(done);
    return out;
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace

std::string codexSessionsRoot() {
  const std::string codexHome(strings::trim(platform::env("CODEX_HOME")));
  if (!codexHome.empty()) return (fs::path(codexHome) / "sessions").string();
  const std::string home = platform::homeFolder();
  // Without this test the result would be a path relative to the working directory.
  if (home.empty()) return "";
  return (fs::path(home) / ".codex" / "sessions").string();
}

std::vector<RolloutCandidate> collectRecentRolloutFiles(const std::string& root,
                                                        std::size_t limit) {
  std::vector<RolloutCandidate> found;
  if (root.empty()) return found;
  std::error_code ec;
  fs::recursive_directory_iterator it(root, fs::directory_options::skip_permission_denied, ec);
  for (; !ec && it != fs::recursive_directory_iterator(); it.increment(ec)) {
    // Kept apart from `ec`, so that one entry whose type cannot be read is skipped instead of
    // ending the walk.
    std::error_code typeError;
    if (!it->is_regular_file(typeError) || typeError) continue;
    const std::string name = it->path().filename().string();
    if (!isRolloutName(name)) continue;
    struct stat st {};
    if (::stat(it->path().c_str(), &st) != 0) continue;
    found.push_back({it->path().string(), platform::modificationTimeNanos(st)});
  }
  // Every match must be collected before the cut to `limit`, since the walk order says nothing
  // about age. Equal times fall back to the path, which keeps the order stable between calls.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    return a.modTime != b.modTime ? a.modTime > b.modTime : a.path < b.path;
  });
  if (found.size() > limit) found.resize(limit);
  return found;
}

std::optional<std::string> findRecentRolloutFileForThread(const std::string& root,
                                                          const std::string& threadId) {
  // An empty id would be found in every name and so match the newest file.
  if (threadId.empty()) return std::nullopt;
  const auto candidates = collectRecentRolloutFiles(root, kRolloutCandidateLimit);
  for (const auto& c : candidates) {
    if (fs::path(c.path).filename().string().find(threadId) != std::string::npos) return c.path;
  }
  // Contents are searched only after all names have failed, as this can read up to 128 tails of
  // 512 KiB. A name match in an older file therefore wins over a content match in a newer one.
  for (const auto& c : candidates) {
    if (readTail(c.path, kRolloutContentSearchBytes).find(threadId) != std::string::npos) {
      return c.path;
    }
  }
  return std::nullopt;
}

}  // namespace wendloft::codex
