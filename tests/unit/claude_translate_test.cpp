// Translation of Claude Code's output stream into Codex notifications, the tool map (which tools
// run, ask the user or are refused) and the texts shown for tool calls, results and questions.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "claude/stream_translator.h"
#include "claude/tool_map.h"
#include "common/utf8.h"
#include "protocol/json_reader.h"
#include "protocol/raw_json.h"

namespace wendloft::claude {
namespace {

// The tool map functions take a parsed value, while the translator takes lines of text, so this
// helper serves the tool map tests.
boost::json::value json(std::string_view text) { return protocol::parseJson(text); }

// Feeds the lines in order to one translator, because later lines depend on earlier ones: a
// message id or a tool call seen in one line shapes the notifications of the next. The result
// flattens them into a single list; refused tools are dropped here and have their own test.
std::vector<std::string> translateAll(TurnTranslator& t, const std::vector<std::string>& lines) {
  std::vector<std::string> out;
  for (const std::string& line : lines) {
    // Moving out of the returned object is fine, since the range-for keeps the temporary
    // Translation alive until the inner loop ends.
    for (std::string& n : t.translate(line).notifications) out.push_back(std::move(n));
  }
  return out;
}

TEST(ClaudeTranslate, StreamsToNotifications) {
  struct Case {
    const char* what;
    std::vector<std::string> lines;
    std::vector<std::string> expected;
  };
  // Expected notifications are compared as exact text, so key order counts: keys stand in
  // alphabetical order at each level. Item ids for text are the message id plus ":text" or
  // ":reasoning", with the turn id standing in until a message_start is seen; tool items use the
  // id of the call itself, so a call and its result land on the same item.
  const Case cases[] = {
      {"text before any message_start is keyed by the turn; markup characters are escaped",
       {R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"a<b"}}})"},
       {R"({"method":"item/agentMessage/delta","params":{"delta":"a\u003cb","itemId":"turn-1:text","threadId":"th-1","turnId":"turn-1"}})"}},
      {"message_start gives later deltas the message id; empty deltas give nothing",
       {R"({"type":"stream_event","event":{"type":"message_start","message":{"id":"msg_1"}}})",
        R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"thinking_delta","thinking":"hm"}}})",
        R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":""}}})",
        R"({"type":"stream_event","event":{"type":"content_block_delta","delta":{"type":"text_delta","text":"Hi"}}})"},
       {R"({"method":"item/reasoning/textDelta","params":{"itemId":"msg_1:reasoning","text":"hm","threadId":"th-1","turnId":"turn-1"}})",
        R"({"method":"item/agentMessage/delta","params":{"delta":"Hi","itemId":"msg_1:text","threadId":"th-1","turnId":"turn-1"}})"}},
      {"a command call and its result share the command method; no path means no path key",
       {R"({"type":"assistant","message":{"content":[{"type":"text","text":"ignored"},{"type":"tool_use","id":"tu1","name":"Bash","input":{"command":" ls -l "}}]}})",
        R"({"type":"user","message":{"role":"user","content":[{"type":"tool_result","tool_use_id":"tu1","content":"a\nb\n\n","is_error":true}]}})"},
       {R"({"method":"item/commandExecution/outputDelta","params":{"itemId":"tu1","text":"$ ls -l","threadId":"th-1","turnId":"turn-1"}})",
        R"({"method":"item/commandExecution/outputDelta","params":{"itemId":"tu1","text":"a\nb","threadId":"th-1","turnId":"turn-1"}})",
        R"({"method":"item/completed","params":{"itemId":"tu1","threadId":"th-1","turnId":"turn-1"}})"}},
      {"file changes carry their path; a result made of blocks joins their texts",
       {R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"tu2","name":"Edit","input":{"file_path":"/w/a.go"}}]}})",
        R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"tu2","content":[{"type":"text","text":"one"},{"type":"image"},{"type":"text","text":"two"}]}]}})"},
       {R"({"method":"item/fileChange/outputDelta","params":{"itemId":"tu2","path":"/w/a.go","text":"Edit /w/a.go","threadId":"th-1","turnId":"turn-1"}})",
        R"({"method":"item/fileChange/outputDelta","params":{"itemId":"tu2","text":"one\ntwo","threadId":"th-1","turnId":"turn-1"}})",
        R"({"method":"item/completed","params":{"itemId":"tu2","threadId":"th-1","turnId":"turn-1"}})"}},
      {"a result for an unknown call uses the generic method; an empty one only completes",
       {R"({"type":"user","message":{"content":[{"type":"tool_result","tool_use_id":"x","content":"out"},{"type":"tool_result","tool_use_id":"y","content":"\n"}]}})"},
       {R"({"method":"item/toolCall/outputDelta","params":{"itemId":"x","text":"out","threadId":"th-1","turnId":"turn-1"}})",
        R"({"method":"item/completed","params":{"itemId":"x","threadId":"th-1","turnId":"turn-1"}})",
        R"({"method":"item/completed","params":{"itemId":"y","threadId":"th-1","turnId":"turn-1"}})"}},
      {"AskUserQuestion becomes a request the client answers",
       {R"({"type":"assistant","message":{"content":[{"type":"tool_use","id":"tu3","name":"AskUserQuestion","input":{"question":" Which? "}}]}})"},
       {R"({"id":"claude-user-input:th-1:tu3","method":"item/tool/requestUserInput","params":{"itemId":"tu3","permissionSource":"claudeTool","prompt":"Which?","threadId":"th-1","turnId":"turn-1"}})"}},
      {"a failed result is trimmed",
       {R"({"type":"result","subtype":"error","is_error":true,"result":"  Not logged in \n"})"},
       {R"({"method":"turn/failed","params":{"text":"Not logged in","threadId":"th-1","turnId":"turn-1"}})"}},
      {"a failed result without text gets a default",
       {R"({"type":"result","is_error":true,"result":" "})"},
       {R"({"method":"turn/failed","params":{"text":"Claude Code turn failed.","threadId":"th-1","turnId":"turn-1"}})"}},
      {"a successful result completes the turn",
       {R"({"type":"result","subtype":"success","is_error":false,"result":"done"})"},
       {R"({"method":"turn/completed","params":{"threadId":"th-1","turnId":"turn-1"}})"}},
      {"lines that are not records, or lie about field types, give nothing",
       {"", "not json", "[1,2]", R"({"type":5})", R"({"type":"result","is_error":"yes"})",
        R"({"type":"system","subtype":"init"})", R"({"type":"assistant","message":"text"})",
        R"({"type":"stream_event","event":[1]})"},
       {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // A fresh translator for each case keeps the message id and the remembered tool calls of one
    // case out of the next. The case with an unknown call relies on this: nothing may have
    // announced "x" or "y" before.
    TurnTranslator t("th-1", "turn-1");
    // The last case expects an empty list, so malformed lines must be passed over without an
    // exception as well as without output.
    EXPECT_EQ(translateAll(t, c.lines), c.expected);
  }
}

TEST(ClaudeTranslate, ResultRecordIsRememberedOnlyWhenWellFormed) {
  TurnTranslator t("th", "tu");
  // A number where a boolean belongs spoils the record. It goes first, so that the check for false
  // runs on a translator that has not yet read a good result.
  t.translate(R"({"type":"result","is_error":1})");
  EXPECT_FALSE(t.sawResult());
  // A missing is_error is accepted, unlike one of the wrong type.
  t.translate(R"({"type":"result"})");
  EXPECT_TRUE(t.sawResult());
}

// These events are built from the two ids alone, with no stream line read, so a caller can report
// a start, an end or a process failure that Claude's output does not mention. They have the same
// shape as those translated from result records.
TEST(ClaudeTranslate, TurnEvents) {
  TurnTranslator t("th", "tu");
  EXPECT_EQ(t.startedEvent(),
            R"({"method":"turn/started","params":{"threadId":"th","turnId":"tu"}})");
  EXPECT_EQ(t.completedEvent(),
            R"({"method":"turn/completed","params":{"threadId":"th","turnId":"tu"}})");
  EXPECT_EQ(
      t.failedEvent("Claude Code exited with error: exit status 1"),
      R"({"method":"turn/failed","params":{"text":"Claude Code exited with error: exit status 1","threadId":"th","turnId":"tu"}})");
}

TEST(ClaudeTranslate, RefusedToolsAreReportedWithTheirCalls) {
  TurnTranslator t("th", "tu");
  // The pieces join into one assistant record with five calls: the first literal opens the content
  // array and the last one closes it. The calls cover a refused tool, an MCP tool, a question, a
  // call with a blank id and a tool the map does not know.
  const Translation tr =
      t.translate(R"({"type":"assistant","message":{"content":[)"
                  R"({"type":"tool_use","id":"a","name":"Task","input":{}},)"
                  R"({"type":"tool_use","id":"b","name":"mcp__db__query","input":{}},)"
                  R"({"type":"tool_use","id":"c","name":"AskUserQuestion","input":{}},)"
                  R"({"type":"tool_use","id":" ","name":"Agent","input":{}},)"
                  R"({"type":"tool_use","id":"d","name":" FancyNewTool ","input":{}}]}})");
  // Two of the five are refused: "a" and "d". The MCP tool is supported by its prefix, the
  // question goes to the user, and the Agent call has a blank id, so no refusal could be matched
  // to it. This must be an ASSERT because the entries are indexed below.
  ASSERT_EQ(tr.unsupported.size(), 2u);
  EXPECT_EQ(tr.unsupported[0].id, "a");
  EXPECT_EQ(tr.unsupported[0].name, "Task");
  // The reason is the message the tool map gives for task tools, so a change of wording there has
  // to be made here and in the Capabilities table too.
  EXPECT_EQ(tr.unsupported[0].reason, "Wendloft does not expose Claude task management tools yet.");
  EXPECT_EQ(tr.unsupported[1].id, "d");
  // The reported name is trimmed: the call came in as " FancyNewTool ".
  EXPECT_EQ(tr.unsupported[1].name, "FancyNewTool");
  // Every call is still shown to the client, the question as a request.
  EXPECT_EQ(tr.notifications.size(), 5u);
  // The name is trimmed again here, and the reason is appended as a second sentence.
  EXPECT_EQ(unsupportedClaudeToolResultText("a", " Task ", tr.unsupported[0].reason),
            "Wendloft does not support Claude tool Task yet. Wendloft does not expose Claude task "
            "management tools yet.");
  // With a blank name the word "requested" fills the gap, and a blank reason is replaced by a
  // general sentence, so the text stays readable for a malformed call.
  EXPECT_EQ(unsupportedClaudeToolResultText("a", "", " "),
            "Wendloft does not support Claude tool requested yet. This tool is not available in "
            "Wendloft's Claude bridge yet.");
  // A user record never reports refusals.
  EXPECT_TRUE(
      t.translate(
           R"({"type":"user","message":{"content":[{"type":"tool_use","id":"z","name":"Task"}]}})")
          .unsupported.empty());
}

TEST(ClaudeToolMap, Capabilities) {
  struct Case {
    const char* name;
    ToolKind kind;
    const char* message;
  };
  // Names are trimmed and then matched by exact case, so " Read " runs while "bash" is treated as
  // unknown. The mcp__ prefix is enough for support, whatever follows it. Refusals differ in their
  // message: a blank name, an unknown name and the known but unbridged tools each get their own
  // wording, while supported and asking tools carry an empty message.
  const Case cases[] = {
      {"Bash", ToolKind::kSupported, ""},
      {" Read ", ToolKind::kSupported, ""},
      {"ListMcpResourcesTool", ToolKind::kSupported, ""},
      {"mcp__anything__at_all", ToolKind::kSupported, ""},
      {"AskUserQuestion", ToolKind::kAsksUser, ""},
      {"bash", ToolKind::kUnsupported,
       "This Claude tool is not in Wendloft's compatibility map yet, so the bridge returned a "
       "controlled error instead of leaving the turn blocked."},
      {"  ", ToolKind::kUnsupported, "Claude emitted a tool call without a tool name."},
      {"LSP", ToolKind::kUnsupported,
       "Use Wendloft's editor LSP features; Claude's native LSP tool is not bridged yet."},
      {"TaskUpdate", ToolKind::kUnsupported,
       "Wendloft does not expose Claude task management tools yet."},
      {"PushNotification", ToolKind::kUnsupported,
       "Wendloft does not support Claude background jobs, monitors, notifications, or remote "
       "triggers yet."},
      {"SendMessage", ToolKind::kUnsupported,
       "Wendloft does not expose Claude agent-team tools yet."},
      {"ExitPlanMode", ToolKind::kUnsupported,
       "Use Wendloft's plan-mode controls instead of Claude's native plan-mode transition tool."},
      {"WaitForMcpServers", ToolKind::kUnsupported,
       "Wendloft does not expose Claude MCP-server wait orchestration yet; retry after the MCP "
       "server is connected."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const ToolCapability cap = claudeToolCapabilityFor(c.name);
    EXPECT_EQ(cap.kind, c.kind);
    EXPECT_EQ(cap.message, c.message);
  }
  // The capability returns the trimmed name, which callers can show or compare without trimming it
  // themselves.
  EXPECT_EQ(claudeToolCapabilityFor(" Read ").name, "Read");
}

TEST(ClaudeToolMap, MethodsAndHistoryKinds) {
  struct Case {
    const char* name;
    const char* method;
    const char* kind;
  };
  // The method and the history kind must agree on the group a tool belongs to: command, file
  // change or anything else. Matching is by exact case here too, so "edit" falls into the generic
  // group although "Edit" is a file change.
  const Case cases[] = {
      {"Bash", "item/commandExecution/outputDelta", "command"},
      {"BashOutput", "item/commandExecution/outputDelta", "command"},
      {"MultiEdit", "item/fileChange/outputDelta", "fileChange"},
      {"NotebookEdit", "item/fileChange/outputDelta", "fileChange"},
      {"edit", "item/toolCall/outputDelta", "tool"},
      {"Read", "item/toolCall/outputDelta", "tool"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(toolNotificationMethod(c.name), c.method) << c.name;
    EXPECT_EQ(toolHistoryKind(c.name), c.kind) << c.name;
  }
}

TEST(ClaudeToolMap, CallSummariesAndPaths) {
  struct Case {
    const char* name;
    const char* input;
    const char* summary;
    const char* path;
  };
  // A summary is the tool name followed by its most telling input field; for Bash it is "$ " and
  // the trimmed command. Blank or non-string fields count as absent, so {"path":"/a","file_path":"
  // "} falls through to "/a" and a command of 7 leaves just "Bash". Order matters where several
  // fields are present: notebook_path comes before path, and url before query.
  const Case cases[] = {
      {"Bash", R"({"command":"  make test "})", "$ make test", ""},
      {"Bash", R"({"command":"   "})", "Bash", ""},
      {"Bash", R"({"command":7})", "Bash", ""},
      {"Glob", R"({"pattern":"**/*.go"})", "Glob **/*.go", ""},
      {"Read", R"({"path":"/a","file_path":" "})", "Read /a", "/a"},
      {"Write", R"({"file_path":"/w/x"})", "Write /w/x", "/w/x"},
      {"NotebookEdit", R"({"notebook_path":"/n.ipynb","path":"/p"})", "NotebookEdit /n.ipynb",
       "/n.ipynb"},
      {"WebSearch", R"({"query":"asio strands"})", "WebSearch asio strands", ""},
      {"WebFetch", R"({"url":"https://x.test","query":"q"})", "WebFetch https://x.test", ""},
      {"TodoWrite", R"({"file_path":"/ignored/for/summary"})", "TodoWrite", "/ignored/for/summary"},
      {"Read", R"("not an object")", "Read", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.name) + " " + c.input);
    EXPECT_EQ(toolCallSummary(c.name, json(c.input)), c.summary);
    EXPECT_EQ(toolCallPath(json(c.input)), c.path);
  }
}

TEST(ClaudeToolMap, ResultTexts) {
  // Trailing newlines are stripped, so the shown text does not end in blank lines.
  EXPECT_EQ(toolResultText(json(R"("x\n\n")")), "x");
  // Entries with empty text and entries that are not objects are skipped before joining, so they
  // leave no blank line: "a" and "b\n" join to "a\nb\n", and the last newline is then stripped.
  EXPECT_EQ(toolResultText(json(R"([{"text":"a"},{"text":""},3,{"text":"b\n"}])")), "a\nb");
  EXPECT_EQ(toolResultText(json("{}")), "");
  EXPECT_EQ(toolResultText(json("null")), "");

  const std::string big(20000, 'x');
  const std::string cut = toolResultText(boost::json::value(big));
  // The limit covers the kept text alone; the mark is added after it, so the whole result is a
  // little longer than 16384 bytes.
  EXPECT_EQ(cut, std::string(16384, 'x') + "\n…[truncated]");

  // A character across the limit is left out whole rather than cut in two.
  for (std::size_t pad : {16382u, 16383u}) {
    // With 16382 bytes of padding the first euro sign would end at byte 16385, and with 16383 at
    // byte 16386. Both cross the limit of 16384, so the sign has to go and the kept text is just
    // the padding.
    const std::string text = std::string(pad, 'x') + "€€€€";  // three bytes each
    const std::string out = toolResultText(boost::json::value(text));
    SCOPED_TRACE(pad);
    EXPECT_TRUE(utf8::isValid(out));
    // The mark is taken off by its length, leaving the kept text for the size checks.
    const std::string kept = out.substr(0, out.size() - kTruncatedMark.size());
    EXPECT_LE(kept.size(), kToolResultMaxBytes);
    // Backing up to a character boundary may cost at most two bytes for a three-byte character, so
    // a cut that drops more than needed fails here.
    EXPECT_GT(kept.size(), kToolResultMaxBytes - 3);
    EXPECT_TRUE(kept.ends_with("€") || kept.size() == pad);
  }
}

TEST(ClaudeToolMap, QuestionPrompts) {
  struct Case {
    const char* what;
    const char* input;
    const char* prompt;
  };
  // In the numbered case the second question has no usable text, so it is dropped but still uses
  // up number 2. Option labels come from label or value; blank labels and bare strings are
  // skipped. The text after the colon is the description if there is one, else the hint, so
  // "Later" shows "next week" and not "h".
  const Case cases[] = {
      {"a direct prompt wins", R"({"message":" Go on? ","questions":[{"question":"ignored"}]})",
       "Go on?"},
      {"nothing usable", R"({"prompt":"  ","questions":[]})", "Claude needs input to continue."},
      {"not an object", "[]", "Claude needs input to continue."},
      {"numbered questions with options; skipped entries keep their number",
       R"({"questions":[)"
       R"({"question":"Which database?"},)"
       R"({"label":""},)"
       R"({"prompt":"Deploy now?","options":[{"label":"Yes","hint":"ships today"},{"value":"No"},)"
       R"({"label":" "},"bare",{"label":"Later","description":" next week ","hint":"h"}]}]})",
       "Claude needs input to continue.\n\n1. Which database?\n\n3. Deploy now?\n- Yes: ships "
       "today\n- No\n- Later: next week"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(askUserQuestionPrompt(json(c.input)), c.prompt);
  }
}

TEST(ClaudeToolMap, UserInputRequestIds) {
  struct Case {
    const char* json;
    bool ok;
    const char* threadId;
    const char* toolUseId;
  };
  // The id is the one the translator builds for AskUserQuestion: a fixed prefix, the thread id and
  // the tool use id. After the prefix the first colon separates the two, so "th:a:b" gives thread
  // "th" and tool use "a:b". Either part being empty makes the id invalid.
  const Case cases[] = {
      {R"("claude-user-input:th-1:toolu_9")", true, "th-1", "toolu_9"},
      {R"("  claude-user-input:th:a:b ")", true, "th", "a:b"},
      {R"("claude-user-input::toolu_9")", false, "", ""},
      {R"("claude-user-input:th-1:")", false, "", ""},
      {R"("claude-user-input:th-1")", false, "", ""},
      {R"("codex:th-1:toolu_9")", false, "", ""},
      {R"(42)", false, "", ""},
      {R"(["claude-user-input:a:b"])", false, "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    // Each id is tried both as raw text and as a value encoded again, since parsing must not
    // depend on how the RawJson was made.
    for (const protocol::RawJson& id :
         {protocol::RawJson::fromText(c.json), protocol::RawJson::fromValue(json(c.json))}) {
      const auto parsed = parseUserInputRequestID(id);
      // An ASSERT, because the lines below dereference the result.
      ASSERT_EQ(parsed.has_value(), c.ok);
      if (!c.ok) continue;
      EXPECT_EQ(parsed->threadId, c.threadId);
      EXPECT_EQ(parsed->toolUseId, c.toolUseId);
    }
  }
  EXPECT_FALSE(parseUserInputRequestID(protocol::RawJson()));
  // Building a RawJson from text does not check it, so the parser has to cope with broken JSON and
  // return nothing instead of throwing.
  EXPECT_FALSE(parseUserInputRequestID(protocol::RawJson::fromText("{broken")));
}

}  // namespace
}  // namespace wendloft::claude
