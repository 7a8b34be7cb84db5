// The history items of one Claude Code session record (a line of a session file): user and
// assistant text, reasoning, tool calls and tool results, in the shape the client uses for
// Codex history. Pure functions.
#pragma once

#include <boost/json/object.hpp>
#include <string>
#include <string_view>
#include <vector>

namespace wendloft::claude {

// Views point into the record the item was decoded from and into static texts; an item must
// not outlive its record.
struct HistoryItem {
  std::string_view kind;       // chat, reasoning, command, fileChange or tool
  std::string_view role;       // user, assistant or system
  std::string text;            // trimmed
  std::string_view turnId;     // the record's uuid, else its sessionId; may be empty
  std::string_view timestamp;  // may be empty
  std::string_view id;         // the block's id (tool-use id for results); may be empty
  std::string_view cwd;        // may be empty

  // {"cwd"?,"id"?,"kind","role","text","timestamp","turnId","type"}: keys in byte order, `id`
  // and `cwd` only when not empty, `type` repeating the kind.
  std::string json() const;
};

std::vector<HistoryItem> decodeClaudeHistoryEntry(const boost::json::object& record);

}  // namespace wendloft::claude
