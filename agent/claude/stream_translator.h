// TurnTranslator: turns each output line of one Claude Code turn into the Codex app-server
// notifications the client understands (message and reasoning deltas, tool calls and results,
// user-input requests, the end of the turn), and reports the tool uses the bridge must refuse.
// One translator per turn, used by that turn's stream task only.
#pragma once

#include <map>
#include <string>
#include <string_view>
#include <vector>

namespace wendloft::claude {

struct UnsupportedToolUse {
  std::string id, name, reason;
};

struct Translation {
  std::vector<std::string> notifications;       // each one JSON object text, in order
  std::vector<UnsupportedToolUse> unsupported;  // from the same line (assistant records only)
  std::vector<std::string> questions;  // ids of the questions for the client among notifications
};

class TurnTranslator {
 public:
  TurnTranslator(std::string threadId, std::string turnId);

  // One output line of `claude`. A line that is not a JSON object, or whose record fields have
  // the wrong types, gives nothing; this never throws for bad input.
  Translation translate(std::string_view line);
  // The `result` record has arrived: the turn is over from Claude's side.
  bool sawResult() const { return sawResult_; }

  std::string startedEvent() const;                      // turn/started
  std::string completedEvent() const;                    // turn/completed
  std::string failedEvent(std::string_view text) const;  // turn/failed

 private:
  struct Record;
  void translateStreamEvent(const Record& record, Translation& out);
  void translateAssistant(const Record& record, Translation& out);
  void translateUser(const Record& record, Translation& out) const;
  void translateResult(const Record& record, Translation& out);
  std::string itemPrefix() const;

  // Constant after construction.
  const std::string threadId_;
  const std::string turnId_;
  // The assistant message being streamed; empty until the first message_start.
  std::string assistantMsgId_;
  // Notification method of each tool call seen, by tool-use id; its results use the same one.
  std::map<std::string, std::string, std::less<>> toolMethods_;
  bool sawResult_ = false;
};

}  // namespace wendloft::claude
