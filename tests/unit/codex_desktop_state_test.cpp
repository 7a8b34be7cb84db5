// The desktop conversation state functions: seeding from thread/read answers, applying patches
// and snapshots, projecting pending requests, and request-id keys.
#include <gtest/gtest.h>

#include <boost/json/serialize.hpp>

#include "codex/desktop_state.h"
#include "protocol/json_reader.h"

namespace wendloft::codex {
namespace {

namespace json = boost::json;

// Feeds JSON written as text to the desktop state functions and compares what they return. Parsing
// throws when a text is not an object, so a mistake in a table fails its test at once. The tests
// follow the path of a conversation state: seeded from a thread's answer, changed by patches or
// snapshots, then projected into the actions still waiting for a reply. No state passes from one
// test to another.
json::object obj(std::string_view text) { return protocol::parseJson(text).as_object(); }
// Keys come out in insertion order, so a test that compares this text also checks the order of the
// keys.
std::string text(const json::value& v) { return json::serialize(v); }

struct PatchCase {
  const char* name;
  // "none" stands for no state at all, which is not the same as an empty object.
  const char* state;
  const char* change;
  const char* expected;  // the state after the change; "none" when there is none
};

TEST(DesktopStateChange, AppliesPatchesAndSnapshots) {
  // An add at an index equal to the array's size appends, as with index 5 in an array of five. A
  // smaller index inserts, and "1" as a string works like the number. Op names are trimmed and
  // matched in any letter case, and a replace without a value writes null. A patch whose path does
  // not lead anywhere is skipped without an error and without creating the missing parts.
  const PatchCase cases[] = {
      {"remove the first request", R"({"requests":[{"id":1},{"id":2}]})",
       R"({"type":"patches","patches":[{"op":"remove","path":["requests",0]}]})",
       R"({"requests":[{"id":2}]})"},
      {"add at the end of a nested array", R"({"turns":[{},{},{"items":[1,2,3,4,5]}]})",
       R"({"type":"patches","patches":[{"op":"add","path":["turns",2,"items",5],"value":6}]})",
       R"({"turns":[{},{},{"items":[1,2,3,4,5,6]}]})"},
      {"add inserts inside an array", R"({"a":[1,3]})",
       R"({"type":"patches","patches":[{"op":"add","path":["a","1"],"value":2}]})",
       R"({"a":[1,2,3]})"},
      {"replace an element and a key", R"({"a":[1,2],"b":{"c":1}})",
       R"({"type":"patches","patches":[{"op":"replace","path":["a",1],"value":9},)"
       R"({"op":"Replace ","path":["b","c"]}]})",
       R"({"a":[1,9],"b":{"c":null}})"},
      {"remove a key", R"({"a":1,"b":2})",
       R"({"type":"patches","patches":[{"op":"remove","path":["a"]}]})", R"({"b":2})"},
      {"path through a missing key changes nothing", R"({"a":{}})",
       R"({"type":"patches","patches":[{"op":"add","path":["x","y"],"value":1}]})", R"({"a":{}})"},
      {"index outside its array changes nothing", R"({"a":[[1]]})",
       R"({"type":"patches","patches":[{"op":"add","path":["a",3,0],"value":1},)"
       R"({"op":"add","path":["a",0,5],"value":1},{"op":"remove","path":["a",0,1]},)"
       R"({"op":"add","path":["a",-1],"value":1}]})",
       R"({"a":[[1]]})"},
      {"fractional index, unknown op, empty path and non-objects are skipped", R"({"a":[1]})",
       R"({"type":"patches","patches":[{"op":"add","path":["a",0.5],"value":1},)"
       R"({"op":"move","path":["a",0]},{"op":"add","path":[]},7,"x"]})",
       R"({"a":[1]})"},
      {"patches without a state start from an empty request list", "none",
       R"({"type":" Patches ","patches":[{"op":"add","path":["turns"],"value":[]}]})",
       R"({"requests":[],"turns":[]})"},
      {"a snapshot in other letter case replaces the state", R"({"old":true})",
       R"({"type":"SnapShot","conversation_state":{"requests":[]}})", R"({"requests":[]})"},
      {"a snapshot without a state gives none", R"({"old":true})", R"({"type":"snapshot"})",
       "none"},
      {"an unknown type leaves the state", R"({"old":true})", R"({"type":"whatever"})",
       R"({"old":true})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<json::object> state;
    if (std::string_view(c.state) != "none") state = obj(c.state);
    const auto change = obj(c.change);
    // The change goes in as a pointer because it may be missing, as in the check after the loop.
    const auto after = applyDesktopConversationStateChange(state, &change);
    if (std::string_view(c.expected) == "none") {
      // A snapshot without a state drops the old state, whereas a change of unknown type keeps it.
      EXPECT_FALSE(after.has_value());
    } else {
      ASSERT_TRUE(after.has_value());
      // Compared as values and not as text, so the order of keys does not matter here.
      EXPECT_EQ(protocol::parseJson(c.expected), json::value(*after));
    }
  }
  // With no change given the result is no state, even though a valid empty one was passed in.
  EXPECT_FALSE(applyDesktopConversationStateChange(obj("{}"), nullptr).has_value());
}

TEST(DesktopStateChange, PatchesNeverChangeTheStateGiven) {
  const std::optional<json::object> state = obj(R"({"requests":[{"id":1}]})");
  const auto change =
      obj(R"({"type":"patches","patches":[{"op":"remove","path":["requests",0]}]})");
  (void)applyDesktopConversationStateChange(state, &change);
  // The removal shows only in the returned state, which is discarded above. Callers may keep using
  // the state they passed.
  EXPECT_EQ(text(*state), R"({"requests":[{"id":1}]})");
  EXPECT_TRUE(isDesktopPatchChange(obj(R"({"type":" PATCHES"})")));
  // A type that is not a string counts as no match and does not throw.
  EXPECT_FALSE(isDesktopPatchChange(obj(R"({"type":1})")));
}

struct KeyCase {
  const char* raw;
  // Empty when the raw text gives no usable key.
  const char* key;
};

TEST(DesktopRequestKey, StringsAndWholeNumbersOnly) {
  // The number 7, 7.0 and the string " 7 " share the key 7, so a request is found however its id
  // was written. 1e3 is whole and becomes 1000. 7.5 has a fraction, and 1e300 and
  // 18446744073709551615 lie beyond the signed 64-bit range, so they get no key. Text that does
  // not parse gives an empty key too.
  const KeyCase cases[] = {
      {"7", "7"},    {"7.0", "7"}, {R"(" 7 ")", "7"}, {"7.5", ""},   {"-3", "-3"},
      {"true", ""},  {"null", ""}, {"", ""},          {"{}", ""},    {"not json", ""},
      {R"("")", ""}, {"12", "12"}, {"1e3", "1000"},   {"1e300", ""}, {"18446744073709551615", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.raw);
    EXPECT_EQ(desktopRequestIDKeyFromJSON(c.raw), c.key);
  }
}

TEST(DesktopProjection, ProjectsPendingActionRequests) {
  // Four of the nine entries survive, in list order: 1, 3, x and 12. The others fall out because
  // they are completed, have an unknown method, a fractional id or no id, or are not objects.
  const auto state = obj(R"({"requests":[
    {"id":1,"method":"item/commandExecution/requestApproval","params":{"command":"ls"}},
    {"id":2,"method":"item/fileChange/requestApproval","completed":true},
    {"id":3,"method":"item/fileRead/requestApproval","completed":"true"},
    {"id":4,"method":"item/other","params":{}},
    {"id":7.5,"method":"tool/requestUserInput"},
    {"id":"x","method":" item/tool/requestUserInput ","params":{"threadId":"other"}},
    {"id":12.0,"method":"item/permissions/requestApproval","params":{"thread_id":" "}},
    "not an object",
    {"method":"item/fileChange/requestApproval"}
  ]})");
  const auto actions = projectDesktopPendingActions("t1", state);
  ASSERT_EQ(actions.size(), 4u);
  EXPECT_EQ(actions[0].route,
            (DesktopActionRoute{"1", "item/commandExecution/requestApproval", "t1"}));
  // These params name no thread, so the one passed in is added behind the existing keys.
  EXPECT_EQ(text(actions[0].params), R"({"command":"ls","threadId":"t1"})");
  EXPECT_EQ(actions[1].route.requestId, "3");  // completed only counts as the boolean true
  // The method is trimmed, and the route takes the thread passed in even though the params name
  // another.
  EXPECT_EQ(actions[2].route, (DesktopActionRoute{"x", "item/tool/requestUserInput", "t1"}));
  // A thread already named in the params is left as it is.
  EXPECT_EQ(text(actions[2].params), R"({"threadId":"other"})");
  EXPECT_EQ(actions[3].route.requestId, "12");
  // A blank thread_id counts as missing, so threadId is filled in.
  EXPECT_EQ(actions[3].params.at("threadId"), "t1");
}

struct SeedCase {
  const char* name;
  const char* line;
  const char* requests;  // expected state's requests; "none" when no state
  // Not compared in the cases where no state is expected.
  const char* threadId;
};

TEST(DesktopSeed, SeedsFromThreadReadAnswers) {
  // Requests are gathered from items and from turns. A turn's lists are read as requests,
  // pendingRequests, pending_requests, so the second case gives 1, 2, 3 although the text has 3
  // first. Elements are copied unchecked, and a turn that is not an object is passed over. An id
  // beside the thread wins over the thread's own: r1 over th, c over th. The result wrapper may be
  // absent.
  const SeedCase cases[] = {
      {"item approval requests of a thread",
       R"({"id":"r","result":{"thread":{"id":"th","turns":[{"items":[{"approvalRequest":{"id":1}},)"
       R"({"request":{"id":2},"approval_request":{"id":3}},{"x":1}]}]}}})",
       R"([{"id":1},{"id":2},{"id":3}])", "th"},
      {"turn request lists in order, whatever their elements",
       R"({"result":{"thread":{"id":"th","turns":[{"pending_requests":[3],"requests":[1],)"
       R"("pendingRequests":[2]},"skip"]}}})",
       R"([1,2,3])", "th"},
      {"a conversation state with requests wins and result ids come first",
       R"({"result":{"threadId":" r1 ","conversationState":{"requests":[{"id":9}]},)"
       R"("thread":{"id":"th"}}})",
       R"([{"id":9}])", "r1"},
      {"an empty request list is rebuilt from the thread's turns",
       R"({"conversation_state":{"requests":[]},"thread":{"id":"th","turns":[{"requests":[5]}]},)"
       R"("conversationId":"c"})",
       R"([5])", "c"},
      {"no thread and no state", R"({"result":{"other":1}})", "none", ""},
      {"not JSON", "{", "none", ""},
      {"empty", "  ", "none", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto seeded = seedDesktopConversationStateFromThreadRead(c.line);
    if (std::string_view(c.requests) == "none") {
      EXPECT_FALSE(seeded.state.has_value());
      // There is no state to look into, and at() below would need one.
      continue;
    }
    ASSERT_TRUE(seeded.state.has_value());
    EXPECT_EQ(text(seeded.state->at("requests")), c.requests);
    EXPECT_EQ(seeded.threadId, c.threadId);
  }
  const auto seeded = seedDesktopConversationStateFromThreadRead(R"({"thread":{"id":"t"}})");
  ASSERT_TRUE(seeded.state.has_value());
  // A thread without turns still gives a state, with both lists present and empty, so it is not
  // mistaken for a missing one.
  EXPECT_EQ(text(*seeded.state), R"({"turns":[],"requests":[]})");
}

}  // namespace
}  // namespace wendloft::codex
