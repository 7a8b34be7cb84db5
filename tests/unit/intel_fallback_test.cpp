// Built-in lint and completions: the bracket and white-space rules line by line, the keyword
// and identifier sources with their prefix filter, order and caps.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "intel/fallback.h"
#include "intel/keywords.h"

namespace wendloft::intel {
namespace {

using protocol::CompletionItem;
using protocol::Diagnostic;

// Supplies the source text shared by the expected findings, so the three helpers below differ only
// in position, severity and message.
Diagnostic lint(std::int64_t line, std::int64_t column, const char* severity, const char* message) {
  return {line, column, severity, message, "Wendloft lint"};
}
// The column is the 1-based byte position of the line's last character: "x = 1 " has six bytes, so
// the finding sits at column 6.
Diagnostic trailing(std::int64_t line, std::int64_t column) {
  return lint(line, column, "warning", "Trailing whitespace");
}
// The column is where this kind of closing bracket first occurs in the line, even if that one was
// matched: in "a(b)c)" the stray bracket is the sixth byte but column 4 is expected.
Diagnostic unmatched(std::int64_t line, std::int64_t column) {
  return lint(line, column, "error", "Unmatched closing bracket");
}
// The column is fixed at 1, since the warning concerns the whole text. The line is the last one,
// counting the empty line after a final line feed.
Diagnostic unclosed(std::int64_t line) {
  return lint(line, 1, "warning", "File has unclosed brackets");
}

// Whole vectors are compared, so the order and number of findings are checked along with their
// content.
TEST(FallbackDiagnostics, Rules) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<Diagnostic> want;
  };
  const Case cases[] = {
      {"empty text", "", {}},
      {"clean code", "int main() {\n  return f(a[0]);\n}\n", {}},
      {"stray closing bracket", "a) b", {unmatched(1, 2)}},
      {"two stray brackets both at the first one", "))", {unmatched(1, 1), unmatched(1, 1)}},
      {"stray bracket reported at its first occurrence", "a(b)c)", {unmatched(1, 4)}},
      {"each closing kind has its own first occurrence", "]}", {unmatched(1, 1), unmatched(1, 2)}},
      {"kinds are not compared", "(]", {}},
      {"depth is shared across lines", "f(\n  x\n)\n", {}},
      {"unclosed at the end counts the last empty line", "foo(\n", {unclosed(2)}},
      {"unclosed without final line feed", "\n\n{", {unclosed(3)}},
      {"trailing space is at the line's length", "x = 1 \n", {trailing(1, 6)}},
      {"trailing tab", "x\t", {trailing(1, 2)}},
      {"carriage return is not trailing white space", "a \r\nb\r\n", {}},
      {"white-space-only line", "   \nx", {trailing(1, 3)}},
      {"trailing warning before the line's bracket errors",
       ") \n",
       {trailing(1, 2), unmatched(1, 1)}},
      {"unclosed warning comes last",
       "f( \n)\n)\n[",
       {trailing(1, 3), unmatched(3, 1), unclosed(4)}},
      {"brackets in strings and comments count", "s = \"(\" // )\nt = '['", {unclosed(2)}},
      {"multi-byte text keeps byte columns", "\xC3\xA9)", {unmatched(1, 3)}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(diagnostics(c.text), c.want) << c.name;
  }
}

TEST(FallbackDiagnostics, LineFindingsAreCappedButTheUnclosedWarningStays) {
  const std::string text = std::string(5000, ')') + " \n(";
  const auto got = diagnostics(text);
  ASSERT_EQ(got.size(), kMaxLineDiagnostics + 1);
  EXPECT_EQ(got.front(), trailing(1, 5001));
  EXPECT_EQ(got[kMaxLineDiagnostics - 1], unmatched(1, 1));
  EXPECT_EQ(got.back(), unclosed(2));
}

// Searching again from the start of the line for each stray bracket would pass 200,000 x
// characters every time. The size check has no extra one here because the depth ends at zero, so
// no unclosed warning follows.
TEST(FallbackDiagnostics, LongLineOfStrayBracketsAfterText) {
  // The first ')' of the line sits far in; every stray one reports it.
  const std::string text = std::string(200000, 'x') + std::string(200000, ')');
  const auto got = diagnostics(text);
  ASSERT_EQ(got.size(), kMaxLineDiagnostics);
  EXPECT_EQ(got.back(), unmatched(1, 200001));
}

// The keyword text serves as both first and last field, and the detail is built from the language
// name passed in.
CompletionItem keyword(const char* label, const char* language) {
  return {label, std::string(language) + " keyword", "keyword", label};
}
// Detail and kind differ from those of a keyword, so comparing whole items reveals which source an
// entry came from. The "func" row depends on this, since the label alone would be the same.
CompletionItem identifier(const char* label) {
  return {label, "Identifier in current file", "text", label};
}

// Keeps only the labels, in their given order, for tests that care about sorting, merging and caps
// but not about details.
std::vector<std::string> labels(const std::vector<CompletionItem>& items) {
  std::vector<std::string> out;
  for (const auto& item : items) out.push_back(item.label);
  return out;
}

TEST(FallbackCompletions, KeywordsAndIdentifiers) {
  struct Case {
    const char* name;
    const char* language;
    std::string text;
    const char* prefix;
    std::vector<CompletionItem> want;
  };
  // In the ASCII row, ab and a1 are too short and x-yz splits into x and yz, also too short. 9abc
  // still yields abc, because a match may begin after the digit. The underscore (0x5F) sorts
  // before lower-case letters (0x61 on), so _ab and _x9 lead, just as Zed precedes abc in the next
  // row.
  const Case cases[] = {
      {"prefix keeps a keyword and an identifier",
       "python",
       "result = 1",
       "re",
       {identifier("result"), keyword("return", "python")}},
      {"prefix is compared without letter case",
       "python",
       "Result = 1",
       "rE",
       {identifier("Result"), keyword("return", "python")}},
      {"keywords only, detail names the language",
       "json",
       "",
       "",
       {keyword("false", "json"), keyword("null", "json"), keyword("true", "json")}},
      {"the request's language name, not the server's",
       "shell",
       "",
       "c",
       {keyword("case", "shell"), keyword("cd", "shell")}},
      {"an identifier equal to a keyword is listed as an identifier",
       "go",
       "func",
       "fu",
       {identifier("func")}},
      {"unknown language and empty text", "markdown", "", "", {}},
      {"identifiers are ASCII, three or more characters, found anywhere, invalid UTF-8 too",
       "",
       "ab a1 _x9 9abc \xC3\xA9_ab x-yz \xFF\xFEzzz\xFF",
       "",
       {identifier("_ab"), identifier("_x9"), identifier("abc"), identifier("zzz")}},
      {"labels sort in byte order, duplicates once",
       "",
       "zed Zed zed abc",
       "",
       {identifier("Zed"), identifier("abc"), identifier("zed")}},
      {"a prefix of other bytes matches nothing", "go", "caf\xC3\xA9", "\xC3\xA9", {}},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(completions(c.language, c.text, c.prefix), c.want) << c.name;
  }
}

// Each list is compared as one joined string, so a changed order, a missing word or an added word
// fails the row for that language.
TEST(FallbackCompletions, KeywordTable) {
  const std::pair<const char*, const char*> cases[] = {
      {"swift",
       "actor async await class enum extension func guard import let private protocol public "
       "return struct switch throws try var"},
      {"typescript",
       "async await class const export from function import interface let private public return "
       "type undefined"},
      {"javascript",
       "async await class const export extends from function import let new return this undefined"},
      {"go",
       "break case chan const defer func go import interface map package range return select "
       "struct type var"},
      {"rust", "async await enum fn impl let match mod mut pub return struct trait type use"},
      {"python",
       "async await class def elif else except finally for from if import lambda return try while "
       "with yield"},
      {"json", "false null true"},
      {"yaml", "false null true"},
      {"html", "body button div head html input script section style"},
      {"css", "align-items background border color display flex grid margin padding"},
      {"shell", "case cd do done elif else export fi for if then while"},
      {"sql", "from group insert join limit order select update where"},
      {"ruby", "class def do else elsif end if module require return"},
      {"php", "class echo else foreach function if namespace return use"},
      {"kotlin", "class data else for fun if import interface return val var"},
      {"java", "class else extends final for if implements import interface return"},
      {"c", "char const else enum for if include int return struct void"},
      {"cpp", "class const else enum for if include namespace return template using"},
      {"csharp", "class else for if interface namespace return static using var"},
  };
  for (const auto& [language, want] : cases) {
    std::string joined;
    for (std::string_view keyword : keywordsFor(language)) {
      // The separator goes only between words; a leading space would make every comparison fail.
      if (!joined.empty()) joined += ' ';
      joined += keyword;
    }
    EXPECT_EQ(joined, want) << language;
  }
  // Lookup takes the exact language name: a different letter case or a longer name gives an empty
  // list, not an error.
  EXPECT_TRUE(keywordsFor("Go").empty());
  EXPECT_TRUE(keywordsFor("shellscript").empty());
}

// The 17 keywords plus foo and bar make 19 entries, below the list cap, so the full merged order
// is visible. bar lands before break and foo between defer and func, which shows one sort over
// both sources.
TEST(FallbackCompletions, GoKeywordsMergeWithIdentifiersInOrder) {
  const std::vector<std::string> want{"bar",       "break",  "case",    "chan",  "const",
                                      "defer",     "foo",    "func",    "go",    "import",
                                      "interface", "map",    "package", "range", "return",
                                      "select",    "struct", "type",    "var"};
  EXPECT_EQ(labels(completions("go", "foo := bar", "")), want);
}

TEST(FallbackCompletions, CapsOnListAndMatches) {
  std::string many;
  // Numbering from 1000 keeps every name at four digits, so byte order equals numeric order and
  // the entry at the cap can be predicted.
  for (int i = 0; i < 100; ++i) many += "name" + std::to_string(1000 + i) + " ";
  // The empty language adds no keywords, so the cap is reached by identifiers alone. Of 100 names,
  // name1000 to name1039 remain.
  const auto capped = completions("", many, "");
  ASSERT_EQ(capped.size(), kMaxCompletions);
  EXPECT_EQ(capped.front().label, "name1000");
  EXPECT_EQ(capped.back().label, "name1039");

  // Only the first 2,000 matches of the text are read: a name after them is not offered.
  std::string repeated;
  // Repeats of one word use up the limit as well, since matches are counted before duplicates are
  // merged.
  for (std::size_t i = 0; i < kMaxIdentifiers; ++i) repeated += "zzz ";
  EXPECT_EQ(labels(completions("", repeated + "aaa", "")), std::vector<std::string>{"zzz"});
  // Dropping the last four bytes removes one "zzz ", which leaves room for exactly one more match.
  // aaa is then read and sorts ahead of zzz.
  repeated.resize(repeated.size() - 4);
  EXPECT_EQ(labels(completions("", repeated + "aaa", "")),
            (std::vector<std::string>{"aaa", "zzz"}));
}

}  // namespace
}  // namespace wendloft::intel
