// The rollout mirror: synthesis of notifications from rollout records, origins, the bootstrap's
// replay of the running turn, finding a thread's file, and following a file that grows, shrinks,
// vanishes or is replaced (driven tick by tick with a chosen clock).
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "codex/rollout_files.h"
#include "codex/rollout_mirror.h"
#include "codex/rollout_synthesis.h"
#include "protocol/json_reader.h"
#include "test_support.h"

namespace wendloft::codex {
namespace {

using namespace std::chrono_literals;

// Runs rollout records through the synthesis and compares the notifications, first line by line
// and then through files on disk. A single RolloutMirrorState carries the thread id, the active
// turn, the origin and the calls seen from one line to the next, so lines must go in file order
// into the same state. The bootstrap tests pick which old lines are replayed, and the file tests
// find a thread's rollout. The follow tests use MirrorDriver, whose clock moves only when a test
// calls tick. The registry test at the end waits for real work instead.
std::vector<std::string> synthesizeAll(RolloutMirrorState& state,
                                       const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const auto& line : lines) {
    // One record can give several notifications: a task_started gives two, the turn's start and
    // the first Thinking delta.
    for (auto& m : synthesizeRolloutLine(state, line)) out.push_back(std::move(m));
  }
  return out;
}

// Has no newline, unlike kMeta and kReasoning, so tests that write it to a file add one.
constexpr const char* kStart =
    R"({"type":"event_msg","payload":{"type":"task_started","turn_id":"u1"}})";
constexpr const char* kTurnStarted =
    R"({"method":"turn/started","params":{"id":"u1","threadId":"t","turnId":"u1"}})";
// The item id is built from the thread and the turn, so later reasoning of the same turn lands on
// the same item.
constexpr const char* kThinking =
    R"({"method":"item/reasoning/textDelta","params":{"delta":"Thinking...",)"
    R"("itemId":"rollout-thinking:t:u1","threadId":"t","turnId":"u1"}})";

struct SynthesisCase {
  const char* name;
  std::vector<std::string> lines;     // after a task_started of turn u1
  std::vector<std::string> expected;  // after turn/started and the first Thinking delta
};

TEST(RolloutSynthesis, RecordsBecomeNotifications) {
  // Computed rather than written out, so the expected item ids follow the hash function if it
  // changes.
  const std::string hashHi = rolloutTextHash("hi");
  // A record's own turn_id wins for that record only: after u9 the next message is back on u1.
  // Summary lines are joined by a newline without the blank ones, so "a", "b" and " " give "a\nb".
  // An output record carries just its call id, so the command and cwd in the end event come from
  // the remembered call, and the output of a call never seen sends nothing. The call's id may
  // stand under call_id, id or callId. A command given as an array is replaced by the tool's name.
  const SynthesisCase cases[] = {
      {"user message with the active turn",
       {R"({"type":"event_msg","payload":{"type":"user_message","message":" hi "}})"},
       {R"({"method":"codex/event/user_message","params":{"message":"hi","threadId":"t","turnId":"u1"}})"}},
      {"agent message keyed by its text; commentary in any case is skipped",
       {R"({"type":"event_msg","payload":{"type":"agent_message","text":"hi","turn_id":"u9"}})",
        R"({"type":"event_msg","payload":{"type":"agent_message","message":"x","phase":"CommentARY"}})",
        R"({"type":"event_msg","payload":{"type":"agent_message","message":"hi"}})"},
       {R"({"method":"codex/event/agent_message","params":{"itemId":"rollout-agent-message:t:)" +
            hashHi + R"(","message":"hi","threadId":"t","turnId":"u9"}})",
        R"({"method":"codex/event/agent_message","params":{"itemId":"rollout-agent-message:t:)" +
            hashHi + R"(","message":"hi","threadId":"t","turnId":"u1"}})"}},
      {"item_completed and response_item messages of one text are sent once",
       {R"({"type":"event_msg","payload":{"type":"item_completed","turn_id":"u1","item":{"type":"UserMessage","content":[{"type":"text","text":"hi"}]}}})",
        R"({"type":"response_item","payload":{"type":"message","role":"user","content":[{"type":"input_text","text":"<environment_context/>"}]}})",
        R"({"type":"event_msg","payload":{"type":"item_completed","item":{"type":"AgentMessage","content":[{"type":"Text","text":"hi"}]}}})",
        R"({"type":"response_item","payload":{"type":"message","role":"assistant","content":[{"type":"output_text","text":"hi"}]}})",
        R"({"type":"response_item","payload":{"type":"message","role":"assistant","phase":"commentary","content":[{"type":"output_text","text":"later"}]}})"},
       {R"({"method":"codex/event/user_message","params":{"message":"hi","threadId":"t","turnId":"u1"}})",
        R"({"method":"codex/event/agent_message","params":{"itemId":"rollout-agent-message:t:)" +
            hashHi + R"(","message":"hi","threadId":"t","turnId":"u1"}})"}},
      {"reasoning: summary lines, then empty text once thinking was shown sends nothing",
       {R"({"type":"response_item","payload":{"type":"reasoning","summary":[{"text":"a"},{"summary":"b"},{"text":" "}]}})",
        R"({"type":"response_item","payload":{"type":"Reasoning","summary":[]}})",
        R"({"type":"event_msg","payload":{"type":"agent_reasoning","summary":"c"}})"},
       {R"({"method":"item/reasoning/textDelta","params":{"delta":"a\nb","itemId":"rollout-thinking:t:u1","threadId":"t","turnId":"u1"}})",
        R"({"method":"item/reasoning/textDelta","params":{"delta":"c","itemId":"rollout-thinking:t:u1","threadId":"t","turnId":"u1"}})"}},
      {"exec_command with string arguments, output without Codex's header",
       {R"({"type":"response_item","payload":{"type":"function_call","name":"exec_command","call_id":"c1","arguments":"{\"cmd\":\"echo hi\",\"workdir\":\"/w\"}"}})",
        R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"c1","output":"Chunk ID: 1\nWall time: 0.1 seconds\nProcess exited with code 0\nOriginal token count: 1\nOutput:\nhi\n"}})"},
       {R"({"method":"codex/event/exec_command_begin","params":{"call_id":"c1","command":"echo hi","cwd":"/w","itemId":"c1","status":"running","threadId":"t","turnId":"u1"}})",
        R"({"method":"codex/event/exec_command_output_delta","params":{"call_id":"c1","chunk":"hi","command":"echo hi","cwd":"/w","itemId":"c1","threadId":"t","turnId":"u1"}})",
        R"({"method":"codex/event/exec_command_end","params":{"call_id":"c1","command":"echo hi","cwd":"/w","itemId":"c1","output":"hi","status":"completed","threadId":"t","turnId":"u1"}})"}},
      {"shell_command: a string command is reported, an array command gives the tool name",
       {R"({"type":"response_item","payload":{"type":"function-call","name":"shell_command","id":"c2","arguments":"{\"command\":\"ls\"}"}})",
        R"({"type":"response_item","payload":{"type":"function_call","name":"shell_command","callId":"c3","arguments":{"command":["ls"]}}})"},
       {R"({"method":"codex/event/exec_command_begin","params":{"call_id":"c2","command":"ls","cwd":"","itemId":"c2","status":"running","threadId":"t","turnId":"u1"}})",
        R"({"method":"codex/event/exec_command_begin","params":{"call_id":"c3","command":"shell_command","cwd":"","itemId":"c3","status":"running","threadId":"t","turnId":"u1"}})"}},
      {"other tools run as background events and their output sends nothing",
       {R"({"type":"response_item","payload":{"type":"function_call","name":"apply_patch","call_id":"p"}})",
        R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"p","output":"done"}})"},
       {R"({"method":"codex/event/background_event","params":{"call_id":"p","itemId":"p","message":"Running apply_patch","threadId":"t","turnId":"u1"}})"}},
      {"output of a call never seen, and calls without id or name, send nothing",
       {R"({"type":"response_item","payload":{"type":"function_call_output","call_id":"zz","output":"x"}})",
        R"({"type":"response_item","payload":{"type":"function_call","name":"exec_command"}})",
        R"({"type":"response_item","payload":{"type":"function_call","call_id":"q","name":7}})"},
       {}},
      {"images need an id and a path",
       {R"({"type":"event_msg","payload":{"type":"image_generation_end","call_id":"i","saved_path":"/p.png"}})",
        R"({"type":"response_item","payload":{"type":"image_generation_call","id":"j"}})"},
       {R"({"method":"codex/event/image_generation_end","params":{"call_id":"i","file_path":"/p.png","itemId":"i","path":"/p.png","saved_path":"/p.png","threadId":"t","turnId":"u1"}})"}},
      {"task_complete ends the turn; reasoning outside a turn sends nothing",
       {R"({"type":"event_msg","payload":{"type":"task_complete"}})",
        R"({"type":"event_msg","payload":{"type":"agent_reasoning","text":"late"}})",
        R"({"type":"event_msg","payload":{"type":"task_complete"}})"},
       {R"({"method":"turn/completed","params":{"id":"u1","threadId":"t","turnId":"u1"}})"}},
      {"bad and unknown lines are skipped",
       {"", "not json", "[1,2]", R"({"type":"event_msg"})",
        R"({"type":"world_state","payload":{}})",
        R"({"type":"event_msg","payload":{"type":"token_count"}})",
        R"({"type":"turn_context","payload":{"turn_id":"x"}})",
        R"({"type":"event_msg","payload":{"type":"user_message","message":7}})",
        "{\"type\":\"event_msg\",\"pay"},
       {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A new state for each case, since an open turn, known calls or texts already sent would
    // change the next case's output.
    RolloutMirrorState state;
    state.threadId = "t";
    // Every case starts inside turn u1, so the table leaves out this line and the two
    // notifications it causes.
    std::vector<std::string> lines{kStart};
    lines.insert(lines.end(), c.lines.begin(), c.lines.end());
    std::vector<std::string> expected{kTurnStarted, kThinking};
    expected.insert(expected.end(), c.expected.begin(), c.expected.end());
    EXPECT_EQ(synthesizeAll(state, lines), expected);
  }
}

TEST(RolloutSynthesis, TurnIdDefaultsAndSessionCwd) {
  RolloutMirrorState state;
  state.threadId = "t";
  // The turn id 7 is a number, not a string, so the default built from the thread id is used
  // instead.
  const auto out = synthesizeAll(
      state,
      {R"({"type":"session_meta","payload":{"cwd":"/home/w","originator":"Codex Desktop"}})",
       R"({"type":"event_msg","payload":{"type":"task_started","turn_id":7}})",
       R"({"type":"response_item","payload":{"type":"function_call","name":"exec_command","call_id":"c","arguments":"{\"cmd\":\"ls\"}"}})"});
  // The session_meta record sends nothing itself. The three are the turn's start, Thinking and the
  // command. The assertion also guards the indexes below.
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(
      out[0],
      R"({"method":"turn/started","params":{"id":"rollout-turn:t:active","threadId":"t","turnId":"rollout-turn:t:active"}})");
  // The call names no workdir, so the session's directory is used.
  EXPECT_NE(out[2].find(R"("cwd":"/home/w")"), std::string::npos);
}

struct OriginCase {
  const char* payload;
  // Tells "no origin found yet" apart from "found, and not the desktop".
  bool known;
  bool desktop;
};

TEST(RolloutSynthesis, OriginDecidesWhetherRecordsAreFollowed) {
  // Having "codex" in the name is not enough, as "codex iPad" shows. With a blank originator the
  // source is still enough to make the origin known. An originator that is not a string, or is
  // missing, leaves the origin unknown.
  const OriginCase cases[] = {
      {R"({"originator":"Codex Desktop"})", true, true},
      {R"({"originator":"codex_vscode"})", true, true},
      {R"({"originator":"codex_exec"})", true, true},
      {R"({"originator":"Wendloft"})", true, false},
      {R"({"originator":"codex iPad"})", true, false},
      {R"({"originator":" ","source":"Remote"})", true, false},
      {R"({"originator":"something"})", true, false},
      {R"({"originator":5})", false, false},
      {R"({})", false, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.payload);
    RolloutMirrorState state;
    state.threadId = "t";
    applyRolloutOrigin(state, protocol::parseJson(c.payload).as_object());
    EXPECT_EQ(state.originKnown, c.known);
    EXPECT_EQ(state.isDesktopOrigin, c.desktop);
    // An unknown origin is followed, because the record that names it may not have been read. Only
    // a known foreign origin stops the following.
    EXPECT_EQ(state.following(), !c.known || c.desktop);
    // The synthesis keeps to the same rule: a state that is not followed sends nothing, even for a
    // turn's start.
    EXPECT_EQ(synthesizeAll(state, {kStart}).empty(), !state.following());
  }
}

struct BootstrapCase {
  const char* name;
  std::vector<std::string> lines;
  std::vector<std::size_t> replayed;  // indexes of the lines replayed
};

TEST(RolloutBootstrap, ReplaysTheRunningTurnOnly) {
  const std::string user =
      R"({"type":"event_msg","payload":{"type":"user_message","message":"q"}})";
  const std::string start = kStart;
  const std::string done =
      R"({"type":"event_msg","payload":{"type":"task_complete","turn_id":"u1"}})";
  const std::string other = R"({"type":"response_item","payload":{"type":"reasoning","text":"r"}})";
  const BootstrapCase cases[] = {
      {"the user message written first leads the replay", {user, other, start, other}, {0, 2, 3}},
      {"a finished turn replays nothing", {user, start, other, done}, {}},
      {"only the last running turn", {start, other, done, user, start, other}, {3, 4, 5}},
      {"a completion without an open turn changes nothing", {done, start, other}, {1, 2}},
      {"a cut first line and bad lines are skipped",
       {"pe\":\"event_msg\"}", start, "garbage", other, "{\"type\":\"event"},
       {1, 3}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string tail;
    // The tail is joined as it would be read from the end of a file, where the first line may be
    // only the end of a record.
    for (const auto& l : c.lines) tail += l + "\n";
    RolloutMirrorState state;
    state.threadId = "t";
    std::vector<std::string> expected;
    // Replayed lines must come back exactly as they stood in the tail.
    for (auto i : c.replayed) expected.push_back(c.lines[i]);
    EXPECT_EQ(rolloutBootstrapLines(state, tail), expected);
  }
}

TEST(RolloutSynthesis, CommandOutputHeader) {
  // The header is cut only when known header lines lead up to "Output:". With nothing before it,
  // or with an unknown line in between, the text is taken as the command's own and kept. What
  // remains is trimmed, so "x\ny\n" becomes "x\ny".
  const std::pair<const char*, const char*> cases[] = {
      {"Chunk ID: a\nWall time: 1\nProcess exited with code 2\nOutput:\nx\ny\n", "x\ny"},
      {"Process running with session ID 5\nOutput:\n", ""},
      {"Output:\nplain", "Output:\nplain"},
      {"Chunk ID: a\nsomething else\nOutput:\nx", "Chunk ID: a\nsomething else\nOutput:\nx"},
      {"  just text  ", "just text"},
  };
  for (const auto& [in, out] : cases) {
    SCOPED_TRACE(in);
    EXPECT_EQ(stripCommandOutputPreamble(in), out);
  }
}

TEST(RolloutFiles, FindsNewestByNameThenByContent) {
  testing::TempDir dir;
  dir.write("2026/01/01/rollout-a-thread1.jsonl", "{}\n");
  dir.write("2026/01/02/rollout-b.jsonl", R"({"payload":{"id":"thread2"}})"
                                          "\n");
  // These two files hold the text thread3 but have the wrong prefix or the wrong extension, so the
  // search by content must not open the way to them.
  dir.write("2026/01/02/notes-thread3.jsonl", "thread3\n");
  dir.write("2026/01/02/rollout-c.json", "thread3\n");
  EXPECT_EQ(findRecentRolloutFileForThread(dir.path(), "thread1"),
            dir / "2026/01/01/rollout-a-thread1.jsonl");
  // The id is not in this file's name, so it can only have been found in the content.
  EXPECT_EQ(findRecentRolloutFileForThread(dir.path(), "thread2"),
            dir / "2026/01/02/rollout-b.jsonl");
  EXPECT_EQ(findRecentRolloutFileForThread(dir.path(), "thread3"), std::nullopt);
  // A missing root gives no result and does not throw.
  EXPECT_EQ(findRecentRolloutFileForThread(dir / "missing", "thread1"), std::nullopt);
  EXPECT_EQ(collectRecentRolloutFiles("", 10).size(), 0u);
  // Two files qualify, so the count of 1 comes from the limit.
  EXPECT_EQ(collectRecentRolloutFiles(dir.path(), 1).size(), 1u);
}

// Drives one mirror tick by tick with a clock the test moves.
class MirrorDriver {
 public:
  // The callback keeps a pointer to this driver, so a driver must stay where it was built and not
  // be copied or moved. The mirror gets the clock's zero as its starting time.
  explicit MirrorDriver(const std::string& root, std::string thread = "thread1")
      : mirror_(
            std::move(thread), root, [this](std::string_view m) { sent.emplace_back(m); }, now) {}
  // The clock moves first, then the mirror runs at the new time. False means that the mirror has
  // stopped and should not be ticked again.
  bool tick(std::chrono::milliseconds advance = 700ms) {
    now += advance;
    return mirror_.tick(now);
  }
  // Uses the current time without moving the clock, so the idle time is counted from the last
  // tick.
  void bump() { mirror_.bump(now); }
  std::vector<std::string> methods() const {
    std::vector<std::string> out;
    for (const auto& s : sent) out.emplace_back(protocol::parseJson(s).at("method").as_string());
    return out;
  }

  MirrorClock::time_point now{};
  std::vector<std::string> sent;

 private:
  // Must stay the last member. Members are built in the order they are declared, so the clock and
  // the list exist before the mirror uses them, and they outlive it on destruction.
  ThreadRolloutMirror mirror_;
};

void append(const std::string& path, std::string_view bytes) {
  // The temporary stream is closed at the end of this statement, so the next tick sees all the
  // bytes. Appending keeps the same file, which matters to a mirror that notices replacement.
  std::ofstream(path, std::ios::binary | std::ios::app)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

const std::string kMeta = R"({"type":"session_meta","payload":{"originator":"Codex Desktop"}})"
                          "\n";
const std::string kReasoning =
    R"({"type":"event_msg","payload":{"type":"agent_reasoning","text":"r"}})"
    "\n";

TEST(RolloutFollow, FollowsAppendedLinesOnceEach) {
  testing::TempDir dir;
  const std::string file = dir / "s/rollout-x-thread1.jsonl";
  // The file ends in the middle of a record, as it does when the writer is at work while the
  // mirror starts.
  dir.write("s/rollout-x-thread1.jsonl", kMeta + kStart + "\n" + "{\"type\":\"event_msg\",\"pa");
  MirrorDriver d(dir.path());
  // The first tick finds the file and replays the running turn.
  ASSERT_TRUE(d.tick());
  EXPECT_EQ(d.methods(), (std::vector<std::string>{"turn/started", "item/reasoning/textDelta"}));
  // The record being written at bootstrap is lost: its end does not parse either.
  append(file, "yload\":{\"type\":\"agent_reasoning\",\"text\":\"lost\"}}\n" + kReasoning);
  ASSERT_TRUE(d.tick());
  // Two from the bootstrap and one for the whole line appended after the broken one.
  ASSERT_EQ(d.sent.size(), 3u);
  EXPECT_NE(d.sent[2].find("\"delta\":\"r\""), std::string::npos);
  // A partial line waits for its end; nothing is sent twice.
  const std::string done = R"({"type":"event_msg","payload":{"type":"task_complete"}})"
                           "\n";
  // The first ten bytes end inside the type's value, with no newline, so there is no record to
  // parse yet.
  append(file, done.substr(0, 10));
  ASSERT_TRUE(d.tick());
  EXPECT_EQ(d.sent.size(), 3u);
  append(file, done.substr(10));
  ASSERT_TRUE(d.tick());
  // Nothing was appended before this second tick, so any message it sent would be a repeat.
  ASSERT_TRUE(d.tick());
  EXPECT_EQ(d.methods().back(), "turn/completed");
  // Two from the bootstrap, one reasoning delta and one completion.
  EXPECT_EQ(d.sent.size(), 4u);
}

TEST(RolloutFollow, DropsLinesOverTheLimitWithoutHoldingThem) {
  testing::TempDir dir;
  const std::string file = dir / "s/rollout-thread1.jsonl";
  dir.write("s/rollout-thread1.jsonl", kMeta + kStart + "\n");
  MirrorDriver d(dir.path());
  ASSERT_TRUE(d.tick());
  std::string huge = R"({"type":"event_msg","payload":{"type":"agent_reasoning","text":")";
  // The text alone is already ten bytes over the limit, whatever the JSON around it adds.
  huge += std::string(kRolloutMaxLine + 10, 'x') + "\"}}\n";
  append(file, huge + kReasoning);
  ASSERT_TRUE(d.tick());
  // The long line sends nothing, and the line behind it is still read within the same tick.
  ASSERT_EQ(d.sent.size(), 3u);
  EXPECT_NE(d.sent[2].find("\"delta\":\"r\""), std::string::npos);
}

TEST(RolloutFollow, StoppingRules) {
  testing::TempDir dir;
  const std::string file = dir / "s/rollout-thread1.jsonl";
  {
    SCOPED_TRACE("no file within five seconds");
    MirrorDriver d(dir.path());
    // Seven ticks of 700 ms make 4.9 s, still within the limit. The eighth reaches 5.6 s and ends
    // the mirror.
    for (int i = 0; i < 7; ++i) ASSERT_TRUE(d.tick());
    EXPECT_FALSE(d.tick());
  }
  {
    SCOPED_TRACE("a known origin that is not the desktop stops after the bootstrap");
    dir.write("s/rollout-thread1.jsonl",
              R"({"type":"session_meta","payload":{"originator":"codex iPad"}})"
              "\n" +
                  std::string(kStart) + "\n");
    MirrorDriver d(dir.path());
    // The first tick already says stop, because the bootstrap reads the origin along with the
    // turn.
    EXPECT_FALSE(d.tick());
    // The file holds a running turn, yet none of it may be sent for a foreign origin.
    EXPECT_TRUE(d.sent.empty());
  }
  // The file must name the desktop again, or the next mirror would stop at its first tick.
  dir.write("s/rollout-thread1.jsonl", kMeta + kStart + "\n");
  {
    SCOPED_TRACE("a file that shrinks is not read again; idleness ends the mirror");
    MirrorDriver d(dir.path());
    ASSERT_TRUE(d.tick());
    // Leaves only the first line, so the file is now shorter than what was already read.
    dir.write("s/rollout-thread1.jsonl", kMeta);
    ASSERT_TRUE(d.tick());
    // The file grows again but ends one byte short of its old length, so this line lies wholly
    // within the part counted as read.
    append(file, kReasoning);
    ASSERT_TRUE(d.tick(30s));
    // Restarts the idle time at 31.4 s on the test's clock. The tick 59 s later still runs, and
    // the one at exactly 60 s ends the mirror.
    d.bump();
    ASSERT_TRUE(d.tick(59s));
    EXPECT_FALSE(d.tick(1s));
    // Still the two from the bootstrap: the line appended after the shrinking was not sent.
    EXPECT_EQ(d.sent.size(), 2u);
  }
  {
    SCOPED_TRACE("a file that vanishes");
    dir.write("s/rollout-thread1.jsonl", kMeta + kStart + "\n");
    MirrorDriver d(dir.path());
    ASSERT_TRUE(d.tick());
    std::filesystem::remove(file);
    EXPECT_FALSE(d.tick());
  }
  {
    SCOPED_TRACE("a file replaced by another");
    dir.write("s/rollout-thread1.jsonl", kMeta + kStart + "\n");
    MirrorDriver d(dir.path());
    ASSERT_TRUE(d.tick());
    const std::string other = dir / "other";
    // The new file begins with the same bytes and is longer, so by its size alone it would look
    // like the old file after an append.
    testing::writeFile(other, kMeta + kStart + "\n" + kReasoning + kReasoning);
    // Renaming puts a different file under the same name in one step, so the path is never
    // missing.
    std::filesystem::rename(other, file);
    EXPECT_FALSE(d.tick());
    // The two reasoning lines of the new file must not be sent as if they belonged to the old one.
    EXPECT_EQ(d.sent.size(), 2u);
  }
}

TEST(RolloutMirrorRegistry, StartsOnReadOrResumeAndRemovesStoppedMirrors) {
  testing::TempDir dir;
  dir.write("rollout-thread9.jsonl", kMeta + kStart + "\n");
  // Declared before the mirror, as the mutex is, so both outlive the callback that refers to them.
  std::vector<std::string> sent;
  Mutex mu;
  RolloutMirror mirror(dir.path(), [&](std::string_view m) {
    // The messages can arrive while the test is looking at the list, so both sides take the lock.
    MutexLock lock(mu);
    sent.emplace_back(m);
  });
  // None of these three may start a mirror: the first has another method, the second names no
  // thread and the third is not JSON.
  mirror.observe("thread/start", protocol::RawJson::fromText(R"({"threadId":"thread9"})"));
  mirror.observe("thread/read", protocol::RawJson::fromText(R"({"other":1})"));
  mirror.observe("thread/read", protocol::RawJson::fromText("not json"));
  EXPECT_EQ(mirror.followedCountForTest(), 0u);
  // The method and the thread id are both trimmed, and conversation_id is accepted as a name for
  // the thread.
  mirror.observe(" thread/resume ",
                 protocol::RawJson::fromText(R"({"conversation_id":" thread9 "})"));
  mirror.observe("thread/read", protocol::RawJson::fromText(R"({"thread_id":"thread9"})"));
  // The second call names the same thread under another key, so it joins the mirror already there.
  EXPECT_EQ(mirror.followedCountForTest(), 1u);
  ASSERT_TRUE(testing::waitFor([&] {
    MutexLock lock(mu);
    // The file holds one running turn, which gives the turn's start and the first Thinking delta.
    return sent.size() == 2;
  }));
  mirror.observe("thread/read", protocol::RawJson::fromText(R"({"threadId":"missing"})"));
  // A thread without a file is counted at once, because its mirror is given time for the file to
  // appear. The first thread is still followed as well.
  EXPECT_EQ(mirror.followedCountForTest(), 2u);
}

}  // namespace
}  // namespace wendloft::codex
