// Server answers into client records: published diagnostics, completion lists and kinds,
// hover contents in every shape, definitions (locations and location links) and rename edits,
// with whatever lies outside the workspace root dropped.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "lsp/convert.h"
#include "lsp/fallback_marks.h"
#include "protocol/json_reader.h"

namespace wendloft::lsp {
namespace {

using protocol::CompletionItem;
using protocol::DefinitionLocation;
using protocol::Diagnostic;
using protocol::TextEdit;

// Runs literal server answers through the parsers of convert.h and compares whole records, so an
// extra, missing or reordered entry fails its case. The json helper parses each literal first, and
// the parsers then see only a JSON value whose shape may be wrong. Positions are zero-based in the
// answers and one-based in the expected records. Definition and rename cases also pass kRoot, and
// the paths they expect are relative to it. The last test needs no server answer: it checks how
// fallback lists are labelled with the reason for the fallback.
boost::json::value json(std::string_view text) { return protocol::parseJson(text); }

// The space is significant: the URIs below spell it %20, so a parser comparing raw URI text with
// this path would match nothing.
constexpr const char* kRoot = "/work/my project";

TEST(PublishedDiagnostics, Conversion) {
  // Six of the eight entries survive. The one whose range is a string and the bare 42 are dropped
  // one by one, without rejecting the rest of the list. A start position is enough, since most
  // entries here have no end.
  const auto got =
      parsePublishDiagnostics(json(R"({"uri":"file:///w/a.py","version":7,"diagnostics":[
      {"range":{"start":{"line":0,"character":0},"end":{"line":0,"character":3}},"severity":1,"message":"bad","source":"pyright"},
      {"range":{"start":{"line":4,"character":2}},"severity":2,"message":"meh"},
      {"range":{"start":{"line":9,"character":9}},"severity":3,"message":"fyi"},
      {"range":{"start":{"line":1,"character":1}},"severity":4,"message":"tip","source":""},
      {"range":{"start":{"line":2,"character":0}},"message":{"kind":"markdown","value":"**md**"}},
      {"range":"not a range","message":"skipped"},
      {"range":{"start":{"line":-3,"character":99999999999}},"severity":1,"message":"clamped"},
      42
  ]})"));
  ASSERT_TRUE(got.has_value());
  EXPECT_EQ(got->uri, "file:///w/a.py");
  EXPECT_EQ(got->version, 7);
  // Each row is line, column, severity, message and source. A missing severity becomes info, and a
  // missing or empty source becomes LSP. Positions are clamped before one is added: line -3
  // becomes 0 and then 1, while character 99999999999 becomes 2147483647 and then 2147483648. That
  // last value does not fit a signed 32-bit integer, so the column needs a wider type.
  const std::vector<Diagnostic> want{
      {1, 1, "error", "bad", "pyright"}, {5, 3, "warning", "meh", "LSP"},
      {10, 10, "info", "fyi", "LSP"},    {2, 2, "hint", "tip", "LSP"},
      {3, 1, "info", "**md**", "LSP"},   {1, 2147483648, "error", "clamped", "LSP"},
  };
  EXPECT_EQ(got->diagnostics, want);

  // An empty list is a valid message, the way a server withdraws what it published before. It must
  // stay distinct from an unreadable one, so the result has a value and just the version is
  // absent.
  const auto cleared =
      parsePublishDiagnostics(json(R"({"uri":"file:///w/a.py","diagnostics":[]})"));
  ASSERT_TRUE(cleared.has_value());
  EXPECT_TRUE(cleared->diagnostics.empty());
  EXPECT_FALSE(cleared->version.has_value());

  // Without a uri or a diagnostics array the whole message is refused. Returning an empty list
  // instead would read as a file whose problems are gone.
  for (const char* bad : {R"({"diagnostics":[]})", R"({"uri":"file:///a","diagnostics":{}})",
                          R"({"uri":"file:///a"})", "null", "[]"}) {
    EXPECT_FALSE(parsePublishDiagnostics(json(bad)).has_value()) << bad;
  }
}

TEST(Completions, ShapesKindsAndInsertText) {
  struct Case {
    const char* name;
    const char* result;
    std::vector<CompletionItem> want;
  };
  // Expected rows hold label, detail, kind and insert text. The insert text falls back to the
  // label, and documentation does not fill an empty detail. Several kind numbers share one name:
  // 3, 6 and 7 give function, 5 and 22 field, 10 and 11 interface. Kind 1 and a missing kind both
  // give symbol, but a kind of the wrong type, such as the string "3", drops the whole item.
  const Case cases[] = {
      {"object with items",
       R"j({"isIncomplete":false,"items":[{"label":"print","kind":3,"detail":"def print()"}]})j",
       {{"print", "def print()", "function", "print"}}},
      {"bare list with insert text",
       R"j([{"label":"len","kind":6,"insertText":"len()"},{"label":"x","kind":5,"documentation":{"kind":"markdown","value":"doc"}}])j",
       {{"len", "", "function", "len()"}, {"x", "", "field", "x"}}},
      {"kind table",
       R"([{"label":"a","kind":7},{"label":"b","kind":22},{"label":"c","kind":9},{"label":"d","kind":10},
           {"label":"e","kind":11},{"label":"f","kind":14},{"label":"g","kind":1},{"label":"h"}])",
       {{"a", "", "function", "a"},
        {"b", "", "field", "b"},
        {"c", "", "class", "c"},
        {"d", "", "interface", "d"},
        {"e", "", "interface", "e"},
        {"f", "", "keyword", "f"},
        {"g", "", "symbol", "g"},
        {"h", "", "symbol", "h"}}},
      {"unreadable items are skipped",
       R"([{"label":5},"text",{"label":"ok","kind":"3"},{"label":"fine"}])",
       {{"fine", "", "symbol", "fine"}}},
      {"empty items", R"({"isIncomplete":true,"items":[]})", {}},
      {"null result", "null", {}},
      {"a number", "12", {}},
  };
  // Null, a number and an empty list all come out as no completions, so a caller needs no error
  // path for them.
  for (const auto& c : cases) EXPECT_EQ(parseCompletions(json(c.result)), c.want) << c.name;
}

TEST(Completions, CutToTheFirstEighty) {
  std::string list = "[";
  // The comma goes before each item except the first, because JSON allows none after the last.
  for (int i = 0; i < 200; ++i)
    list += (i ? "," : "") + std::string(R"({"label":"item)") + std::to_string(i) + "\"}";
  const auto items = parseCompletions(json(list + "]"));
  ASSERT_EQ(items.size(), kMaxServerCompletions);
  EXPECT_EQ(items.front().label, "item0");
  // Of item0 to item199 the last one kept is item79, which pins the cap at eighty and shows that
  // the server's own order decides what is cut.
  EXPECT_EQ(items.back().label, "item79");
}

TEST(Hover, ContentsInEveryShape) {
  // Text is trimmed at both ends, and a language/value pair gives its value without a code fence.
  // If that value is empty, the trimmed language name stands in, so " python " gives "python".
  // List parts are joined by a blank line, with blank parts left out so that no double gap
  // appears. A list inside the list is not entered, and a result that is not an object gives an
  // empty string, even when it is itself a string.
  const std::pair<const char*, const char*> cases[] = {
      {R"({"contents":"  plain text \n"})", "plain text"},
      {R"({"contents":{"kind":"markdown","value":"```py\nx: int\n```"}})", "```py\nx: int\n```"},
      {R"j({"contents":{"language":"python","value":" def f() "}})j", "def f()"},
      {R"({"contents":{"language":" python ","value":""}})", "python"},
      {R"({"contents":{"kind":"plaintext"}})", ""},
      {R"({"contents":["first",{"language":"ts","value":"let x"},"  ",{"value":""},"last"]})",
       "first\n\nlet x\n\nlast"},
      {R"({"contents":[["nested"],"kept"]})", "kept"},
      {R"({"contents":[]})", ""},
      {R"({"contents":12})", ""},
      {R"({"range":{}})", ""},
      {"null", ""},
      {R"("just a string")", ""},
  };
  for (const auto& [result, want] : cases) EXPECT_EQ(parseHover(json(result)), want) << result;
}

// Adds the scheme and escapes nothing, so callers must write a space as %20 themselves.
std::string uri(const std::string& path) { return "file://" + path; }

TEST(Definition, LocationsAndLinksInsideTheRoot) {
  const std::string inRoot = uri("/work/my%20project/src/a.ts");
  const std::string lib = uri("/usr/lib/node_modules/typescript/lib/lib.d.ts");
  // Shares its leading characters with the root, so a plain string-prefix test would let it in.
  // The comparison has to end at a folder boundary.
  const std::string sibling = uri("/work/my%20project-other/b.ts");
  struct Case {
    const char* name;
    // Owns its text because the bodies are concatenated at run time; a const char* would point
    // into a temporary that is already destroyed.
    std::string result;
    std::vector<DefinitionLocation> want;
  };
  // For a location link targetSelectionRange wins over targetRange: 11,6 gives 12,7, where
  // targetRange would have given 11,1. With no selection range, targetRange 2,1 gives 3,2. Dot-dot
  // segments are resolved before the root check, so a path that merely starts with the root is
  // still dropped. The root itself leaves no relative path and is dropped too.
  const Case cases[] = {
      {"single location",
       R"({"uri":")" + inRoot +
           R"(","range":{"start":{"line":3,"character":4},"end":{"line":3,"character":9}}})",
       {{"src/a.ts", 4, 5}}},
      {"list with a library file and a sibling folder dropped",
       R"([{"uri":")" + lib +
           R"(","range":{"start":{"line":0,"character":0}}},)"
           R"({"uri":")" +
           sibling +
           R"(","range":{"start":{"line":0,"character":0}}},)"
           R"({"uri":")" +
           inRoot + R"(","range":{"start":{"line":0,"character":0}}}])",
       {{"src/a.ts", 1, 1}}},
      {"location link points at the name",
       R"([{"originSelectionRange":{"start":{"line":0,"character":0}},"targetUri":")" + inRoot +
           R"(","targetRange":{"start":{"line":10,"character":0}},"targetSelectionRange":{"start":{"line":11,"character":6}}}])",
       {{"src/a.ts", 12, 7}}},
      {"location link without a selection range",
       R"([{"targetUri":")" + inRoot + R"(","targetRange":{"start":{"line":2,"character":1}}}])",
       {{"src/a.ts", 3, 2}}},
      {"location link outside the root",
       R"([{"targetUri":")" + lib +
           R"(","targetSelectionRange":{"start":{"line":2,"character":1}}}])",
       {}},
      {"the root itself is no file",
       R"({"uri":"file:///work/my%20project","range":{"start":{"line":1,"character":1}}})",
       {}},
      {"escape out of the root",
       R"({"uri":"file:///work/my%20project/../etc/passwd","range":{}})",
       {}},
      {"other schemes", R"({"uri":"untitled:Untitled-1","range":{}})", {}},
      {"a location without uri or target", R"({"range":{"start":{"line":1,"character":1}}})", {}},
      {"null", "null", {}},
      {"empty list", "[]", {}},
  };
  for (const auto& c : cases) EXPECT_EQ(parseLocations(json(c.result), kRoot), c.want) << c.name;
}

TEST(Rename, EditsInsideTheRoot) {
  const std::string a = uri("/work/my%20project/a.py");
  const std::string b = uri("/work/my%20project/pkg/b.py");
  const std::string outside = uri("/usr/lib/python3/site.py");
  // Takes zero-based positions as the server sends them, so edit("total", 0, 4, 0, 9) is expected
  // back as 1, 5, 1, 10. The text is pasted in unescaped and must hold no quote or backslash.
  const auto edit = [](const std::string& text, int sl, int sc, int el, int ec) {
    return "{\"range\":{\"start\":{\"line\":" + std::to_string(sl) +
           ",\"character\":" + std::to_string(sc) + "},\"end\":{\"line\":" + std::to_string(el) +
           ",\"character\":" + std::to_string(ec) + "}},\"newText\":\"" + text + "\"}";
  };
  struct Case {
    const char* name;
    std::string result;
    std::vector<TextEdit> want;
  };
  // When an answer carries both forms, changes is ignored; reading both would list the same edit
  // twice, and a client would apply it twice. Entries of documentChanges that describe a file
  // operation have no edits and add nothing. A bad range or a stray 3 costs that one entry, not
  // its neighbours.
  const Case cases[] = {
      {"changes in two files inside and one outside",
       "{\"changes\":{\"" + a + "\":[" + edit("total", 0, 4, 0, 9) + "," +
           edit("total", 5, 0, 5, 5) + "],\"" + outside + "\":[" + edit("total", 1, 1, 1, 6) +
           "],\"" + b + "\":[" + edit("total", 2, 3, 2, 8) + "]}}",
       {{"a.py", 1, 5, 1, 10, "total"},
        {"a.py", 6, 1, 6, 6, "total"},
        {"pkg/b.py", 3, 4, 3, 9, "total"}}},
      {"document changes, file operations skipped",
       "{\"documentChanges\":[{\"textDocument\":{\"uri\":\"" + b + "\",\"version\":3},\"edits\":[" +
           edit("n", 0, 0, 0, 1) + "]},{\"kind\":\"rename\",\"oldUri\":\"" + a +
           "\",\"newUri\":\"" + b + "\"},{\"textDocument\":{\"uri\":\"" + outside +
           "\",\"version\":null},\"edits\":[" + edit("n", 0, 0, 0, 1) + "]}]}",
       {{"pkg/b.py", 1, 1, 1, 2, "n"}}},
      {"both forms: document changes win, nothing twice",
       "{\"changes\":{\"" + a + "\":[" + edit("n", 0, 0, 0, 1) +
           "]},\"documentChanges\":[{\"textDocument\":{\"uri\":\"" + a + "\"},\"edits\":[" +
           edit("n", 0, 0, 0, 1) + "]}]}",
       {{"a.py", 1, 1, 1, 2, "n"}}},
      {"unreadable edits skipped",
       "{\"changes\":{\"" + a + "\":[{\"range\":7,\"newText\":\"x\"}," + edit("y", 0, 0, 0, 0) +
           ",3]}}",
       {{"a.py", 1, 1, 1, 1, "y"}}},
      {"changes that are not lists", "{\"changes\":{\"" + a + "\":{}}}", {}},
      {"null result", "null", {}},
      {"not an edit", "[1,2]", {}},
  };
  for (const auto& c : cases)
    EXPECT_EQ(parseWorkspaceEdit(json(c.result), kRoot), c.want) << c.name;
}

}  // namespace
}  // namespace wendloft::lsp

namespace wendloft::lsp {
namespace {

TEST(FallbackMarks, DiagnosticsAndCompletions) {
  // An empty list gains one info entry at 1:1 carrying the reason, so that a missing server is not
  // mistaken for a file without problems.
  EXPECT_EQ(markFallback({}, "no LSP configured for markdown"),
            (std::vector<Diagnostic>{{1, 1, "info",
                                      "Using fallback diagnostics: no LSP configured for markdown",
                                      "Wendloft fallback"}}));
  // With findings present, just the source is replaced. The reason, here "gopls not installed",
  // does not appear in the result.
  EXPECT_EQ(
      markFallback({{2, 3, "error", "Unmatched closing bracket", "Wendloft lint"}},
                   "gopls not installed"),
      (std::vector<Diagnostic>{{2, 3, "error", "Unmatched closing bracket", "Wendloft fallback"}}));

  EXPECT_EQ(silentServerDiagnostics({}),
            (std::vector<Diagnostic>{{1, 1, "info",
                                      "Language server did not publish diagnostics before timeout.",
                                      "Wendloft LSP"}}));
  // Unlike markFallback, a list with entries comes back unchanged, its source included. The
  // timeout notice is added just when there is nothing else to show.
  const std::vector<Diagnostic> lint{{1, 6, "warning", "Trailing whitespace", "Wendloft lint"}};
  EXPECT_EQ(silentServerDiagnostics(lint), lint);

  // The reason goes into the detail, in parentheses after the original text. Label, kind and
  // insert text stay as they were, so accepting the item inserts the same text.
  EXPECT_EQ(
      markFallbackCompletions({{"return", "python keyword", "keyword", "return"}},
                              "LSP request timed out: textDocument/completion"),
      (std::vector<CompletionItem>{
          {"return", "python keyword (fallback: LSP request timed out: textDocument/completion)",
           "keyword", "return"}}));
}

}  // namespace
}  // namespace wendloft::lsp
