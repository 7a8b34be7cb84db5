// Turning Codex rollout records into the notifications the app-server would have sent: the
// per-thread synthesis state, the origin read from session_meta, the choice of what a client
// opening a thread replays (the running turn from its beginning), and the notification objects.
// Pure functions over one thread's state; the state belongs to one caller at a time.
#pragma once

#include <boost/json/object.hpp>
#include <map>
#include <set>
#include <string>
#include <string_view>
#include <vector>

namespace wendloft::codex {

struct RolloutCommandCall {
  std::string toolName;
  std::string command;
  std::string cwd;
};

struct RolloutMirrorState {
  std::string threadId;
  bool originKnown = false;
  bool isDesktopOrigin = false;
  std::string activeTurnId;
  std::string reasoningItemId;
  bool hasThinking = false;
  std::map<std::string, RolloutCommandCall> commandCalls;
  std::string cwd;
  // Messages of the active turn already sent, by kind and text: Codex writes one message as
  // several records (an item_completed event and a response_item), and the client sees it once.
  std::set<std::string> sentMessages;

  // Whether records after session_meta are turned into notifications.
  bool following() const { return !originKnown || isDesktopOrigin; }
};

// Applies a session_meta payload: working folder and origin.
void applyRolloutOrigin(RolloutMirrorState& state, const boost::json::object& payload);
// The notifications (compact JSON with sorted keys) for one record, updating the state.
std::vector<std::string> synthesizeRolloutRecord(RolloutMirrorState& state,
                                                 const boost::json::object& record);
// Parses one line (trimmed) and synthesizes it; lines that are not JSON objects give nothing.
std::vector<std::string> synthesizeRolloutLine(RolloutMirrorState& state, std::string_view line);

// The lines of a rollout tail that replay the running turn: its user message (when written
// before task_started), task_started and everything after it; nothing when the last turn has
// completed. session_meta lines met on the way are applied to the state's origin.
std::vector<std::string> rolloutBootstrapLines(RolloutMirrorState& state, std::string_view tail);

// The first 12 lower-case hex digits of the text's SHA-256.
std::string rolloutTextHash(std::string_view text);
// Command output without the header Codex puts in front of it for the model ("Chunk ID: ...",
// "Wall time: ...", ..., "Output:"); other text as it is.
std::string stripCommandOutputPreamble(std::string_view output);

}  // namespace wendloft::codex
