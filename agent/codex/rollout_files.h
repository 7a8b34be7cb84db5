// Finding Codex rollout files: the sessions folder, the newest rollout files under it, and the
// one that belongs to a thread (by file name, else by the thread id in the file's last bytes).
// Pure file-system reads; safe from any thread.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

namespace wendloft::codex {

inline constexpr std::size_t kRolloutCandidateLimit = 128;
inline constexpr std::size_t kRolloutContentSearchBytes = 524288;

struct RolloutCandidate {
  std::string path;
  std::int64_t modTime = 0;  // nanoseconds since the Unix epoch
};

// $CODEX_HOME/sessions when CODEX_HOME is set (trimmed, non-empty), else ~/.codex/sessions;
// empty when neither is known.
std::string codexSessionsRoot();
// Files named rollout-*.jsonl anywhere under `root`, newest first, at most `limit`. Unreadable
// entries are skipped; an empty or missing root gives nothing.
std::vector<RolloutCandidate> collectRecentRolloutFiles(const std::string& root, std::size_t limit);
std::optional<std::string> findRecentRolloutFileForThread(const std::string& root,
                                                          const std::string& threadId);

}  // namespace wendloft::codex
