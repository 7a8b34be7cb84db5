// The Codex desktop app's conversation state as the desktop follower keeps it: a first state
// seeded from a thread/read or thread/resume answer, the desktop's state changes (snapshots and
// patch lists) applied to it, and the pending approval and question requests projected from it.
// Pure functions over JSON values: callable from any thread, no state, no locks.
#pragma once

#include <boost/json/array.hpp>
#include <boost/json/object.hpp>
#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace wendloft::codex {

// A desktop request shown to the client: its key, method and thread.
struct DesktopActionRoute {
  std::string requestId;
  std::string method;
  std::string threadId;
  bool operator==(const DesktopActionRoute&) const = default;
};

// A projected request with the parameters the client is shown.
struct DesktopAction {
  DesktopActionRoute route;
  boost::json::object params;
};

struct SeededDesktopState {
  std::optional<boost::json::object> state;
  std::string threadId;
};

// The request methods that are shown to the client.
bool isDesktopActionMethod(std::string_view method);

SeededDesktopState seedDesktopConversationStateFromThreadRead(std::string_view line);
// Every pending request found in the turns' request lists and item requests, in order.
boost::json::array collectDesktopRequestsFromTurns(const boost::json::value* turns);
// The state after one change; none when the change gives none (a snapshot without a state).
std::optional<boost::json::object> applyDesktopConversationStateChange(
    const std::optional<boost::json::object>& state, const boost::json::object* change);
bool isDesktopPatchChange(const boost::json::object& change);
bool isDesktopSnapshotChange(const boost::json::object& change);
// Applies one patch in place; a patch that cannot be applied leaves `root` as it was.
void applyDesktopPatch(boost::json::object& root, const boost::json::object& patch);
std::vector<DesktopAction> projectDesktopPendingActions(std::string_view threadId,
                                                        const boost::json::object& state);

// A request id as a key: a trimmed string, or a whole number in decimal; else empty.
std::string desktopRequestIDKey(const boost::json::value& id);
// The same for raw JSON text; empty for empty text, null or text that does not decode.
std::string desktopRequestIDKeyFromJSON(std::string_view raw);

// The first non-blank string among `keys` of `object`, trimmed; empty when there is none.
std::string firstNonBlank(const boost::json::object* object,
                          std::initializer_list<std::string_view> keys);

}  // namespace wendloft::codex
