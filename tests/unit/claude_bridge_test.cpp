// The Claude Code bridge: the command line each turn gets, the thread registry, and turns run
// by a scripted stand-in through the command factory (its arguments, standard input, output
// translation, questions, interrupts and a process that fails).
#include <gtest/gtest.h>

#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <thread>

#include <boost/json.hpp>

#include "claude/bridge.h"
#include "claude/command.h"
#include "protocol/json_reader.h"
#include "test_support.h"

namespace wendloft::claude {
namespace {

using testing::TempDir;

// Joins the arguments with single spaces so that a whole command line compares as one string.
// Argument boundaries are lost on the way: the JSON after --settings contains spaces and would
// look the same if it were split up.
std::string joined(const std::vector<std::string>& args) {
  std::string out;
  for (const auto& a : args) out += (out.empty() ? "" : " ") + a;
  return out;
}

// The expected strings pin the order of the options as well as their presence: model, effort,
// folders, session, permission mode, then settings.
TEST(ClaudeCommand, ArgumentsTable) {
  const std::string base = "-p --output-format stream-json --input-format stream-json --verbose "
                           "--include-partial-messages";
  struct Case {
    const char* name;
    // The rows fill this by position: thread id, working folder, extra folders, resume flag,
    // model, effort, permission mode, hook command, socket path. Several neighbours are strings,
    // so reordering the fields of TurnCommand would still compile and silently change what the
    // rows test.
    TurnCommand turn;
    std::string expected;
  };
  // In the second row " /w " is trimmed and goes first. From the list "/x", "/w", " ", "/x" the
  // repeat of /w, the blank and the second /x drop out, which leaves two --add-dir options. In the
  // third row "High" is not taken as "high", so no --effort appears.
  const Case cases[] = {
      {"first turn", {"t1", "", {}, false, "", "", "default", "", ""},
       base + " --session-id t1 --permission-mode default"},
      {"resumed, model, effort, cwd first among dirs",
       {"t1", " /w ", {"/x", "/w", " ", "/x"}, true, "claude-opus-4-7", "high", "plan", "", ""},
       base + " --model claude-opus-4-7 --effort high --add-dir /w --add-dir /x --resume t1 "
              "--permission-mode plan"},
      {"default model and odd-case effort add nothing",
       {"t1", "", {}, false, "default", "High", "default", "", ""},
       base + " --session-id t1 --permission-mode default"},
      {"hook settings", {"t1", "", {}, false, "", "", "default", "'/a b/agent' agent-approval-hook", "/s"},
       base + " --session-id t1 --permission-mode default --settings "
              R"({"hooks":{"PreToolUse":[{"hooks":[{"command":"'/a b/agent' agent-approval-hook","type":"command"}]}]}})"},
      {"no hook when permissions are bypassed",
       {"t1", "", {}, false, "", "", "bypassPermissions", "hook", "/s"},
       base + " --session-id t1 --permission-mode bypassPermissions"},
  };
  for (const auto& c : cases) EXPECT_EQ(joined(commandArgs(c.turn)), c.expected) << c.name;

  // Bypassed permissions drop the hook settings from the arguments but not the socket from the
  // environment. The variable goes away when the path itself is empty.
  TurnCommand bypass{"t1", "", {}, false, "", "", "bypassPermissions", "hook", "/s"};
  EXPECT_EQ(commandEnvironment(bypass).at("VANTREL_APPROVAL_SOCKET"), "/s");
  bypass.approvalSocketPath.clear();
  EXPECT_TRUE(commandEnvironment(bypass).empty());
}

TEST(ClaudeCommand, PermissionModeAndUserMessage) {
  // The parsed value is a temporary that lives until the end of the full expression, so the object
  // reference stays valid for the call. Storing that reference in a variable first would leave it
  // dangling.
  const auto mode = [](const char* json) { return permissionModeForTurn(protocol::parseJson(json).as_object()); };
  // A plan mode wins over the approval policy, and its case does not matter.
  EXPECT_EQ(mode(R"({"collaborationMode":{"mode":"PLAN"},"approvalPolicy":"never"})"), "plan");
  EXPECT_EQ(mode(R"({"approvalPolicy":"Never"})"), "bypassPermissions");
  // Here collaborationMode is a plain string rather than an object with a mode, so it is ignored
  // and "on-request" gives the default mode.
  EXPECT_EQ(mode(R"({"approvalPolicy":"on-request","collaborationMode":"plan"})"), "default");

  // The function takes a pointer, so the parsed value needs a name to outlive the call. A null
  // pointer stands for a turn without input.
  const auto line = [](const char* input) {
    const auto v = protocol::parseJson(input);
    return buildUserMessageLine(&v);
  };
  EXPECT_EQ(line(R"([{"type":"text","text":"a"},{"type":"localImage","path":"/p.png"},{"type":"Text","text":"x"},
                    {"type":"text","text":""},7,{"type":"image","url":"u"},{"type":"text","text":"b <&>"}])"),
            R"({"message":{"content":[{"text":"a\n\n[image attached: /p.png]\n\nb \u003c\u0026\u003e","type":"text"}],)"
            R"("role":"user"},"type":"user"})");
  // Without input the message still carries one text block, an empty one, so the shape of the line
  // stays the same.
  EXPECT_EQ(buildUserMessageLine(nullptr),
            R"({"message":{"content":[{"text":"","type":"text"}],"role":"user"},"type":"user"})");
}

TEST(ClaudeCommand, ThreadIdsAndAnswerTexts) {
  for (const char* ok : {"0b6c3f3e-1d2a-4c1e-9f00-1234567890ab", "abc_DEF-1"}) EXPECT_TRUE(isUsableThreadId(ok)) << ok;
  // An accepted id becomes an argument after --session-id or --resume, where a leading hyphen
  // would read as another option. Separators, spaces, line feeds and wildcards are refused as
  // well; hyphens and underscores inside an id are fine.
  for (const char* bad : {"", "-x", "--dangerously-skip-permissions", "a/b", "../x", "a b", "a\nb", "a*"}) {
    EXPECT_FALSE(isUsableThreadId(bad)) << bad;
  }
  // The rows below show the order of choice: a trimmed input, then answer when text is empty, then
  // answers.value. An answers object without value is passed on as JSON with sorted keys, so q1
  // comes before q2 although it was given second.
  const auto answer = [](const char* json) {
    return claudeUserInputResultText(protocol::RawJson::fromText(json));
  };
  EXPECT_EQ(answer(R"({"input":"  blue "})"), "blue");
  EXPECT_EQ(answer(R"({"text":"","answer":"yes"})"), "yes");
  EXPECT_EQ(answer(R"({"answers":{"value":"v"}})"), "v");
  EXPECT_EQ(answer(R"({"answers":{"q2":["b"],"q1":"a"}})"), R"({"q1":"a","q2":["b"]})");
  EXPECT_EQ(answer("null"), "");
  EXPECT_EQ(answer(R"({"input":"   "})"), "");
}

// The stand-in logs its arguments, environment variable and every input line to files in its
// folder, then acts on the user's text.
constexpr const char* kStandIn = R"PY(
import json, os, sys, time
here = sys.argv[1]
args = sys.argv[2:]
def log(name, text):
    with open(os.path.join(here, name), "a") as f:
        f.write(text + "\n")
def send(obj):
    sys.stdout.write(json.dumps(obj) + "\n"); sys.stdout.flush()
log("args", " ".join(args))
log("env", os.environ.get("VANTREL_APPROVAL_SOCKET", "-"))
first = sys.stdin.readline()
log("stdin", first.strip())
text = json.loads(first)["message"]["content"][0]["text"]
send({"type": "system", "subtype": "init"})
send({"type": "stream_event", "event": {"type": "message_start", "message": {"id": "msg1"}}})
if text == "hello":
    send({"type": "stream_event", "event": {"type": "content_block_delta", "delta": {"type": "text_delta", "text": "Hi"}}})
elif text == "ask":
    send({"type": "assistant", "message": {"content": [{"type": "tool_use", "id": "tu1", "name": "AskUserQuestion",
          "input": {"question": "Colour?"}}]}})
    log("stdin", sys.stdin.readline().strip())
elif text == "task":
    send({"type": "assistant", "message": {"content": [{"type": "tool_use", "id": "tu2", "name": "Task", "input": {}}]}})
    log("stdin", sys.stdin.readline().strip())
elif text == "die":
    sys.exit(3)
elif text == "hang":
    time.sleep(60)
send({"type": "result", "is_error": False, "result": "done"})
for line in sys.stdin:
    log("stdin", line.strip())
if text == "slowexit":
    time.sleep(0.3)  # still writing its session file
    log("stdin", "CLEAN")
log("stdin", "EOF")
)PY";

// Runs a real Bridge against the Python script. The test thread sleeps in waitFor while the
// bridge's handler adds events from another thread, so both sides go through the mutex.
class ClaudeBridgeTest : public ::testing::Test {
 protected:
  ClaudeBridgeTest() {
    dir.write("stand_in.py", kStandIn);
    bridge = std::make_unique<Bridge>([this](const std::string& folder, std::vector<std::string> args,
                                             std::map<std::string, std::optional<std::string>> env) {
      platform::ProcessOptions o;
      // The script takes its log folder from the first argument and logs the rest, so the bridge's
      // own arguments must be appended after the folder.
      o.argv = {"/usr/bin/python3", dir / "stand_in.py", dir.path()};
      o.argv.insert(o.argv.end(), args.begin(), args.end());
      o.workingFolder = folder;
      o.environment = std::move(env);
      return o;
    });
    // The message is a view, so it is parsed into a value of its own before the handler returns.
    bridge->setEventHandler([this](std::string_view m) {
      std::lock_guard lock(mu);
      events.push_back(protocol::parseJson(m));
      cv.notify_all();
    });
  }

  // Parses the reply of a request. A BridgeError is not caught here and would end the test, which
  // is why tests of refused requests call the bridge directly.
  boost::json::value call(const std::string& method, const std::string& params = "{}") {
    return protocol::parseJson(bridge->request(method, protocol::RawJson::fromText(params)));
  }
  // Gives the thread the temporary folder as its cwd, which later shows up as --add-dir in the
  // logged arguments.
  std::string startThread() {
    return std::string(call("thread/start", R"({"cwd":")" + dir.path() + R"("})").at("result").at("thread").at("id").as_string());
  }
  // The pieces are spliced into the JSON unescaped, so text must not need escaping. The extra
  // members must bring their own leading comma, as in ,"approvalPolicy":"never".
  void startTurn(const std::string& thread, const std::string& text, const std::string& extra = "") {
    // The empty result says that the turn was started, not that it ended: for "hang" it comes back
    // while the script is still sleeping. Progress and outcome arrive as events.
    EXPECT_EQ(boost::json::serialize(call("turn/start", R"({"threadId":")" + thread +
                                                            R"(","input":[{"type":"text","text":")" + text + "\"}]" +
                                                            extra + "}")),
              R"({"result":{}})");
  }
  // Waits for an event with `method`; returns it.
  boost::json::value waitFor(const std::string& method) {
    // Searches from the first event on and removes nothing. A second wait for the same method
    // therefore returns the earlier turn's event at once, and tests with two turns count events
    // instead. After a timeout the result is null, and a caller reading a member from it gets an
    // exception.
    std::unique_lock lock(mu);
    boost::json::value found;
    // The condition is checked before the first sleep, so an event that arrived before this call
    // is found too.
    const bool ok = cv.wait_for(lock, std::chrono::seconds(20), [&] {
      for (const auto& e : events) {
        if (e.at("method") == method.c_str()) {
          found = e;
          return true;
        }
      }
      return false;
    });
    EXPECT_TRUE(ok) << "no " << method;
    return found;
  }
  std::vector<std::string> methods() {
    std::lock_guard lock(mu);
    std::vector<std::string> out;
    for (const auto& e : events) out.emplace_back(e.at("method").as_string());
    return out;
  }
  std::string logged(const std::string& name) { return testing::readFile(dir / name); }
  // The stand-in writes "EOF" once its input was closed.
  void waitForInputClosed() {
    // Gives up quietly after about four seconds (400 times 10 ms) and leaves the failure to the
    // caller's next check. The log is appended to by successive processes, so an "EOF" from an
    // earlier turn also ends the wait.
    for (int i = 0; i < 400 && logged("stdin").find("EOF") == std::string::npos; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
  }

  TempDir dir;
  std::mutex mu;
  std::condition_variable cv;
  std::vector<boost::json::value> events;
  // Declared last so that it is destroyed first: its event handler uses the mutex, the condition
  // variable and the event list, and its processes write into the folder.
  std::unique_ptr<Bridge> bridge;
};

TEST_F(ClaudeBridgeTest, TurnsStartThenResumeTheSessionAndTranslateTheStream) {
  // Set before any turn starts, because both the settings argument and the environment variable of
  // a turn depend on it.
  bridge->setApprovalChannel("/run/approvals.sock", "hook-cmd");
  const std::string thread = startThread();
  startTurn(thread, "hello");
  waitFor("turn/completed");
  EXPECT_EQ(methods(), (std::vector<std::string>{"turn/started", "item/agentMessage/delta", "turn/completed"}));
  // The "EOF" line is the last thing the first process logs. Waiting for it keeps the two turns
  // from mixing their lines and the second from cutting the first short.
  waitForInputClosed();
  startTurn(thread, "hello", R"(,"approvalPolicy":"never")");
  // Two turns of three events make six. waitFor would be satisfied by the first turn's completion.
  // The script logs its arguments and environment before it sends anything, so those files hold
  // both turns once the events are in.
  for (int i = 0; i < 400 && methods().size() < 6; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));

  const auto args = logged("args");
  // The first turn creates the session under the thread's own id; the second one below resumes
  // that same id.
  EXPECT_NE(args.find("--add-dir " + dir.path() + " --session-id " + thread + " --permission-mode default --settings"),
            std::string::npos) << args;
  // The line feed right after the mode shows that no --settings followed, although a hook is
  // configured.
  EXPECT_NE(args.find("--resume " + thread + " --permission-mode bypassPermissions\n"), std::string::npos) << args;
  // One line for each turn: the bypassed turn still gets the socket path.
  EXPECT_EQ(logged("env"), "/run/approvals.sock\n/run/approvals.sock\n");
  EXPECT_NE(logged("stdin").find(R"({"message":{"content":[{"text":"hello","type":"text"}],"role":"user"},"type":"user"})"),
            std::string::npos);
  // The status reply has its fields at the top level, not inside a result member. Two turns on one
  // thread count as one thread.
  const auto status = call("codex/status");
  EXPECT_EQ(status.at("threads"), 1);
  EXPECT_EQ(status.at("ready"), true);
}

TEST_F(ClaudeBridgeTest, QuestionsAreAnsweredThroughTheTurnInput) {
  const std::string thread = startThread();
  startTurn(thread, "ask");
  // The script is now blocked reading its input, so the turn cannot finish until the answer below
  // is written to it.
  const auto ask = waitFor("item/tool/requestUserInput");
  const std::string id(ask.at("id").as_string());
  EXPECT_EQ(id, "claude-user-input:" + thread + ":tu1");
  // An id of another form is turned down with false rather than an exception, even while a
  // question is open.
  EXPECT_FALSE(bridge->respondUserInput(protocol::RawJson::fromText(R"("vantrel_1")"), {}, ""));
  EXPECT_TRUE(bridge->respondUserInput(protocol::RawJson::fromText("\"" + id + "\""),
                                       protocol::RawJson::fromText(R"({"answers":{}})"), ""));
  waitFor("turn/completed");
  waitForInputClosed();
  // An empty answers object holds no single text to pick, so its JSON is passed on and the tool
  // result reads "{}".
  EXPECT_NE(logged("stdin").find(R"("content":"{}","is_error":false,"tool_use_id":"tu1")"), std::string::npos)
      << logged("stdin");
  // After the result the input is closed: a late answer is refused with a clear error.
  try {
    bridge->respondUserInput(protocol::RawJson::fromText("\"" + id + "\""), {}, "");
    FAIL() << "late answer accepted";
  } catch (const BridgeError& e) {
    EXPECT_STREQ(e.what(), "Claude turn is no longer waiting for input");
  }
}

TEST_F(ClaudeBridgeTest, UnsupportedToolsGetAnErrorResultAndTheTurnGoesOn) {
  const std::string thread = startThread();
  startTurn(thread, "task");
  // The script waits for a line on its input before it sends its result. Completion without an
  // answer from the test therefore shows that the bridge wrote the tool result itself.
  waitFor("turn/completed");
  waitForInputClosed();
  EXPECT_NE(logged("stdin").find(R"("is_error":true,"tool_use_id":"tu2")"), std::string::npos) << logged("stdin");
  EXPECT_NE(logged("stdin").find("Wendloft does not support Claude tool Task yet."), std::string::npos);
}

TEST_F(ClaudeBridgeTest, FailuresInterruptsAndBadRequests) {
  const std::string thread = startThread();
  // The script exits with code 3 before sending a result, which makes the turn fail instead of
  // complete.
  startTurn(thread, "die");
  const auto failed = waitFor("turn/failed");
  EXPECT_EQ(failed.at("params").at("text"), "Claude Code exited with error: exit status 3");

  const std::string other = startThread();
  // This script sleeps for 60 seconds without a result, while waitFor gives up after 20, so its
  // completion has to come from the interrupt.
  startTurn(other, "hang");
  EXPECT_EQ(call("codex/status").at("running"), true);
  EXPECT_EQ(boost::json::serialize(call("turn/interrupt", R"({"threadId":")" + other + "\"}")), R"({"result":{}})");
  waitFor("turn/completed");
  // An idle or unknown thread is interrupted without complaint.
  EXPECT_EQ(boost::json::serialize(call("turn/interrupt", R"({"threadId":"nope"})")), R"({"result":{}})");

  // Turns the exception into its text. A request that is wrongly accepted shows up as "no error"
  // in the comparison instead of passing unnoticed.
  const auto errorOf = [&](const std::string& method, const std::string& params) {
    try {
      bridge->request(method, protocol::RawJson::fromText(params));
    } catch (const BridgeError& e) {
      return std::string(e.what());
    }
    return std::string("no error");
  };
  // A plain id member does not count as the thread id, and parameters that are an array are
  // treated as having none.
  EXPECT_EQ(errorOf("turn/start", R"({"id":"x"})"), "claude turn/start requires threadId");
  EXPECT_EQ(errorOf("thread/resume", "[]"), "claude thread/resume requires threadId");
  EXPECT_EQ(errorOf("turn/start", R"({"threadId":"../../etc"})"), R"(invalid claude thread id: "../../etc")");
  // The method is matched and reported exactly as given, leading space included.
  EXPECT_EQ(errorOf(" review/start", "{}"), R"(claude harness does not support method " review/start")");
}

TEST_F(ClaudeBridgeTest, ANewTurnEndsTheOneStillRunning) {
  const std::string thread = startThread();
  startTurn(thread, "hang");
  startTurn(thread, "hello");
  // The "hang" text produces no delta, so this event shows that the second process is running and
  // has read its input.
  waitFor("item/agentMessage/delta");
  // Both turns end: the older one as interrupted, the newer one with its result.
  for (int i = 0; i < 400; ++i) {
    // Polls a count because waitFor would return on the first completion and could not tell one
    // from two.
    const auto m = methods();
    if (std::count(m.begin(), m.end(), "turn/completed") == 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  const auto m = methods();
  EXPECT_EQ(std::count(m.begin(), m.end(), "turn/completed"), 2);
  // The newer process ends once its input is closed after its result.
  for (int i = 0; i < 400 && call("codex/status").at("running") == true; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(call("codex/status").at("running"), false);
}

TEST_F(ClaudeBridgeTest, ANewTurnLetsAnEndingOneFinishItsFiles) {
  const std::string thread = startThread();
  startTurn(thread, "slowexit");
  waitFor("turn/completed");
  // The first process has sent its result but sleeps another 0.3 seconds before logging "CLEAN".
  // Starting the next turn inside that gap would lose the line if the old process were killed.
  startTurn(thread, "hello");
  waitForInputClosed();
  // The "EOF" just waited for may come from either process, so the older one's line gets a wait of
  // its own.
  for (int i = 0; i < 400 && logged("stdin").find("CLEAN") == std::string::npos; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_NE(logged("stdin").find("CLEAN"), std::string::npos) << logged("stdin");
}

TEST(ClaudeBridge, MissingProgramFailsTheTurnStartAndLeavesTheThreadIdle) {
  // The factory itself succeeds; it is starting the program it names that fails, and the error
  // comes out of the turn/start request rather than as an event.
  Bridge bridge([](const std::string&, std::vector<std::string> args,
                   std::map<std::string, std::optional<std::string>>) {
    platform::ProcessOptions o;
    o.argv = {"wendloft-no-such-claude"};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    return o;
  });
  try {
    bridge.request("turn/start", protocol::RawJson::fromText(R"({"threadId":"t1"})"));
    FAIL() << "started";
  } catch (const BridgeError& e) {
    // The prefix alone is compared, since what follows it is the reason for the failed start and
    // may differ between systems.
    EXPECT_TRUE(std::string_view(e.what()).starts_with("start claude: ")) << e.what();
  }
  const auto status = protocol::parseJson(bridge.request("codex/status", {}));
  EXPECT_EQ(status.at("running"), false);
  // No thread/start came before, so turn/start itself registered t1, and the failed start leaves
  // it registered but not running.
  EXPECT_EQ(status.at("threads"), 1);
}

TEST_F(ClaudeBridgeTest, ThreadResultsAndModels) {
  // The model is trimmed, and a cwd of blanks is left out of the reply rather than returned empty.
  const auto started = call("thread/start", R"({"model":" best ","cwd":"  "})");
  EXPECT_EQ(started.at("result").at("thread").at("model"), "best");
  EXPECT_FALSE(started.at("result").at("thread").as_object().contains("cwd"));
  // The id is accepted as thread_id too, and a thread this bridge has not seen before can be
  // resumed. The comparison also pins the order of the members.
  const auto resumed = call("thread/resume", R"({"thread_id":"abc","cwd":"/w"})");
  EXPECT_EQ(boost::json::serialize(resumed),
            R"({"result":{"thread":{"id":"abc","title":"Claude","source":"claude","cwd":"/w"}}})");
  const auto models = call("model/list").at("result").at("models").as_array();
  // Stops the test on a wrong size, because the checks below index up to element 4.
  ASSERT_EQ(models.size(), 5u);
  EXPECT_EQ(models[0].at("isDefault"), true);
  EXPECT_EQ(models[4].at("id"), "claude-haiku-4-5-20251001");
  EXPECT_EQ(boost::json::serialize(call("thread/archive")), R"({"result":{}})");
}

}  // namespace
}  // namespace wendloft::claude
