// Fuzz target: the Codex desktop app's IPC socket as the desktop follower reads it: frames
// assembled from chunks, each body parsed, and the thread state changes it broadcasts applied
// and projected into pending actions, as the follower does for a thread it follows.
#include <cstdlib>
#include <map>

#include "codex/desktop_state.h"
#include "codex/ipc_frame.h"
#include "fuzz_support.h"
#include "protocol/json_reader.h"

namespace json = boost::json;

namespace {

using States = std::map<std::string, json::object>;

void handleBody(const std::string& body, States& states) {
  json::value decoded;
  try {
    decoded = wendloft::protocol::parseJson(body);
  } catch (const std::exception&) {
    return;  // the follower skips a frame that is not JSON
  }
  const auto* envelope = decoded.if_object();
  if (envelope == nullptr) return;
  (void)wendloft::codex::desktopRequestIDKey(
      envelope->contains("requestId") ? envelope->at("requestId") : json::value());
  if (wendloft::codex::firstNonBlank(envelope, {"method"}) != "thread-stream-state-changed") {
    return;
  }
  const auto* paramsValue = envelope->if_contains("params");
  const auto* params = paramsValue != nullptr ? paramsValue->if_object() : nullptr;
  if (params == nullptr) return;
  const std::string threadId =
      wendloft::codex::firstNonBlank(params, {"conversationId", "conversation_id", "threadId"});
  if (threadId.empty()) return;
  const auto* changeValue = params->if_contains("change");
  const auto* change = changeValue != nullptr ? changeValue->if_object() : nullptr;
  std::optional<json::object> state;
  if (auto found = states.find(threadId); found != states.end()) state = found->second;
  auto next = wendloft::codex::applyDesktopConversationStateChange(state, change);
  if (!next) return;
  (void)wendloft::codex::projectDesktopPendingActions(threadId, *next);
  states[threadId] = std::move(*next);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto in = wendloft::fuzz::chunkedInput(wendloft::fuzz::asText(data, size));
  wendloft::codex::IpcFrameAssembler frames;
  States states;
  bool failed = false;
  wendloft::fuzz::inChunks(in.stream, in.sizes, [&](std::string_view chunk) {
    if (failed) return;
    failed = frames
                 .feed(chunk,
                       [&](std::string&& body) {
                         if (body.empty() || body.size() > wendloft::codex::kMaxIpcFrame) {
                           std::abort();
                         }
                         handleBody(body, states);
                       })
                 .has_value();
  });
  return 0;
}
