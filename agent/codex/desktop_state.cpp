/*
 * Turns loosely shaped JSON into a conversation state and a list of actions. A raw answer line
 * enters through seedDesktopConversationStateFromThreadRead, later changes go through
 * applyDesktopConversationStateChange, and projectDesktopPendingActions reads only the "requests"
 * array of the state it is given. For that reason seeding gathers requests scattered over turns
 * and items into that one array. Input of an unexpected shape is skipped or gives an empty result,
 * and alternative key spellings are tried in a fixed order. Nothing is kept between calls, so the
 * caller holds the state and passes it in again.
 */
#include "codex/desktop_state.h"

#include <cmath>
#include <cstdio>
#include <limits>

#include "common/strings.h"
#include "protocol/json_reader.h"

namespace wendloft::codex {
namespace {

namespace json = boost::json;

// Matched exactly, case included; a request whose method is not listed here never becomes an
// action.
constexpr std::string_view kActionMethods[] = {
    "item/commandExecution/requestApproval",
    "item/fileChange/requestApproval",
    "item/fileRead/requestApproval",
    "item/permissions/requestApproval",
    "item/tool/requestUserInput",
    "item/tool/request_user_input",
    "tool/requestUserInput",
    "tool/request_user_input",
};

// A null parent, a missing key and a value of another type all give null, so lookups can be
// chained unchecked. The result points into the parent and lasts only while that is alive and
// unchanged.
const json::object* objectAt(const json::object* parent, std::string_view key) {
  if (parent == nullptr) return nullptr;
  const auto* v = parent->if_contains(key);
  return v == nullptr ? nullptr : v->if_object();
}

const json::array* arrayAt(const json::object* parent, std::string_view key) {
  if (parent == nullptr) return nullptr;
  const auto* v = parent->if_contains(key);
  return v == nullptr ? nullptr : v->if_array();
}

const json::object* firstObject(std::initializer_list<const json::object*> candidates) {
  for (const auto* c : candidates) {
    if (c != nullptr) return c;
  }
  return nullptr;
}

// A number without fraction as a 64-bit integer, when it has one.
std::optional<long long> wholeNumber(const json::value& v) {
  if (const auto* i = v.if_int64()) return *i;
  if (const auto* u = v.if_uint64()) {
    // A larger value would turn negative in the cast below.
    if (*u > static_cast<std::uint64_t>(std::numeric_limits<long long>::max())) return std::nullopt;
    return static_cast<long long>(*u);
  }
  // 3.0 gives 3, while 3.5, NaN and infinity give nothing. The range check has to precede the
  // cast, which is undefined for a double that does not fit.
  if (const auto* d = v.if_double()) {
    // Beyond 2^63 a double no longer names one integer we can print in decimal.
    if (!std::isfinite(*d) || std::trunc(*d) != *d || std::fabs(*d) >= 9.2e18) return std::nullopt;
    return static_cast<long long>(*d);
  }
  return std::nullopt;
}

// An object step may be a number: 0 addresses the member named "0".
std::optional<std::string> patchKey(const json::value& v) {
  if (const auto* s = v.if_string()) return std::string(s->data(), s->size());
  if (auto n = wholeNumber(v)) return std::to_string(*n);
  return std::nullopt;
}

// Takes a number or its decimal text, so 2, "2" and "+2" are the same index. Negative values are
// returned as they are, and applyDesktopPatch refuses them.
std::optional<long long> patchIndex(const json::value& v) {
  if (auto n = wholeNumber(v)) return n;
  if (const auto* s = v.if_string()) {
    const std::string text(s->data(), s->size());
    if (text.empty()) return std::nullopt;
    std::size_t at = (text[0] == '-' || text[0] == '+') ? 1 : 0;
    if (at == text.size()) return std::nullopt;
    // Checked by hand because std::stoll stops at the first non-digit and would read "12x" as 12.
    for (std::size_t i = at; i < text.size(); ++i) {
      if (text[i] < '0' || text[i] > '9') return std::nullopt;
    }
    // Digits alone do not guarantee a fit: std::stoll throws when the number exceeds a long long.
    try {
      return std::stoll(text);
    } catch (const std::exception&) {
      return std::nullopt;
    }
  }
  return std::nullopt;
}

// Trimmed and lower-cased, so " Patches " counts as "patches"; a missing or non-string type gives
// "", which matches no known kind.
std::string changeType(const json::object& change) {
  const auto* t = change.if_contains("type");
  if (t == nullptr || !t->is_string()) return "";
  return strings::toLower(strings::trim(std::string_view(t->as_string())));
}

}  // namespace

std::string firstNonBlank(const json::object* object,
                          std::initializer_list<std::string_view> keys) {
  if (object == nullptr) return "";
  for (auto key : keys) {
    const auto* v = object->if_contains(key);
    if (v == nullptr || !v->is_string()) continue;
    const auto text = strings::trim(std::string_view(v->as_string()));
    if (!text.empty()) return std::string(text);
  }
  return "";
}

bool isDesktopActionMethod(std::string_view method) {
  for (auto m : kActionMethods) {
    if (m == method) return true;
  }
  return false;
}

// Copies requests turn by turn, the turn's own lists before those of its items. Duplicates are not
// removed, and completed requests are copied too; projectDesktopPendingActions drops the latter.
json::array collectDesktopRequestsFromTurns(const json::value* turns) {
  json::array out;
  const auto* list = turns == nullptr ? nullptr : turns->if_array();
  if (list == nullptr) return out;
  for (const auto& turnValue : *list) {
    const auto* turn = turnValue.if_object();
    if (turn == nullptr) continue;
    for (auto key : {"requests", "pendingRequests", "pending_requests"}) {
      if (const auto* requests = arrayAt(turn, key)) {
        for (const auto& r : *requests) out.push_back(r);
      }
    }
    const auto* items = arrayAt(turn, "items");
    if (items == nullptr) continue;
    for (const auto& itemValue : *items) {
      // May be null for an item that is no object; objectAt accepts that.
      const auto* item = itemValue.if_object();
      for (auto key : {"request", "approvalRequest", "approval_request"}) {
        if (const auto* request = objectAt(item, key)) out.push_back(*request);
      }
    }
  }
  return out;
}

SeededDesktopState seedDesktopConversationStateFromThreadRead(std::string_view line) {
  SeededDesktopState seeded;
  if (strings::trim(line).empty()) return seeded;
  json::value decoded;
  try {
    decoded = protocol::parseJson(line);
  } catch (const std::exception&) {
    return seeded;
  }
  const auto* top = decoded.if_object();
  if (top == nullptr) return seeded;
  const auto* result = objectAt(top, "result");
  // An answer without a "result" object is read as if it were the result itself.
  if (result == nullptr) result = top;
  const auto* thread = firstObject({objectAt(result, "thread"), objectAt(top, "thread")});
  const auto* found =
      firstObject({objectAt(result, "conversationState"), objectAt(result, "conversation_state"),
                   objectAt(top, "conversationState"), objectAt(top, "conversation_state")});
  const json::value* threadTurns = thread == nullptr ? nullptr : thread->if_contains("turns");

  json::object state;
  if (found != nullptr) {
    // A ready conversation state wins over one built from the thread, which holds just turns and
    // requests.
    state = *found;
  } else if (thread != nullptr) {
    state["turns"] = threadTurns != nullptr ? *threadTurns : json::value(json::array());
    state["requests"] = collectDesktopRequestsFromTurns(threadTurns);
  } else {
    return seeded;
  }
  const auto* requests = arrayAt(&state, "requests");
  // An empty list is treated like a missing one, because the requests may be recorded only inside
  // the turns.
  if (requests == nullptr || requests->empty()) {
    const auto* stateTurns = state.if_contains("turns");
    // Collected into a local first: stateTurns points into state, and inserting "requests" there
    // may move its members.
    json::array collected =
        collectDesktopRequestsFromTurns(stateTurns != nullptr ? stateTurns : threadTurns);
    state["requests"] = std::move(collected);
  }
  seeded.threadId =
      firstNonBlank(result, {"threadId", "thread_id", "conversationId", "conversation_id"});
  if (seeded.threadId.empty()) {
    seeded.threadId =
        firstNonBlank(top, {"threadId", "thread_id", "conversationId", "conversation_id"});
  }
  if (seeded.threadId.empty()) {
    // "id" is tried on the thread object only, since at the top level of a JSON-RPC answer it
    // names the request. The thread id can still end up empty while a state is returned.
    seeded.threadId =
        firstNonBlank(thread, {"id", "threadId", "thread_id", "conversationId", "conversation_id"});
  }
  seeded.state = std::move(state);
  return seeded;
}

bool isDesktopPatchChange(const json::object& change) { return changeType(change) == "patches"; }
bool isDesktopSnapshotChange(const json::object& change) {
  return changeType(change) == "snapshot";
}

// Finds the container that holds the last path element, then changes that one element. For path
// ["requests", 0, "completed"] the walk goes from the root to the array to its first entry, where
// "completed" is set or erased. Every check comes before the single change, so an early return
// leaves the root untouched.
void applyDesktopPatch(json::object& root, const json::object& patch) {
  const auto* path = arrayAt(&patch, "path");
  if (path == nullptr || path->empty()) return;
  std::string op;
  if (const auto* o = patch.if_contains("op"); o != nullptr && o->is_string()) {
    op = strings::toLower(strings::trim(std::string_view(o->as_string())));
  }
  if (op != "add" && op != "remove" && op != "replace") return;

  // Null means the walk is still at the root, which is a json::object and so cannot be pointed to
  // as a json::value.
  json::value* container = nullptr;
  json::object* rootContainer = &root;
  // Walk every element but the last; the root itself is the container for a one-element path.
  for (std::size_t i = 0; i + 1 < path->size(); ++i) {
    const auto& element = (*path)[i];
    json::value* next = nullptr;
    json::object* asObject = container == nullptr ? rootContainer : container->if_object();
    if (asObject != nullptr) {
      auto key = patchKey(element);
      if (!key) return;
      next = asObject->if_contains(*key);
    } else if (auto* asArray = container->if_array()) {
      auto index = patchIndex(element);
      if (!index || *index < 0 || static_cast<std::size_t>(*index) >= asArray->size()) return;
      next = &(*asArray)[static_cast<std::size_t>(*index)];
    }
    // Missing intermediate steps are not created, and a scalar in the middle of the path ends here
    // as well.
    if (next == nullptr) return;
    container = next;
  }
  const auto& last = path->back();
  const json::value value = [&] {
    const auto* v = patch.if_contains("value");
    return v != nullptr ? *v : json::value(nullptr);
  }();
  json::object* object = container == nullptr ? rootContainer : container->if_object();
  if (object != nullptr) {
    auto key = patchKey(last);
    if (!key) return;
    // On an object, add and replace do the same: both set the member whether or not it exists.
    if (op == "remove") {
      object->erase(*key);
    } else {
      (*object)[*key] = value;
    }
    return;
  }
  auto* array = container->if_array();
  if (array == nullptr) return;
  auto index = patchIndex(last);
  if (!index || *index < 0) return;
  const auto at = static_cast<std::size_t>(*index);
  // Only add may use the index equal to the size, which appends. With three elements, add at 3
  // makes a fourth, while remove or replace at 3 does nothing.
  if (op == "remove" && at < array->size()) {
    array->erase(array->begin() + static_cast<std::ptrdiff_t>(at));
  } else if (op == "add" && at <= array->size()) {
    array->insert(array->begin() + static_cast<std::ptrdiff_t>(at), value);
  } else if (op == "replace" && at < array->size()) {
    (*array)[at] = value;
  }
}

std::optional<json::object> applyDesktopConversationStateChange(
    const std::optional<json::object>& state, const json::object* change) {
  // No result differs from an unchanged state: a change of unknown type returns the state it was
  // given.
  if (change == nullptr) return std::nullopt;
  const std::string type = changeType(*change);
  if (type == "snapshot") {
    const auto* whole = firstObject(
        {objectAt(change, "conversationState"), objectAt(change, "conversation_state")});
    if (whole == nullptr) return std::nullopt;
    return *whole;
  }
  if (type == "patches") {
    // Without an earlier state the patches start from an empty request list, so an add at
    // ["requests", 0] already works.
    json::object next = state ? *state : json::object{{"requests", json::array()}};
    if (const auto* patches = arrayAt(change, "patches")) {
      // Order matters, as each patch sees the result of the one before: two removes at index 0
      // take out the first two elements. One that cannot be applied does not stop the rest.
      for (const auto& p : *patches) {
        if (const auto* patch = p.if_object()) applyDesktopPatch(next, *patch);
      }
    }
    return next;
  }
  return state;
}

std::vector<DesktopAction> projectDesktopPendingActions(std::string_view threadId,
                                                        const json::object& state) {
  std::vector<DesktopAction> actions;
  const auto* requests = arrayAt(&state, "requests");
  if (requests == nullptr) return actions;
  for (const auto& r : *requests) {
    const auto* request = r.if_object();
    if (request == nullptr) continue;
    // Only a boolean true hides the request; any other value leaves it pending.
    if (const auto* c = request->if_contains("completed");
        c != nullptr && c->is_bool() && c->as_bool()) {
      continue;
    }
    const std::string method = firstNonBlank(request, {"method"});
    if (!isDesktopActionMethod(method)) continue;
    const auto* id = request->if_contains("id");
    std::string key = id == nullptr ? "" : desktopRequestIDKey(*id);
    // The key is what identifies the request in its route, so one without a usable id is left out.
    if (key.empty()) continue;
    const auto* params = objectAt(request, "params");
    json::object copy = params != nullptr ? *params : json::object();
    // The params get the thread id only when they carry none under either spelling; the route
    // takes the caller's threadId regardless.
    if (firstNonBlank(&copy, {"threadId", "thread_id"}).empty()) {
      copy["threadId"] = std::string(threadId);
    }
    actions.push_back({{std::move(key), method, std::string(threadId)}, std::move(copy)});
  }
  return actions;
}

// The number 7, 7.0 and the string " 7 " all give "7", so a change of JSON type does not change
// the key. 1.5, null and objects give "".
std::string desktopRequestIDKey(const json::value& id) {
  if (const auto* s = id.if_string()) return std::string(strings::trim(std::string_view(*s)));
  if (auto n = wholeNumber(id)) return std::to_string(*n);
  return "";
}

// Decodes first and then uses desktopRequestIDKey, so raw and decoded forms of an id yield equal
// keys.
std::string desktopRequestIDKeyFromJSON(std::string_view raw) {
  const auto text = strings::trim(raw);
  if (text.empty() || text == "null") return "";
  try {
    return desktopRequestIDKey(protocol::parseJson(text));
  } catch (const std::exception&) {
    return "";
  }
}

}  // namespace wendloft::codex
