// The tool-approval broker on a real socket (decisions, session memory, late replies, hooks that
// go away, bad frames), the approval request shape, the hook command line, and the hook process
// end to end through pipes.
#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <condition_variable>
#include <future>
#include <mutex>
#include <thread>

#include "claude/approval_broker.h"
#include "claude/approval_frame.h"
#include "claude/approval_hook.h"
#include "platform/files.h"
#include "platform/unix_socket.h"
#include "protocol/json_reader.h"
#include "test_support.h"

namespace wendloft {
namespace {

using namespace std::chrono_literals;
using claude::ApprovalBroker;
using claude::ApprovalDecision;
using claude::ApprovalResponseFrame;
using protocol::CodexReplyError;
using protocol::RawJson;

// Drives the approval exchange from both ends: a client socket or the real hook function asks, the
// broker passes a JSON request to a callback, and the test answers through resolve. Questions run
// in std::async tasks, because the asking side blocks until its response frame arrives while the
// test thread waits for the request and replies. Requests stores the messages under a mutex; its
// index counts everything the broker sent, including serverRequest/resolved notices. Tables cover
// the functions that need no broker: decisions, request text and the hook command.
RawJson json(std::string text) { return RawJson::fromText(std::move(text)); }

// A client socket whose reads give up after a while, so a broker that never answers fails the
// test instead of hanging it.
platform::UniqueFd connectTo(const std::string& path) {
  auto fd = platform::connectUnix(path, 5s);
  const timeval limit{20, 0};
  ::setsockopt(fd.get(), SOL_SOCKET, SO_RCVTIMEO, &limit, sizeof limit);
  return fd;
}

// Records what the broker sends to the client.
class Requests {
 public:
  // The callback captures this, so the Requests object has to outlive the broker holding it. It
  // copies the text, since a string_view need not stay valid after the call, and locks because the
  // test thread may be waiting in at().
  ApprovalBroker::Send sender() {
    return [this](std::string_view message) {
      std::lock_guard lock(mu_);
      messages_.emplace_back(message);
      cv_.notify_all();
    };
  }
  // The n-th request (from 0); waits for it, but gives up long before a test would hang.
  boost::json::object at(std::size_t n) {
    std::unique_lock lock(mu_);
    // The predicate is size > n, so at(2) returns once three messages have arrived. After a
    // failure the caller gets an empty object, and looking up a key in it with at() throws instead
    // of reading a wrong message.
    if (!cv_.wait_for(lock, 20s, [&] { return messages_.size() > n; })) {
      ADD_FAILURE() << "no approval request #" << n;
      return {};
    }
    // Parsed while the lock is held, because another message could make the vector move its
    // strings.
    return protocol::parseJson(messages_[n]).as_object();
  }
  // A message without a string id gives an empty string. A reply built from that fails visibly,
  // because resolve returns false for an empty id.
  std::string idOf(std::size_t n) {
    const auto request = at(n);
    const auto* id = request.if_contains("id");
    return id != nullptr && id->is_string() ? std::string(id->get_string()) : "";
  }
  // Does not wait, so the number means something only after an answer has shown that the broker is
  // done with the question.
  std::size_t count() {
    std::lock_guard lock(mu_);
    return messages_.size();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;
};

class ApprovalBrokerTest : public ::testing::Test {
 protected:
  // The default of 900 s is far beyond the 20 s limits used for waiting here, so an approval times
  // out only in a test that passes a shorter wait.
  void startBroker(std::chrono::milliseconds wait = 900s) {
    broker_ = std::make_unique<ApprovalBroker>(dir_ / "cache/approvals/test.sock",
                                               requests_.sender(), wait);
    broker_->start();
  }

  // One hook question as the hook process asks it; throws when the broker closes unanswered.
  std::future<ApprovalResponseFrame> ask(std::string session, std::string tool,
                                         std::string input = R"({"command":"ls"})") {
    claude::ApprovalRequestFrame frame{std::move(session), std::move(tool), json(std::move(input)),
                                       "/work"};
    return exchange(protocol::encode(frame));
  }

  std::future<ApprovalResponseFrame> exchange(std::string body) {
    // The path is copied before the task starts, so the task never touches broker_, which one test
    // destroys while a question is still waiting.
    const std::string path = broker_->socketPath();
    // The async policy forces a thread of its own. A deferred task would not ask until get() is
    // called, and the test would wait for a request that never comes. An exception from reading
    // the frame travels through the future to get().
    return std::async(std::launch::async, [path, body] {
      const auto fd = connectTo(path);
      claude::writeApprovalFrame(fd.get(), body);
      ApprovalResponseFrame response;
      EXPECT_TRUE(
          protocol::decode(protocol::parseJson(claude::readApprovalFrame(fd.get())), response));
      return response;
    });
  }

  void reply(std::size_t n, std::string result) {
    // idOf waits for the n-th message, so a reply cannot run ahead of its question. The added
    // quotes turn the id into a JSON string, and the empty last argument means no error.
    EXPECT_TRUE(broker_->resolve(json('"' + requests_.idOf(n) + '"'), json(std::move(result)), {}));
  }

  // Members are destroyed in reverse order: first the broker, then the Requests object its
  // callback points to, then the folder holding the socket. Moving broker_ up would leave the
  // callback with a dangling pointer.
  testing::TempDir dir_;
  Requests requests_;
  std::unique_ptr<ApprovalBroker> broker_;
};

void expectDecision(std::future<ApprovalResponseFrame> answer, bool allow,
                    const std::string& reason) {
  // Checked before get(), which would block without a limit. A failed assertion leaves only this
  // helper, so the calling test carries on.
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready) << reason;
  const auto response = answer.get();
  EXPECT_EQ(response.allow, allow) << reason;
  EXPECT_EQ(response.reason, reason);
}

TEST_F(ApprovalBrokerTest, StartMakesPrivateFolderAndSocketReplacingAStaleOne) {
  // An ordinary file sits where the socket belongs, so start() has to remove it before it can
  // bind.
  testing::writeFile(dir_ / "cache/approvals/test.sock", "stale");
  startBroker();
  // The mask drops the file type bits and leaves the permissions: 0700 lets only the owner enter
  // the folder, and 0600 below does the same for the socket.
  EXPECT_EQ(platform::statPath(dir_ / "cache/approvals").st_mode & 0777, 0700u);
  const auto socket = platform::statPath(broker_->socketPath());
  EXPECT_TRUE(S_ISSOCK(socket.st_mode));
  EXPECT_EQ(socket.st_mode & 0777, 0600u);

  // A regular file stands where a parent folder is needed, so the folder cannot be made and
  // start() throws. The empty callback is never needed.
  testing::writeFile(dir_ / "file", "x");
  ApprovalBroker blocked(dir_ / "file/approvals/test.sock", {});
  EXPECT_THROW(blocked.start(), std::system_error);
}

// Message numbers carry the proof here. The first three Bash questions in session S are messages 0
// to 2; the fourth is answered from memory and sends nothing, so Read becomes message 3 and
// session T message 4. A remembered approval therefore holds for one tool in one session.
TEST_F(ApprovalBrokerTest, ClientDecidesAndAcceptForSessionIsRememberedPerSession) {
  startBroker();
  auto first = ask("S", "Bash");
  reply(0, R"({"decision":"accept"})");
  expectDecision(std::move(first), true, "approved");

  auto second = ask("S", "Bash");  // "accept" is for this one use only
  // An empty result with an error is a refusal, and the error's message becomes the reason the
  // hook sees.
  EXPECT_TRUE(broker_->resolve(json('"' + requests_.idOf(1) + '"'), {},
                               CodexReplyError{1, "user said no"}));
  expectDecision(std::move(second), false, "user said no");

  auto third = ask("S", "Bash");
  reply(2, R"({"decision":"acceptForSession"})");
  // A second reply to the same question is dropped.
  reply(2, R"({"decision":"decline"})");
  expectDecision(std::move(third), true, "acceptForSession");

  expectDecision(ask("S", "Bash"), true, "allowed for session");
  // Still three after four questions: the last one never reached the client.
  EXPECT_EQ(requests_.count(), 3u);

  auto otherTool = ask("S", "Read");
  reply(3, R"({"decision":"decline"})");
  expectDecision(std::move(otherTool), false, "declined");

  auto otherSession = ask("T", "Bash");
  EXPECT_EQ(requests_.at(4).at("params").at("threadId"), "T");
  // The decision is matched without regard to case, and the reason comes back in its usual
  // spelling.
  reply(4, R"({"decision":"ACCEPTFORSESSION"})");
  expectDecision(std::move(otherSession), true, "acceptForSession");
  expectDecision(ask("T", "Bash"), true, "allowed for session");
}

TEST_F(ApprovalBrokerTest, RepliesToOtherIdsAreNotTaken) {
  startBroker();
  // The bare prefix without a number is not taken either, nor are a number, null or an empty
  // string. False tells the caller that the reply does not belong to the broker.
  for (const char* id : {R"("other-1")", R"("claude-approval-")", "7", "null", R"("")"}) {
    EXPECT_FALSE(broker_->resolve(json(id), json(R"({"decision":"accept"})"), {})) << id;
  }
  EXPECT_FALSE(broker_->resolve({}, {}, {}));
  // Ours by name though never asked (or long over): swallowed.
  EXPECT_TRUE(broker_->resolve(json(R"("claude-approval-99")"), {}, {}));
}

TEST_F(ApprovalBrokerTest, LateReplyAfterTimeOutIsSwallowedAndChangesNothing) {
  // Nobody replies in time, so each question produces two messages: the request and, after 50 ms,
  // the notice that it is over. Two questions make the four counted at the end.
  startBroker(50ms);
  auto answer = ask("S", "Bash");
  const std::string id = requests_.idOf(0);
  expectDecision(std::move(answer), false, "approval timed out");
  EXPECT_TRUE(
      broker_->resolve(json('"' + id + '"'), json(R"({"decision":"acceptForSession"})"), {}));
  // Clients still showing the question are told it is gone.
  EXPECT_EQ(requests_.at(1).at("method"), "serverRequest/resolved");
  EXPECT_EQ(requests_.at(1).at("params").at("requestId"), id.c_str());
  EXPECT_EQ(requests_.at(1).at("params").at("threadId"), "S");
  // The late "acceptForSession" was not remembered: the next Bash is asked about again.
  expectDecision(ask("S", "Bash"), false, "approval timed out");
  EXPECT_EQ(requests_.count(), 4u);
  // The repeated question gets a fresh id, so a late reply to the first cannot settle the second.
  EXPECT_NE(requests_.idOf(2), id);
}

TEST_F(ApprovalBrokerTest, HookThatHangsUpCancelsTheApproval) {
  startBroker();
  const auto fd = connectTo(broker_->socketPath());
  claude::writeApprovalFrame(
      fd.get(), protocol::encode(claude::ApprovalRequestFrame{"S", "Bash", json("{}"), ""}));
  // Called for its wait alone: the question must already be with the client, so that hanging up
  // cancels a pending approval.
  requests_.at(0);
  // Closing our sending side is what the broker sees when the hook process goes away; the
  // receiving side stays open so the outcome can be read.
  ::shutdown(fd.get(), SHUT_WR);
  ApprovalResponseFrame response;
  ASSERT_TRUE(protocol::decode(protocol::parseJson(claude::readApprovalFrame(fd.get())), response));
  EXPECT_FALSE(response.allow);
  EXPECT_EQ(response.reason, "approval cancelled");
  EXPECT_EQ(requests_.at(1).at("method"), "serverRequest/resolved");
  EXPECT_EQ(requests_.at(1).at("params").at("requestId"), requests_.idOf(0).c_str());
}

TEST_F(ApprovalBrokerTest, BadFramesAreRefused) {
  startBroker();
  // Both bodies arrive in well-formed frames, one that is not JSON and one whose toolName is a
  // number, so the broker can still answer with a reason.
  expectDecision(exchange("not json"), false, "invalid approval request");
  expectDecision(exchange(R"({"toolName":7})"), false, "invalid approval request");

  // A length above the limit: the broker closes without answering.
  const auto fd = connectTo(broker_->socketPath());
  const char header[4] = {0x00, 0x10, 0x00, 0x01};  // 1048577
  // No body follows, so the broker has to refuse on the length alone.
  ASSERT_TRUE(claude::sendAll(fd.get(), std::string_view(header, 4)));
  char byte;
  // Zero is end of stream, meaning the broker closed the connection. A broker that merely stayed
  // silent would give -1 once the receive timeout passes.
  EXPECT_EQ(::read(fd.get(), &byte, 1), 0);
  EXPECT_EQ(requests_.count(), 0u);
}

TEST(ApprovalFrameTest, LengthLimitHoldsBothWays) {
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM, 0, pair), 0);
  const platform::UniqueFd a(pair[0]), b(pair[1]);
  try {
    // One byte over the limit. The refusal has to come before anything is sent, or the read below
    // would meet these bytes instead of the header written next.
    claude::writeApprovalFrame(a.get(), std::string(claude::kMaxApprovalFrame + 1, ' '));
    ADD_FAILURE() << "oversized frame written";
  } catch (const claude::FrameError& e) {
    EXPECT_STREQ(e.what(), "approval frame too large: 1048577");
  }
  // The largest 32-bit length, which also shows that it is read as unsigned: a signed value would
  // be -1 and slip under the limit. The array is unsigned char because 0xff does not fit a signed
  // char without narrowing.
  const unsigned char header[4] = {0xff, 0xff, 0xff, 0xff};
  ASSERT_TRUE(claude::sendAll(a.get(), std::string_view(reinterpret_cast<const char*>(header), 4)));
  try {
    claude::readApprovalFrame(b.get());
    ADD_FAILURE() << "oversized frame read";
  } catch (const claude::FrameError& e) {
    EXPECT_STREQ(e.what(), "approval frame too large: 4294967295");
  }
  // Only the four header bytes were sent and they have been read, so the stream is at a frame
  // boundary again and a normal frame passes.
  claude::writeApprovalFrame(a.get(), R"({"a":1})");
  EXPECT_EQ(claude::readApprovalFrame(b.get()), R"({"a":1})");
}

TEST_F(ApprovalBrokerTest, DestroyingTheBrokerEndsWaitingApprovals) {
  startBroker();
  auto answer = ask("S", "Bash");
  // Makes sure the question is pending, so that destroying the broker has to end it rather than
  // sit out the 900 s wait.
  requests_.at(0);
  broker_.reset();
  ASSERT_EQ(answer.wait_for(20s), std::future_status::ready);
  // Depending on where the connection thread was, the hook is told "cancelled" or just closed.
  try {
    const auto response = answer.get();
    EXPECT_FALSE(response.allow);
    EXPECT_EQ(response.reason, "approval cancelled");
  } catch (const claude::FrameError&) {
  }
}

// A known decision word settles the result, so decline wins even with permissions present. An
// unknown word or a missing decision falls back to permissions, where a non-empty object or array
// approves. A decision of another type refuses outright: 5 with {"a":1} is declined.
TEST(ApprovalDecisionTest, ResultsMapToDecisions) {
  struct Case {
    std::string result;
    bool allow;
    std::string reason;
  } cases[] = {
      {R"({"decision":"accept"})", true, "approved"},
      {R"({"decision":"Accept"})", true, "approved"},
      {R"({"decision":"acceptForSession"})", true, "acceptForSession"},
      {R"({"decision":"ACCEPTFORSESSION"})", true, "acceptForSession"},
      {R"({"decision":"deny"})", false, "declined"},
      {R"({"decision":"REJECT"})", false, "declined"},
      {R"({"decision":"decline","permissions":{"a":1}})", false, "declined"},
      {R"({"permissions":{"network":true}})", true, "approved"},
      {R"({"decision":"whatever","permissions":["x"]})", true, "approved"},
      {R"({"permissions":{}})", false, "declined"},
      {R"({"permissions":null})", false, "declined"},
      {R"({"decision":"maybe"})", false, "declined"},
      {R"({"decision":5,"permissions":{"a":1}})", false, "declined"},
      {R"("accept")", false, "declined"},
      {"null", false, "declined"},
      {"", false, "declined"},
  };
  for (const auto& c : cases) {
    // An empty text in the table stands for no result at all, which is a different input from the
    // JSON value null.
    const ApprovalDecision d =
        claude::decodeApprovalDecision(c.result.empty() ? RawJson() : json(c.result));
    EXPECT_EQ(d.allow, c.allow) << c.result;
    EXPECT_EQ(d.reason, c.reason) << c.result;
  }
}

// The tool name picks the method, and case counts: Bash asks for a command execution, bash falls
// through to the general permissions request. Texts are trimmed and blank ones passed over, so
// NotebookEdit with a file_path of one space uses notebook_path, ahead of path. One field of the
// wrong type discards the whole input: with command 7, the description "d" is lost too.
TEST(ApprovalRequestTest, ToolsMapToMethodsAndParams) {
  struct Case {
    std::string tool, input, cwd, expected;
  } cases[] = {
      {"Bash", R"({"command":"  ls -la ","description":" List files "})", "/w",
       R"({"id":"claude-approval-1","method":"item/commandExecution/requestApproval","params":{"command":"ls -la","cwd":"/w","permissionSource":"claudeHook","reason":"List files","threadId":"S","toolName":"Bash"}})"},
      {"KillShell", R"({"shell_id":"1"})", "",
       R"({"id":"claude-approval-1","method":"item/commandExecution/requestApproval","params":{"permissionSource":"claudeHook","reason":"Claude wants to use KillShell","threadId":"S","toolName":"KillShell"}})"},
      {"Read", R"({"file_path":" /w/a.txt "})", "",
       R"({"id":"claude-approval-1","method":"item/fileRead/requestApproval","params":{"path":"/w/a.txt","permissionSource":"claudeHook","reason":"Claude wants to use Read","threadId":"S","toolName":"Read"}})"},
      {"NotebookEdit", R"({"file_path":" ","notebook_path":"/w/n.ipynb","path":"/w/other"})", "",
       R"({"id":"claude-approval-1","method":"item/fileChange/requestApproval","params":{"path":"/w/n.ipynb","permissionSource":"claudeHook","reason":"Claude wants to use NotebookEdit","threadId":"S","toolName":"NotebookEdit"}})"},
      {"Write", R"({"path":"/w/x"})", "",
       R"({"id":"claude-approval-1","method":"item/fileChange/requestApproval","params":{"path":"/w/x","permissionSource":"claudeHook","reason":"Claude wants to use Write","threadId":"S","toolName":"Write"}})"},
      {"WebFetch", R"({"url":"https://x"})", "",
       R"({"id":"claude-approval-1","method":"item/permissions/requestApproval","params":{"permissionSource":"claudeHook","reason":"Claude wants to use WebFetch","threadId":"S","toolName":"WebFetch"}})"},
      {"WebFetch", R"({"url":"https://x","description":"Read <docs> & more"})", "",
       R"({"id":"claude-approval-1","method":"item/permissions/requestApproval","params":{"permissionSource":"claudeHook","reason":"Read \u003cdocs\u003e \u0026 more","threadId":"S","toolName":"WebFetch"}})"},
      // An input that does not decode as the expected object tells nothing.
      {"Bash", R"({"command":7,"description":"d"})", "",
       R"({"id":"claude-approval-1","method":"item/commandExecution/requestApproval","params":{"permissionSource":"claudeHook","reason":"Claude wants to use Bash","threadId":"S","toolName":"Bash"}})"},
      {"bash", R"(["ls"])", "",
       R"({"id":"claude-approval-1","method":"item/permissions/requestApproval","params":{"permissionSource":"claudeHook","reason":"Claude wants to use bash","threadId":"S","toolName":"bash"}})"},
  };
  for (const auto& c : cases) {
    // Compared as text, not as parsed JSON, so key order and the escaping of <, > and & are part
    // of what is checked.
    EXPECT_EQ(
        claude::approvalRequestMessage("claude-approval-1", "S", c.tool, json(c.input), c.cwd),
        c.expected)
        << c.tool << " " << c.input;
  }
  EXPECT_EQ(
      claude::approvalRequestMessage("claude-approval-1", "S", "Bash", RawJson(), ""),
      R"({"id":"claude-approval-1","method":"item/commandExecution/requestApproval","params":{"permissionSource":"claudeHook","reason":"Claude wants to use Bash","threadId":"S","toolName":"Bash"}})");
}

// The path goes inside single quotes for the shell. A quote within it closes the string, adds an
// escaped quote and opens it again, so it's becomes it'\''s. A relative path is joined to the
// start folder without its leading ./, and an empty path gives an empty command.
TEST(ApprovalHookCommandTest, ExecutableIsQuotedAndMadeAbsolute) {
  struct Case {
    std::string executable, start, expected;
  } cases[] = {
      {"/opt/wendloft/wendloft-agent", "/x", "'/opt/wendloft/wendloft-agent' agent-approval-hook"},
      {"/opt/it's/agent", "/x", "'/opt/it'\\''s/agent' agent-approval-hook"},
      {"./bin/agent", "/home/u", "'/home/u/bin/agent' agent-approval-hook"},
      {"agent", "/home/u", "'/home/u/agent' agent-approval-hook"},
      {"", "/home/u", ""},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(claude::approvalHookCommandFor(c.executable, c.start), c.expected) << c.executable;
  }
  // The test program's own path varies from build to build, so only the shape is checked:
  // absolute, quoted and followed by the subcommand.
  const std::string own = claude::claudeApprovalHookCommand();
  EXPECT_TRUE(own.starts_with("'/")) << own;
  EXPECT_TRUE(own.ends_with("' agent-approval-hook")) << own;
}

#if defined(__linux__)
TEST(ApprovalSocketPathTest, LivesInTheUserCacheFolder) {
  // The process id in the name keeps two running processes from sharing a socket.
  const std::string suffix =
      "/wendloft/approvals/wendloft-approval-" + std::to_string(::getpid()) + ".sock";
  {
    testing::ScopedEnv xdg("XDG_CACHE_HOME", "/var/cache/u");
    EXPECT_EQ(claude::defaultClaudeApprovalSocketPath(), "/var/cache/u" + suffix);
  }
  {
    // A relative XDG_CACHE_HOME is ignored, and .cache under HOME takes its place.
    testing::ScopedEnv xdg("XDG_CACHE_HOME", "relative/cache");
    testing::ScopedEnv home("HOME", "/home/u");
    EXPECT_EQ(claude::defaultClaudeApprovalSocketPath(), "/home/u/.cache" + suffix);
  }
  // A cache folder too deep for a socket path falls back to the temporary folder.
  testing::ScopedEnv xdg("XDG_CACHE_HOME", "/deep/" + std::string(120, 'd'));
  // With TMPDIR unset the temporary folder is /tmp. The 120-letter folder name alone exceeds the
  // 108 bytes Linux allows for a socket path.
  testing::ScopedEnv tmp("TMPDIR", std::nullopt);
  EXPECT_EQ(claude::defaultClaudeApprovalSocketPath(), "/tmp" + suffix);
}
#endif

// Runs the hook with `input` on its standard input and returns what it printed.
std::string runHook(const std::string& input) {
  auto in = platform::makePipe();
  auto out = platform::makePipe();
  // Writing needs its own thread: an input larger than the pipe's buffer would block here before
  // the hook had begun to read. Closing the write end afterwards gives the hook its end of input.
  std::thread writer([&] {
    claude::sendAll(in.write.get(), input);
    in.write.reset();
  });
  // The exit code is 0 for a denial as well, since the decision travels in the printed JSON.
  // Nothing reads the output until the hook returns, so it has to fit into the pipe's buffer.
  EXPECT_EQ(claude::runApprovalHook(in.read.get(), out.write.get()), 0);
  in.read.reset();  // a hook that stopped reading early must not leave the writer stuck
  writer.join();
  // This side's write end must be closed before reading, or readAll would never reach the end of
  // the output.
  out.write.reset();
  return platform::readAll(out.read.get());
}

constexpr const char* kHookInput =
    R"({"session_id":"S","tool_name":"Bash","tool_input":{"command":"make"},"cwd":"/w"})";

TEST_F(ApprovalBrokerTest, HookWithoutBrokerDenies) {
  // An unset variable, a path where nothing listens and unusable input lead to the same printed
  // line: the hook denies rather than staying silent.
  const std::string unavailable =
      R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"approval channel unavailable"}})"
      "\n";
  {
    testing::ScopedEnv socket("VANTREL_APPROVAL_SOCKET", std::nullopt);
    EXPECT_EQ(runHook(kHookInput), unavailable);
  }
  testing::ScopedEnv socket("VANTREL_APPROVAL_SOCKET", dir_ / "missing.sock");
  EXPECT_EQ(runHook(kHookInput), unavailable);
  EXPECT_EQ(runHook("not json"), unavailable);
  // Endless input is cut off rather than read into memory without bound.
  EXPECT_EQ(runHook(std::string(5 << 20, '{')), unavailable);
}

TEST_F(ApprovalBrokerTest, HookPrintsTheBrokersDecision) {
  startBroker();
  // Set before the hook threads start, and declared before their futures, so it is still in place
  // when a future's destructor waits for its thread after a failed assertion.
  testing::ScopedEnv socket("VANTREL_APPROVAL_SOCKET", broker_->socketPath());
  auto allowed = std::async(std::launch::async, [] { return runHook(kHookInput); });
  const auto request = requests_.at(0);
  EXPECT_EQ(request.at("method"), "item/commandExecution/requestApproval");
  EXPECT_EQ(request.at("params").at("command"), "make");
  EXPECT_EQ(request.at("params").at("cwd"), "/w");
  EXPECT_EQ(request.at("params").at("threadId"), "S");
  reply(0, R"({"decision":"accept"})");
  ASSERT_EQ(allowed.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(
      allowed.get(),
      R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"allow","permissionDecisionReason":"approved"}})"
      "\n");

  auto denied = std::async(std::launch::async, [] { return runHook(kHookInput); });
  // The second question arrives as message 1, so the plain accept was not remembered and answering
  // the first sent no notice.
  EXPECT_TRUE(broker_->resolve(json('"' + requests_.idOf(1) + '"'), {},
                               CodexReplyError{2, "not <now> & not here"}));
  ASSERT_EQ(denied.wait_for(20s), std::future_status::ready);
  EXPECT_EQ(
      denied.get(),
      R"({"hookSpecificOutput":{"hookEventName":"PreToolUse","permissionDecision":"deny","permissionDecisionReason":"not \u003cnow\u003e \u0026 not here"}})"
      "\n");
}

}  // namespace
}  // namespace wendloft
