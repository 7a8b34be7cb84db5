// The Codex app-server bridge against scripted stand-ins (handshake, id matching, events,
// replies to Codex's own requests, restart after a dead child, deadlines, misbehaving output,
// status), and the dispatcher's coding-agent routing (harness choice, answer-size limit, reply
// receivers).
#include <gtest/gtest.h>

#include <condition_variable>
#include <mutex>
#include <thread>

#include "codex/bridge.h"
#include "codex/redact.h"
#include "fake_codex.h"
#include "protocol/json_reader.h"
#include "server/agent_operations.h"
#include "test_session.h"

namespace wendloft {
namespace {

using namespace std::chrono_literals;
using codex::Bridge;
using codex::BridgeError;
using codex::Clock;
using protocol::RawJson;

// The text is wrapped unchecked, which lets a test hand broken JSON such as "{bad" to the bridge.
RawJson json(std::string text) { return RawJson::fromText(std::move(text)); }
// The default is generous so that a slow machine does not fail a test; a request returns as soon
// as its answer is there, so the usual run does not wait this long.
Clock::time_point soon(std::chrono::milliseconds d = 20s) { return Clock::now() + d; }

boost::json::value parsed(const std::string& line) { return protocol::parseJson(line); }

// Collects the bridge's events.
class Events {
 public:
  void attach(Bridge& bridge) {
    bridge.setEventHandler([this](std::string_view line) {
      std::lock_guard lock(mu_);
      // The line arrives as a view, so it is copied to outlast the callback.
      lines_.emplace_back(line);
      cv_.notify_all();
    });
  }
  // Waits until at least n lines have come in since attach, and returns false if the limit passes
  // first. Lines are not used up by waiting, so n is a running total: after 500 events, the next
  // one is awaited with 501.
  bool waitFor(std::size_t n, std::chrono::milliseconds limit = 20s) {
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, limit, [&] { return lines_.size() >= n; });
  }
  // Returns a copy, so a test can index the lines without holding the lock while more events
  // arrive.
  std::vector<std::string> lines() {
    std::lock_guard lock(mu_);
    return lines_;
  }

 private:
  // Guards lines_, which the event handler fills while the test thread reads it.
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> lines_;
};

// Turns a thrown error into its text so it can be compared; an empty string means that nothing was
// thrown.
std::string errorOf(const std::function<void()>& fn) {
  try {
    fn();
  } catch (const std::exception& e) {
    return e.what();
  }
  return "";
}

TEST(CodexRedact, TailTable) {
  struct Case {
    std::string in;
    std::size_t max;
    std::string want;
  };
  // Spelled as bytes so that the cuts in the table can be counted.
  const std::string euro = "\xE2\x82\xAC";  // three bytes
  // A max of 0 means no length limit. Secrets end at whitespace or "&", and the key keeps its
  // spelling, as in "TOKEN=". After "Authorization:" comes a space, so the mark stands in for an
  // empty value there and the Bearer rule hides the real one. In the cut cases the input has six
  // bytes: the last four start inside the euro sign, whose two leftover bytes are dropped, while
  // the last five hold it whole.
  const Case cases[] = {
      {"  plain  ", 0, "plain"},
      {"url?token=abc123&next=1", 0, "url?token=[redacted]&next=1"},
      {"TOKEN=abc def", 0, "TOKEN=[redacted] def"},
      {"Authorization: Bearer sk-1 tail", 0, "Authorization:[redacted] Bearer [redacted] tail"},
      {"token=a token=b", 0, "token=[redacted] token=[redacted]"},
      {"bearer x\tbearer y", 0, "bearer [redacted]\tbearer [redacted]"},
      {"token=", 0, "token=[redacted]"},
      {"abcdef", 3, "def"},
      // A cut inside the euro sign drops its leftover continuation bytes.
      {"x" + euro + "yz", 4, "yz"},
      {"x" + euro + "yz", 5, euro + "yz"},
  };
  for (const auto& c : cases) EXPECT_EQ(codex::redactTail(c.in, c.max), c.want) << c.in;
}

TEST(CodexLines, IdsErrorsAndRestartRule) {
  // Ids are reduced to text, so the number 42 and the string "42" become the same key. An empty
  // string and null count as no id, just like a line without one.
  EXPECT_EQ(codex::jsonId(R"({"id":"vantrel_1"})"), "vantrel_1");
  EXPECT_EQ(codex::jsonId(R"({"id":42,"result":1})"), "42");
  EXPECT_EQ(codex::jsonId(R"({"id":"","result":1})"), std::nullopt);
  EXPECT_EQ(codex::jsonId(R"({"id":null})"), std::nullopt);
  EXPECT_EQ(codex::jsonId(R"({"method":"x"})"), std::nullopt);
  EXPECT_EQ(codex::jsonId("[1]"), std::nullopt);
  EXPECT_EQ(codex::jsonId("garbage"), std::nullopt);

  // A reply without an error member yields nothing; otherwise the text is built from whichever of
  // code and message is usable, with a general sentence when neither is.
  EXPECT_EQ(codex::codexResponseError(R"({"id":"1","result":{}})"), std::nullopt);
  EXPECT_EQ(codex::codexResponseError(R"({"error":{"code":-32600,"message":" Not initialized "}})"),
            "codex app-server error -32600: Not initialized");
  EXPECT_EQ(codex::codexResponseError(R"({"error":{"message":""}})"),
            "codex app-server returned an error");
  EXPECT_EQ(codex::codexResponseError(R"({"error":{"code":null,"message":"m"}})"), "m");

  // These texts mean that the child or its pipe is gone, so a new child may help. The upper-case
  // STDIN shows that the match ignores case. Rewording such an error in the bridge without
  // changing this rule would stop the restart.
  for (const auto* text : {"codex app-server exited: exit status 1", "write codex request: Broken pipe",
                           "codex app-server STDIN is not available", "codex app-server request was cancelled"}) {
    EXPECT_TRUE(codex::shouldRestartAfter(text)) << text;
  }
  EXPECT_FALSE(codex::shouldRestartAfter(""));
  // A timeout does not restart the child: it may be healthy and just slow, and other requests may
  // be waiting on it.
  EXPECT_FALSE(codex::shouldRestartAfter("codex app-server request timed out"));
}

TEST(CodexBridge, StatusBeforeAnyRequest) {
  Bridge bridge;
  // Neither creating a bridge nor asking for its status starts a child, and an empty stderr tail
  // is left out of the encoded status.
  EXPECT_EQ(protocol::encode(bridge.status()), R"({"running":false,"ready":false,"pending":0})");
}

TEST(CodexBridge, HandshakeOnceThenRequestsMatchedByStringOrNumberId) {
  testing::FakeCodex fake;
  Bridge bridge;
  const auto line = bridge.request("", " echo ", json(R"({"a":[1,2]})"), soon());
  const auto v = parsed(line);
  EXPECT_EQ(v.at("id"), "vantrel_1");
  EXPECT_EQ(v.at("result").at("a").at(1), 2);
  // A number in the answer matches the request whose id is that number's text.
  EXPECT_EQ(parsed(bridge.request("17", "numeric", {}, soon())).at("result"), "by number");
  // Null params are left out.
  bridge.request("", "echo", json("null"), soon());

  const auto got = fake.received();
  // In order: initialize, initialized, the first echo, the "17" request and the echo with null
  // params. The ASSERT protects the indexing below.
  ASSERT_GE(got.size(), 5u);
  // The handshake has an id of its own outside the counter, which is why the first real request
  // still gets number 1.
  EXPECT_EQ(protocol::toJson(got[0]),
            R"({"id":"vantrel_initialize","method":"initialize","params":{"capabilities":{"experimentalApi":true},"clientInfo":{"name":"Wendloft","title":"Wendloft","version":"0.1.0"}}})");
  // The second handshake message is a notification: it has no id, so no answer is expected.
  EXPECT_EQ(protocol::toJson(got[1]), R"({"method":"initialized"})");
  EXPECT_EQ(got[3].at("id"), "17");  // given ids are always sent as strings
  EXPECT_FALSE(got[4].as_object().contains("params"));
  EXPECT_EQ(fake.count("initialize"), 1);

  const auto status = bridge.status();
  EXPECT_TRUE(status.running);
  EXPECT_TRUE(status.ready);
  EXPECT_EQ(status.pending, 0);
  // The tail is redacted before it is exposed; the marks have the shape shown in the CodexRedact
  // table.
  EXPECT_EQ(status.stderrTail, "fake codex starting Authorization:[redacted] Bearer [redacted]");
}

TEST(CodexBridge, ErrorsAreReportedAndLeaveTheChildRunning) {
  testing::FakeCodex fake;
  Bridge bridge;
  EXPECT_EQ(errorOf([&] { bridge.request("", "  ", {}, soon()); }), "codex method is required");
  EXPECT_EQ(errorOf([&] { bridge.request("", "fail", {}, soon()); }),
            "codex app-server error -32600: nope");
  // Compared by prefix, because the rest is the parser's own wording.
  EXPECT_EQ(errorOf([&] { bridge.request("", "echo", json("{bad"), soon()); }).rfind("invalid codex params: ", 0), 0u);
  // A reply needs an id to reach its request, so both an absent id and a JSON null are refused
  // before anything is written.
  EXPECT_EQ(errorOf([&] { bridge.respond(RawJson(), {}, std::nullopt); }), "codex response id is required");
  EXPECT_EQ(errorOf([&] { bridge.respond(json("null"), {}, std::nullopt); }), "codex response id is required");
  EXPECT_EQ(parsed(bridge.request("", "echo", json("1"), soon())).at("result"), 1);
  // One handshake over the whole test proves that none of these errors cost the child its life.
  EXPECT_EQ(fake.count("initialize"), 1);
}

TEST(CodexBridge, EventsKeepOrderAndRepliesReachCodex) {
  testing::FakeCodex fake;
  Bridge bridge;
  Events events;
  events.attach(bridge);
  // No wait follows this call: events sent before an answer must have been delivered by the time
  // the request returns, or the count below falls short.
  EXPECT_EQ(parsed(bridge.request("", "notify", json(R"({"count":500})"), soon())).at("result"), "done");
  const auto lines = events.lines();
  ASSERT_EQ(lines.size(), 500u);
  for (std::size_t i = 0; i < lines.size(); ++i) EXPECT_EQ(parsed(lines[i]).at("params").at("seq"), i);

  // Codex's own request reaches the events; the answer goes back with the id as it came.
  std::string answer;
  std::thread asker([&] { answer = bridge.request("", "ask", {}, soon()); });
  ASSERT_TRUE(events.waitFor(501));
  EXPECT_EQ(parsed(events.lines()[500]).at("method"), "item/commandExecution/requestApproval");
  // The id is passed on as raw JSON. It has to go back as the number 0, not as the string "0", for
  // Codex to recognise it.
  bridge.respond(json("0"), json(R"({"decision":"accept"})"), std::nullopt);
  // Joining before the check makes it safe to read answer, which the other thread writes.
  asker.join();
  EXPECT_EQ(protocol::toJson(parsed(answer).at("result")), R"({"id":0,"result":{"decision":"accept"}})");

  std::thread asker2([&] { answer = bridge.request("", "ask", {}, soon()); });
  ASSERT_TRUE(events.waitFor(502));
  // With an error given, the reply carries an error member and no result.
  bridge.respond(json(R"("q-1")"), {}, protocol::CodexReplyError{-1, "no"});
  asker2.join();
  EXPECT_EQ(protocol::toJson(parsed(answer).at("result")),
            R"({"error":{"code":-1,"message":"no"},"id":"q-1"})");

  std::thread asker3([&] { answer = bridge.request("", "ask", {}, soon()); });
  ASSERT_TRUE(events.waitFor(503));
  // With neither a result nor an error the reply still needs a result member, so an explicit null
  // is sent.
  bridge.respond(json("7"), {}, std::nullopt);
  asker3.join();
  EXPECT_EQ(protocol::toJson(parsed(answer).at("result")), R"({"id":7,"result":null})");
}

TEST(CodexBridge, GarbageAndOverLongLinesAreDroppedWithoutStallingTheChild) {
  testing::FakeCodex fake;
  Bridge bridge;
  Events events;
  events.attach(bridge);
  // The answer comes after the bad output, so getting it shows that the reader went on past it.
  // The deadline is longer than usual to leave room for the over-long output.
  EXPECT_EQ(parsed(bridge.request("", "garbage", {}, soon(60s))).at("result"), "survived");
  const auto lines = events.lines();
  // Exactly one event: the dropped lines must not show up as events either.
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(parsed(lines[0]).at("method"), "after/garbage");
}

TEST(CodexBridge, ChildDyingMidRequestIsRestartedOnceWithAFreshHandshake) {
  testing::FakeCodex fake;
  Bridge bridge;
  EXPECT_EQ(parsed(bridge.request("", "dieOnce", {}, soon())).at("result"), "second child");
  EXPECT_EQ(fake.count("initialize"), 2);
  EXPECT_EQ(fake.count("dieOnce"), 2);

  // A child that dies every time: one restart, then the exit is the error.
  const auto error = errorOf([&] { bridge.request("", "die", {}, soon()); });
  // The error joins the exit status and the redacted stderr tail, so the cause shows without
  // leaking the token.
  EXPECT_EQ(error, "codex app-server exited: exit status 4: fake codex starting Authorization:[redacted] Bearer [redacted]");
  // Two in total: the first attempt and a single retry. Without that bound a request that kills
  // its child would loop forever.
  EXPECT_EQ(fake.count("die"), 2);
  // The next request starts another child.
  EXPECT_EQ(parsed(bridge.request("", "echo", json("2"), soon())).at("result"), 2);
}

TEST(CodexBridge, DeadlinePassesThenTheLateAnswerIsAnEvent) {
  testing::FakeCodex fake;
  Bridge bridge;
  Events events;
  events.attach(bridge);
  bridge.request("", "echo", {}, soon());  // start and handshake first
  const auto started = Clock::now();
  // The answer takes 500 ms and the deadline is 100 ms, so the request gives up long before it
  // arrives.
  EXPECT_EQ(errorOf([&] { bridge.request("slow-1", "slow", json(R"({"seconds":0.5})"), soon(100ms)); }),
            "codex app-server request timed out");
  // Staying below 450 ms proves that the deadline ended the wait and not the answer at 500 ms.
  EXPECT_LT(Clock::now() - started, 450ms);
  // The expired request must leave the pending table; the late answer then matches nothing and is
  // passed on as an event.
  EXPECT_EQ(bridge.status().pending, 0);
  ASSERT_TRUE(events.waitFor(1));
  EXPECT_EQ(parsed(events.lines()[0]).at("id"), "slow-1");
  EXPECT_TRUE(bridge.status().running);  // a timed-out request leaves the child alone
}

TEST(CodexBridge, ConcurrentFirstRequestsShareOneChildAndShutdownCancelsWaiters) {
  testing::FakeCodex fake;
  Bridge bridge;
  std::vector<std::thread> callers;
  std::atomic<int> ok{0};
  for (int i = 0; i < 6; ++i) {
    // The index is captured by value, because the loop changes it while the threads run; each
    // caller checks that it got its own number back and not another caller's answer.
    callers.emplace_back([&, i] {
      if (parsed(bridge.request("", "echo", json(std::to_string(i)), soon())).at("result") == i) ++ok;
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(ok.load(), 6);
  // Six callers raced to start the child, yet a single handshake was made.
  EXPECT_EQ(fake.count("initialize"), 1);

  std::string error;
  std::thread waiter([&] { error = errorOf([&] { bridge.request("", "slowOnce", {}, soon()); }); });
  while (bridge.status().pending == 0) std::this_thread::sleep_for(5ms);
  // The loop above waits until the request is pending, so the shutdown hits one in flight. Its
  // cancellation error is among those that allow a restart.
  bridge.shutdown();
  waiter.join();
  // The first attempt was cancelled, so the request was retried on a new child, which answers;
  // the restart shows as a second handshake.
  EXPECT_EQ(error, "");
  EXPECT_EQ(fake.count("initialize"), 2);
}

TEST(CodexBridge, MissingProgramIsAStartError) {
  testing::TempDir empty;
  // PATH holds nothing but an empty directory, so the program cannot be found. The old value
  // returns when this object goes out of scope, after the bridge is gone.
  testing::ScopedEnv path("PATH", empty.path());
  Bridge bridge;
  EXPECT_EQ(errorOf([&] { bridge.request("", "echo", {}, soon()); }).rfind("start codex app-server: ", 0), 0u);
  EXPECT_FALSE(bridge.status().running);
}

// ---- routing in the dispatcher --------------------------------------------------------

class RecordingReceiver : public server::ReplyReceiver {
 public:
  explicit RecordingReceiver(std::string id) : id_(std::move(id)) {}
  // Returning false passes the reply on to the next receiver; true ends the search.
  bool takeReply(const protocol::CodexReply& reply) override {
    // The comparison is on raw JSON text, so id_ must include the quotes when the id is a string.
    if (reply.id.text() != id_) return false;
    ++taken;
    return true;
  }
  int taken = 0;

 private:
  std::string id_;
};

class AgentRoutingTest : public ::testing::Test {
 protected:
  // Wires the dispatcher to the bridge and the recording receiver and sets up no Claude side. The
  // method "slow" gets a 100 ms deadline so that the timeout test is quick.
  AgentRoutingTest() {
    server::AgentRouting routing;
    routing.codex = &bridge_;
    routing.approvalBroker = &broker_;
    routing.timeoutFor = [](std::string_view method) {
      return method == "slow" ? std::chrono::milliseconds(100) : std::chrono::milliseconds(20000);
    };
    server::registerAgentOperations(dispatcher_, std::move(routing));
  }
  // Sends a request as a client would and parses the encoded response, so the checks see what goes
  // over the wire.
  boost::json::value call(const std::string& operation, const std::string& payload) {
    protocol::Envelope env;
    env.type = "request";
    env.requestId = "r";
    env.operation = operation;
    env.payload = RawJson::fromValue(protocol::parseJson(payload));
    return protocol::parseJson(protocol::encode(dispatcher_.request(session_, env).response));
  }

  testing::FakeCodex fake_;
  Bridge bridge_;
  RecordingReceiver broker_{R"("claude-approval-1")"};
  server::Dispatcher dispatcher_;
  testing::NullSession session_;
};

// The limit of 786432 bytes (768 * 1024) applies to the whole encoded message from Codex, not just
// to its result: exactly that size passes and one byte more is refused, with both numbers in the
// details.
TEST_F(AgentRoutingTest, AnswerSizeLimitIsInclusive) {
  const auto exact = call("codexRequest", R"({"method":"sized","params":{"bytes":786432}})");
  ASSERT_EQ(exact.at("ok"), true) << protocol::toJson(exact);
  EXPECT_EQ(protocol::toJson(exact.at("payload").at("message")).size(), 786432u);

  const auto over = call("codexRequest", R"({"method":"sized","params":{"bytes":786433}})");
  EXPECT_EQ(over.at("ok"), false);
  EXPECT_EQ(over.at("error").at("code"), "codex_response_too_large");
  EXPECT_EQ(over.at("error").at("retryable"), true);
  EXPECT_EQ(protocol::toJson(over.at("error").at("details")),
            R"({"bytes":786433,"maxBytes":786432,"method":"sized"})");
}

TEST_F(AgentRoutingTest, HarnessStatusDeadlineAndBridgeErrors) {
  // With no Claude side set up the request fails; it must not fall back to Codex, which the echo
  // count of 0 confirms.
  const auto claude = call("codexRequest", R"({"method":"echo","harness":"claude"})");
  EXPECT_EQ(claude.at("error").at("code"), "claude_unavailable");
  EXPECT_EQ(fake_.count("echo"), 0);

  // The harness name is matched by exact case, so "Claude" goes to Codex. This call also starts
  // the child that the status check below expects to be running.
  const auto capital = call("codexRequest", R"({"method":"echo","params":{"x":1},"harness":"Claude"})");
  EXPECT_EQ(protocol::toJson(capital.at("payload").at("message").at("result")), R"({"x":1})");

  // The method is trimmed, and the status is answered by the bridge itself without asking the
  // child.
  const auto status = call("codexRequest", R"({"method":" codex/status"})");
  EXPECT_EQ(status.at("payload").at("message").at("running"), true);
  EXPECT_EQ(fake_.count("codex/status"), 0);

  const auto slow = call("codexRequest", R"({"method":"slow","params":{"seconds":1}})");
  EXPECT_EQ(slow.at("error").at("code"), "internal_error");
  EXPECT_EQ(slow.at("error").at("message"), "codex app-server request timed out");

  const auto unknown = call("codexRequest", R"({"method":"nothing"})");
  EXPECT_EQ(unknown.at("error").at("message"), "codex app-server error -32601: unknown method nothing");
}

TEST_F(AgentRoutingTest, RepliesGoToTheFirstReceiverThatTakesThem) {
  const auto broker = call("codexReply", R"({"id":"claude-approval-1","result":{"decision":"accept"}})");
  // The acknowledgement says that the reply was handed over; it carries no answer from the
  // receiver.
  EXPECT_EQ(protocol::toJson(broker.at("payload")), R"({"message":{"ok":true}})");
  EXPECT_EQ(broker_.taken, 1);
  EXPECT_FALSE(bridge_.status().running);  // the Codex bridge never saw it

  // The receiver does not know id 5, so the reply goes on to the Codex bridge.
  const auto toCodex = call("codexReply", R"({"id":5,"result":{"decision":"decline"}})");
  EXPECT_EQ(protocol::toJson(toCodex.at("payload")), R"({"message":{"ok":true}})");
  // Without an id no receiver claims the reply, so the bridge's own check reports the error.
  const auto noId = call("codexReply", R"({"result":{}})");
  EXPECT_EQ(noId.at("error").at("message"), "codex response id is required");
}

}  // namespace
}  // namespace wendloft
