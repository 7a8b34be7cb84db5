// The requests kept for clients that connect late: which agent messages are requests or their
// withdrawals, the store's order and claims, and the server replaying them after a hello and
// refusing a second answer.
#include "server/pending_requests.h"

#include <gtest/gtest.h>

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "protocol/json_reader.h"
#include "protocol/json_scan.h"
#include "server/server.h"
#include "workspace/manager.h"

namespace wendloft::server {
namespace {

using Kind = AgentMessageKind::Kind;

TEST(TopLevelMember, FindsOnlyTopLevelKeys) {
  struct Case {
    std::string text;
    std::string key;
    std::optional<std::string> value;
  };
  const std::vector<Case> cases = {
      {R"({"id":7,"method":"m"})", "id", "7"},
      {R"( { "method" : "a/b" , "id" : "x\"}" } )", "id", R"("x\"}")"},
      {R"({"params":{"id":1},"method":"m"})", "id", std::nullopt},
      {R"({"params":["{\"id\":", {"id":[1,{"id":2}]}],"id":null})", "id", "null"},
      {R"({"text":"\"id\":3","id":{"a":[1,2]}})", "id", R"({"a":[1,2]})"},
      {R"({"i\u0064":1})", "id", std::nullopt},
      {R"({"id":1,"id":2})", "id", "1"},
      {R"({})", "id", std::nullopt},
      {R"([{"id":1}])", "id", std::nullopt},
      {R"({"id")", "id", std::nullopt},
      {R"({"a":"unterminated, "id":1)", "id", std::nullopt},
      {"", "id", std::nullopt},
  };
  for (const auto& c : cases) {
    const auto found = protocol::topLevelMember(c.text, c.key);
    if (c.value) {
      ASSERT_TRUE(found.has_value()) << c.text;
      EXPECT_EQ(*found, *c.value) << c.text;
    } else {
      EXPECT_FALSE(found.has_value()) << c.text << " gave " << *found;
    }
  }
}

TEST(ClassifyAgentMessage, TellsRequestsAndWithdrawalsFromEverythingElse) {
  struct Case {
    std::string message;
    Kind kind;
    std::string id;
    std::string threadId;
  };
  const std::vector<Case> cases = {
      {R"({"method":"item/commandExecution/requestApproval","id":0,"params":{"threadId":"t1"}})",
       Kind::kRequest, "0", "t1"},
      {R"({"id":"claude-approval-3","method":"item/permissions/requestApproval","params":{}})",
       Kind::kRequest, R"("claude-approval-3")", ""},
      {R"({"id":"a<b","method":"m","params":{"threadId":5}})", Kind::kRequest, R"("a\u003cb")", ""},
      {R"({"method":"serverRequest/resolved","params":{"requestId":0,"threadId":"t1"}})",
       Kind::kResolved, "0", ""},
      {R"({"method":"serverRequest/resolved","params":{"requestId":"k:1"}})", Kind::kResolved,
       R"("k:1")", ""},
      // Notifications, responses and things that only look like requests.
      {R"({"method":"item/agentMessage/delta","params":{"itemId":"i","delta":"\"id\""}})",
       Kind::kOther, "", ""},
      {R"({"method":"item/started","params":{"item":{"id":"i1","type":"x"}}})", Kind::kOther, "",
       ""},
      {R"({"id":4,"result":{}})", Kind::kOther, "", ""},
      {R"({"id":null,"method":"m"})", Kind::kOther, "", ""},
      {R"({"id":1,"method":7})", Kind::kOther, "", ""},
      {R"({"method":"serverRequest/resolved","params":{}})", Kind::kOther, "", ""},
      {R"({"method":"serverRequest/resolved","id":1,"params":{"requestId":2}})", Kind::kResolved,
       "2", ""},
      {R"({"id":1,"method":"m",)", Kind::kOther, "", ""},
      {R"(["id","method"])", Kind::kOther, "", ""},
  };
  for (const auto& c : cases) {
    const AgentMessageKind kind = classifyAgentMessage(c.message);
    EXPECT_EQ(kind.kind, c.kind) << c.message;
    EXPECT_EQ(kind.id, c.id) << c.message;
    EXPECT_EQ(kind.threadId, c.threadId) << c.message;
  }
}

TEST(ResolvedNotice, NamesTheRequestAndReadsBackAsAWithdrawal) {
  const std::string notice = resolvedNotice(R"("k:1")", "t");
  EXPECT_EQ(notice,
            R"({"method":"serverRequest/resolved","params":{"requestId":"k:1","threadId":"t"}})");
  const AgentMessageKind kind = classifyAgentMessage(resolvedNotice("12", ""));
  EXPECT_EQ(kind.kind, Kind::kResolved);
  EXPECT_EQ(kind.id, "12");
  EXPECT_EQ(displayId(R"("claude-approval-1")"), "claude-approval-1");
  EXPECT_EQ(displayId("0"), "0");
}

AgentMessageKind request(std::string id, std::string thread = "") {
  return {Kind::kRequest, std::move(id), std::move(thread)};
}

std::vector<std::string> texts(const std::vector<SharedMessage>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) out.push_back(*e);
  return out;
}

TEST(PendingRequestsStore, KeepsWaitingRequestsInFirstSentOrder) {
  PendingRequests store;
  EXPECT_EQ(store.add(request("1"), "", shareMessage("one")), 1u);
  store.add(request("2"), "claude", shareMessage("two"));
  store.add(request("3"), "", shareMessage("three"));
  EXPECT_EQ(texts(store.eventsUpTo(2)), (std::vector<std::string>{"one\n", "two\n"}));
  store.withdraw("2");
  store.withdraw("never-sent");
  EXPECT_EQ(texts(store.eventsUpTo(store.lastSequence())),
            (std::vector<std::string>{"one\n", "three\n"}));
  // A reused id (a restarted Codex counts from 0 again) is a new request, at the end.
  store.add(request("1"), "", shareMessage("one again"));
  EXPECT_EQ(texts(store.eventsUpTo(store.lastSequence())),
            (std::vector<std::string>{"three\n", "one again\n"}));
  // The same holds for an id that was answered before.
  store.add(request("2"), "", shareMessage("two again"));
  EXPECT_EQ(store.claim("2"), PendingRequests::Claim::kClaimed);
  EXPECT_EQ(store.size(), 3u);
}

TEST(PendingRequestsStore, OneReplyClaimsARequestAndLaterOnesAreRefused) {
  PendingRequests store;
  store.add(request("a", "t"), "claude", shareMessage("a"));
  store.add(request("b"), "", shareMessage("b"));
  using Claim = PendingRequests::Claim;
  EXPECT_EQ(store.claim("unknown"), Claim::kUnknown);

  EXPECT_EQ(store.claim("a"), Claim::kClaimed);
  EXPECT_EQ(store.claim("a"), Claim::kAnswered);  // while the first is being delivered
  EXPECT_EQ(store.eventsUpTo(9).size(), 2u);      // still shown to late clients meanwhile
  const auto left = store.complete("a");
  ASSERT_TRUE(left.has_value());
  EXPECT_EQ(left->threadId, "t");
  EXPECT_EQ(left->harness, "claude");
  EXPECT_EQ(store.claim("a"), Claim::kAnswered);

  // A refused reply puts the request back in its place for the next one.
  EXPECT_EQ(store.claim("b"), Claim::kClaimed);
  store.release("b");
  EXPECT_EQ(store.claim("b"), Claim::kClaimed);
  // The receiver withdrew it while answering: nothing left for the caller to announce.
  store.withdraw("b");
  EXPECT_FALSE(store.complete("b").has_value());
  EXPECT_EQ(store.claim("b"), Claim::kAnswered);
  EXPECT_EQ(store.size(), 0u);
}

TEST(PendingRequestsStore, RemembersABoundedNumberOfAnswers) {
  PendingRequests store;
  store.withdraw("reused");
  store.add(request("reused"), "", shareMessage("r"));
  store.withdraw("reused");  // remembered again, later than its first time
  for (std::size_t i = 0; i < kRememberedAnswers; ++i) store.withdraw(std::to_string(i));
  // The oldest are forgotten; replies to them go on to their receivers as before.
  EXPECT_EQ(store.claim("0"), PendingRequests::Claim::kAnswered);
  store.withdraw("one more");
  store.withdraw("and another");
  EXPECT_EQ(store.claim("0"), PendingRequests::Claim::kUnknown);
  EXPECT_EQ(store.claim(std::to_string(kRememberedAnswers - 1)), PendingRequests::Claim::kAnswered);
}

// A session that records every event it is sent.
class RecordingSession : public ProtocolSession {
 public:
  explicit RecordingSession(bool relay) : relay_(relay) {}
  void writeJSON(std::string_view) override {}
  void sendEvent(SharedMessage message) override {
    MutexLock lock(mu_);
    events_.push_back(protocol::parseJson(*message).as_object());
  }
  bool isRelay() const override { return relay_; }

  // The ids of the requests and withdrawals sent, in order ("-id" for a withdrawal).
  std::vector<std::string> seen() {
    MutexLock lock(mu_);
    std::vector<std::string> out;
    for (const auto& e : events_) {
      const auto& m = e.at("message").as_object();
      if (const auto* id = m.if_contains("id")) {
        out.push_back(protocol::RawJson::fromValue(*id).text());
      } else {
        out.push_back("-" + protocol::RawJson::fromValue(m.at("params").at("requestId")).text());
      }
    }
    return out;
  }

 private:
  const bool relay_;
  Mutex mu_;
  std::vector<boost::json::object> events_ WL_GUARDED_BY(mu_);
};

class PendingReplayTest : public ::testing::Test {
 protected:
  void ask(const std::string& id) {
    server_.broadcastAgentEvent(R"({"id":)" + id +
                                    R"(,"method":"item/fileChange/requestApproval",)"
                                    R"("params":{"threadId":"t"}})",
                                "");
  }
  void withdraw(const std::string& id) { server_.broadcastAgentEvent(resolvedNotice(id, "t"), ""); }
  protocol::Envelope send(ProtocolSession& session, const std::string& text) {
    IncomingMessage message = IncomingMessage::read(text);
    Answer answer = server_.handleForSession(session, message);
    answer.finish(session);
    return answer.response;
  }
  protocol::Envelope hello(ProtocolSession& session) {
    return send(
        session,
        R"({"type":"clientHello","requestId":"h","payload":{"supportedProtocolVersions":[1]}})");
  }
  protocol::Envelope reply(ProtocolSession& session, const std::string& id) {
    return send(session, R"({"type":"request","requestId":"r","operation":"codexReply",)"
                         R"("payload":{"id":)" +
                             id + R"(,"result":{"decision":"accept"}}})");
  }
  std::shared_ptr<RecordingSession> connect(bool relay) {
    auto session = std::make_shared<RecordingSession>(relay);
    server_.registerSession(session);
    return session;
  }

  Server server_{std::make_unique<workspace::Manager>(std::vector<std::string>{}), "token"};
};

using Seen = std::vector<std::string>;

TEST_F(PendingReplayTest, ALateSessionIsShownWhatWaitsOnceAfterItsHello) {
  ask("1");
  ask(R"("desk:2")");
  ask("3");
  withdraw("3");
  auto early = connect(false);
  auto late = connect(false);
  ask("4");  // sent live to both
  EXPECT_EQ(late->seen(), (Seen{"4"}));
  ASSERT_TRUE(hello(*late).ok.value_or(false));
  EXPECT_EQ(late->seen(), (Seen{"4", "1", R"("desk:2")"}));
  hello(*late);  // a second hello on the same connection repeats nothing
  withdraw("1");
  EXPECT_EQ(late->seen(), (Seen{"4", "1", R"("desk:2")", "-1"}));
  // A failed hello sends nothing; the next good one does.
  send(*early,
       R"({"type":"clientHello","requestId":"h","payload":{"supportedProtocolVersions":[2]}})");
  EXPECT_EQ(early->seen(), (Seen{"4", "-1"}));
  hello(*early);
  EXPECT_EQ(early->seen(), (Seen{"4", "-1", R"("desk:2")"}));
}

TEST_F(PendingReplayTest, ARelaySessionIsShownWhatWaitsOnEveryConnectionAndHello) {
  ask("1");
  auto relay = connect(true);
  EXPECT_EQ(relay->seen(), (Seen{"1"}));
  ask("2");
  hello(*relay);  // the client may have reconnected to the relay unseen
  EXPECT_EQ(relay->seen(), (Seen{"1", "2", "1", "2"}));
  server_.unregisterSession(relay.get());
  ask("3");
  hello(*relay);  // gone: nothing more
  EXPECT_EQ(relay->seen(), (Seen{"1", "2", "1", "2"}));
  auto again = connect(true);
  EXPECT_EQ(again->seen(), (Seen{"1", "2", "3"}));
}

TEST_F(PendingReplayTest, TheStdioSessionIsNeverSentRequests) {
  ask("1");
  RecordingSession stdio(false);
  hello(stdio);
  EXPECT_TRUE(stdio.seen().empty());
}

TEST_F(PendingReplayTest, ASecondAnswerIsRefusedAndTheFirstIsAnnouncedToEveryone) {
  auto a = connect(false);
  auto b = connect(false);
  // The approval broker takes every id of its own form, so no Claude Code is needed here.
  ask(R"("claude-approval-41")");
  const auto first = reply(*a, R"("claude-approval-41")");
  ASSERT_TRUE(first.ok.value_or(false));
  const auto second = reply(*b, R"("claude-approval-41")");
  ASSERT_FALSE(second.ok.value_or(true));
  EXPECT_EQ(second.error->code, "not_found");
  EXPECT_EQ(second.error->message, "request claude-approval-41 was already answered");
  const Seen both{R"("claude-approval-41")", R"(-"claude-approval-41")"};
  EXPECT_EQ(a->seen(), both);
  EXPECT_EQ(b->seen(), both);
  // Answered requests are not shown to later clients.
  auto late = connect(false);
  hello(*late);
  EXPECT_TRUE(late->seen().empty());
  // A request withdrawn by its source is refused the same way.
  ask(R"("claude-approval-42")");
  withdraw(R"("claude-approval-42")");
  EXPECT_EQ(reply(*a, R"("claude-approval-42")").error->code, "not_found");
}

}  // namespace
}  // namespace wendloft::server
