// Claude Code's own session files (~/.claude/projects/<project>/<session id>.jsonl) read as
// threads: a summary per session for listings (title, preview, time; cached per file size and
// modification time) and a page of a session's history items counted from the newest end.
// Every function may be called from any thread; the summary cache has its own lock, which is
// never held while a file is read.
#pragma once

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/json_writer.h"

namespace wendloft::claude {

inline constexpr std::size_t kPreviewMaxBytes = 160;
inline constexpr std::size_t kTitleMaxBytes = 48;
// Listings read at most the first and the last of these of a large session file.
inline constexpr std::size_t kSummarySampleBytes = 128 * 1024;
inline constexpr std::size_t kSessionMaxLine = 16 * 1024 * 1024;

struct DiskThread {
  std::string id, cwd, model, title;
  std::string preview;  // already clamped to kPreviewMaxBytes (plus "…")
  std::string updatedAt;

  // {"cwd"?,"id","model"?,"preview"?,"source":"claude","title","updatedAt"?}, keys in byte
  // order, the optional ones left out when empty.
  void writeSummary(protocol::JsonWriter& w) const;
};

// $HOME/.claude/projects; nullopt when the home folder is unknown.
std::optional<std::string> claudeProjectsRoot();

// Every readable session on disk, newest first (by updatedAt as text). Never fails: unreadable
// folders, files and lines are skipped.
std::vector<DiskThread> listClaudeSessionThreads();

struct SessionWindow {
  std::string id, cwd, model;
  std::vector<std::string> messages;  // history item JSON texts
  std::string nextCursor;             // empty when nothing older is left
  int total = 0;                      // items in the whole file
};

// Items [cursor, cursor + limit) counted from the newest, newest first when `newestFirst`, else
// oldest first; with limit <= 0 every item, oldest first. nullopt when no file exists for the
// id; throws std::system_error when the file cannot be opened or read.
std::optional<SessionWindow> loadClaudeSessionWindow(std::string_view id, int cursor, int limit,
                                                     bool newestFirst);

// The session file of `id` in any project folder (the first in path order); empty when none.
// The id is taken literally: one holding a path separator, a ".." element or a glob character
// names no file.
std::string findClaudeSessionPath(std::string_view id);

// Forgets every cached summary, so a test starts from a cold cache.
void clearClaudeSummaryCacheForTest();

}  // namespace wendloft::claude
