// Text search: one fixture tree searched by both backends (ripgrep and the built-in walker),
// which must agree; the walker's own rules; the matcher; the limit; ripgrep's event reading.
#include "workspace/search/search.h"

#include <gtest/gtest.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>

#include "platform/executables.h"
#include "platform/process.h"
#include "protocol/errors.h"
#include "test_support.h"
#include "workspace/search/backends.h"
#include "workspace/search/matcher.h"

namespace wendloft::workspace {
namespace {

using namespace std::chrono_literals;
using protocol::SearchMatchRange;
using protocol::SearchRequest;
using protocol::SearchResult;

using testing::TempDir;

// Renders results as text so that a mismatch can be read in the test output and the walker's exact
// answer can be written as a literal. Each result is one line, such as "app.log:1:1 [needle log]
// 0+6": path, line, column, preview, then start+length for each match.
std::string describe(const std::vector<SearchResult>& results) {
  std::string s;
  for (const auto& r : results) {
    s += r.path + ":" + std::to_string(r.line) + ":" + std::to_string(r.column) + " [" + r.preview +
         "]";
    for (const auto& m : r.matches)
      s += " " + std::to_string(m.start) + "+" + std::to_string(m.length);
    s += "\n";
  }
  return s;
}

// Takes its argument by value and sorts the copy by path, then line, so the order in which a
// backend reports files does not matter. That key is enough because a line gives one result,
// however many matches it holds.
std::vector<SearchResult> sorted(std::vector<SearchResult> results) {
  std::sort(results.begin(), results.end(), [](const auto& a, const auto& b) {
    return std::tie(a.path, a.line) < std::tie(b.path, b.line);
  });
  return results;
}

// Looks along PATH on each call, so the answer changes while a test has PATH replaced.
bool haveRipgrep() { return platform::findExecutable("rg").has_value(); }

// A tree where ripgrep's own filtering (it honours .gitignore inside a Git work tree) and the
// walker's rules give the same answer, with the traps each rule is there for.
class SearchFixture : public ::testing::Test {
 protected:
  // Builds the tree first and the Manager last. The git init is what makes ripgrep apply the
  // .gitignore written here; without it logs/ and node_modules/ would turn up in its results and
  // the backends would differ.
  void SetUp() override {
    dir_.write(".gitignore", "logs/\nnode_modules/\n");
    dir_.write("src/main.go",
               "package main\n// TODO: login handler\nfunc log() {}\nError here: a.b axb\n");
    dir_.write("src/util.min.js", "var login = 1; // todo minified\n");
    dir_.write("docs/guide.md", "TODO write docs\n-v is a flag\n");
    dir_.write("docs/deep/more.md", "TODO deeper\n");
    dir_.write("logs/today.txt", "TODO in logs\n");
    dir_.write("node_modules/pkg/index.js", "TODO in a package\n");
    dir_.write(".hidden/secret.txt", "secretmarker hidden\n");
    dir_.write(".env", "secretmarker=1\n");
    dir_.write("bin.dat", std::string("TODO\0binary\n", 12));
    dir_.write("crlf.txt", "TODO crlf\r\nnext line\r\n");
    dir_.write("unicode.txt", "un café ici\nCAFÉ\n");
    // The match sits on a last line with no line feed, which a line reader can easily drop.
    dir_.write("nofinal.txt", "last TODO without line feed");
    platform::ProcessOptions init;
    init.argv = {"git", "init", "-q", dir_.path()};
    ASSERT_EQ(platform::runProcess(init, {}, 30s).exitStatus, 0);
    manager_ = std::make_unique<Manager>(std::vector<std::string>{dir_.path()});
  }

  std::vector<SearchResult> run(const SearchRequest& request, SearchBackend backend) {
    return search(*manager_, request, backend).results;
  }

  // Declared before manager_, so the folder outlives the Manager that was built on it.
  TempDir dir_;
  std::unique_ptr<Manager> manager_;
};

// The id is the one under which the fixture's single folder is reached. Fields not set here keep
// their defaults: literal, case-blind, hidden files left out, whole tree.
SearchRequest request(std::string query) {
  SearchRequest r;
  r.workspaceId = "ws_1";
  r.query = std::move(query);
  return r;
}

TEST_F(SearchFixture, BothBackendsGiveTheSameResults) {
  if (!haveRipgrep()) GTEST_SKIP() << "rg is not installed";
  struct Case {
    const char* name;
    SearchRequest req;
    std::vector<std::string> mustFind;  // "path:line"
    std::vector<std::string> mustNotFind;
  };
  std::vector<Case> cases;
  {
    auto r = request("todo");
    cases.push_back({"case-blind literal, ignore rules, binary and hidden files",
                     r,
                     {"src/main.go:2", "src/util.min.js:1", "docs/guide.md:1",
                      "docs/deep/more.md:1", "crlf.txt:1", "nofinal.txt:1"},
                     {"logs/today.txt:1", "node_modules/pkg/index.js:1", "bin.dat:1"}});
  }
  {
    auto r = request("TODO");
    r.matchCase = true;
    cases.push_back({"match case", r, {"src/main.go:2"}, {"src/util.min.js:1"}});
  }
  {
    auto r = request("log");
    r.wholeWord = true;
    cases.push_back({"whole word", r, {"src/main.go:3"}, {"src/main.go:2", "src/util.min.js:1"}});
  }
  {
    auto r = request("error");
    cases.push_back({"case-blind", r, {"src/main.go:4"}, {}});
  }
  cases.push_back({"literal dot", request("a.b"), {"src/main.go:4"}, {}});
  {
    auto r = request("a.b");
    r.regex = true;
    cases.push_back({"regex dot", r, {"src/main.go:4"}, {}});
  }
  {
    auto r = request("^func\\s+\\w+");
    r.regex = true;
    cases.push_back({"anchored regex", r, {"src/main.go:3"}, {}});
  }
  cases.push_back({"query starting with a hyphen", request("-v"), {"docs/guide.md:2"}, {}});
  // No file holds this text, so the right answer is empty. Were rg to take the query as its
  // option, it would list files instead of searching them.
  cases.push_back({"query that is an option of rg", request("--files"), {}, {"docs/guide.md:1"}});
  {
    auto r = request("todo");
    // Globs are trimmed and blank ones dropped. One without a slash is held against the file name,
    // so it reaches src/util.min.js.
    r.excludeGlobs = {" *.min.js ", ""};
    cases.push_back({"exclude glob at any depth", r, {"src/main.go:2"}, {"src/util.min.js:1"}});
  }
  {
    auto r = request("todo");
    // A glob with a slash is held against the whole path, and its star stays within one folder:
    // docs/guide.md fits, docs/deep/more.md does not.
    r.includeGlobs = {"docs/*.md"};
    cases.push_back({"include glob with a folder",
                     r,
                     {"docs/guide.md:1"},
                     {"docs/deep/more.md:1", "src/main.go:2"}});
  }
  {
    auto r = request("todo");
    r.path = "src";
    cases.push_back(
        {"paths relative to the searched folder", r, {"main.go:2", "util.min.js:1"}, {}});
  }
  {
    // Covers both ways of being hidden: a plain file inside a dot folder, and a dot file at the
    // top.
    auto r = request("secretmarker");
    r.includeHidden = true;
    cases.push_back({"hidden files when asked for", r, {".hidden/secret.txt:1", ".env:1"}, {}});
  }
  cases.push_back(
      {"hidden files skipped", request("secretmarker"), {}, {".hidden/secret.txt:1", ".env:1"}});
  cases.push_back(
      {"unicode case folding", request("café"), {"unicode.txt:1", "unicode.txt:2"}, {}});
  cases.push_back({"no match", request("nothing-like-this"), {}, {}});

  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto rg = sorted(run(c.req, SearchBackend::ripgrep));
    const auto walker = sorted(run(c.req, SearchBackend::builtIn));
    // The text comparison comes first for its readable failure; the comparison of the results
    // themselves then covers every field that equality looks at.
    EXPECT_EQ(describe(rg), describe(walker));
    EXPECT_TRUE(rg == walker);
    const std::string found = describe(walker);
    for (const auto& want : c.mustFind)
      EXPECT_NE(found.find(want + ":"), std::string::npos) << want;
    for (const auto& not_ : c.mustNotFind)
      EXPECT_EQ(found.find(not_ + ":"), std::string::npos) << not_;
  }
}

TEST_F(SearchFixture, ResultShape) {
  for (const auto backend : {SearchBackend::builtIn, SearchBackend::ripgrep}) {
    // Leaves out only the ripgrep round, so the walker is still checked on a machine without rg.
    if (backend == SearchBackend::ripgrep && !haveRipgrep()) continue;
    auto r = request("a");
    r.path = "src";
    r.includeGlobs = {"main.go"};
    r.matchCase = true;
    const auto results = sorted(run(r, backend));
    ASSERT_FALSE(results.empty());
    // "package main": the first match gives the column, every match a range.
    EXPECT_EQ(results[0].path, "main.go");
    EXPECT_EQ(results[0].line, 1);
    // Columns count from 1 and ranges from 0. In "package main" the letter a stands at offsets 1,
    // 4 and 9, so the column is 1 + 1 = 2.
    EXPECT_EQ(results[0].column, 2);
    EXPECT_EQ(results[0].preview, "package main");
    EXPECT_EQ(results[0].matches, (std::vector<SearchMatchRange>{{1, 1}, {4, 1}, {9, 1}}));

    // CRLF endings are not part of the preview.
    r = request("crlf");
    const auto crlf = run(r, backend);
    ASSERT_EQ(crlf.size(), 1u);
    EXPECT_EQ(crlf[0].preview, "TODO crlf");
  }
}

TEST_F(SearchFixture, LimitIsClampedAndCountsLines) {
  // 300 matching lines are more than the largest limit tried, so it is the limit that ends each
  // search. Two hits per line tell a limit on lines from one on matches.
  std::string many;
  for (int i = 0; i < 300; ++i) many += "hit hit\n";
  dir_.write("many/hits.txt", many);
  // Pairs of the limit asked for and the number of results. Zero, a negative number and 1000 all
  // fall back to 100, while 1, 7 and 250 are taken as given; too large a limit is therefore not
  // cut to the largest allowed one.
  const std::vector<std::pair<std::int64_t, std::size_t>> limits{{0, 100},   {-5, 100}, {1000, 100},
                                                                 {250, 250}, {1, 1},    {7, 7}};
  for (const auto backend : {SearchBackend::builtIn, SearchBackend::ripgrep}) {
    if (backend == SearchBackend::ripgrep && !haveRipgrep()) continue;
    for (const auto& [limit, expected] : limits) {
      SCOPED_TRACE(limit);
      auto r = request("hit");
      r.path = "many";
      r.limit = limit;
      const auto results = run(r, backend);
      EXPECT_EQ(results.size(), expected);
      // The last line taken still carries both of its ranges, even with a limit of 1.
      EXPECT_EQ(results.back().matches.size(), 2u);
    }
  }
}

TEST_F(SearchFixture, EmptyQueryAnswersAtOnceAndErrorsPerBackend) {
  const char* savedPath = ::getenv("PATH");
  // Copied before PATH is changed, because the pointer from getenv may no longer hold the old
  // value after setenv.
  const std::string oldPath = savedPath != nullptr ? savedPath : "";
  ::setenv("PATH", "/nonexistent", 1);
  // No rg on the path: an empty query still answers without looking for one...
  EXPECT_TRUE(run(request(""), SearchBackend::ripgrep).empty());
  // ...a real one cannot be run, and the automatic choice falls back to the walker.
  try {
    run(request("todo"), SearchBackend::ripgrep);
    ADD_FAILURE() << "expected search_failed";
  } catch (const protocol::CodedError& e) {
    EXPECT_EQ(e.code(), "search_failed");
    EXPECT_TRUE(e.retryable());
  }
  EXPECT_FALSE(run(request("todo"), SearchBackend::automatic).empty());
  ::setenv("PATH", oldPath.c_str(), 1);

  auto bad = request("(unclosed");
  // The two backends report a bad pattern differently. The walker compiles it itself and can name
  // the fault; with ripgrep it ends in the same search_failed as an rg that cannot be run.
  bad.regex = true;
  try {
    run(bad, SearchBackend::builtIn);
    ADD_FAILURE() << "expected invalid_search_regex";
  } catch (const protocol::CodedError& e) {
    EXPECT_EQ(e.code(), "invalid_search_regex");
    EXPECT_FALSE(e.message().empty());
  }
  if (haveRipgrep()) {
    try {
      run(bad, SearchBackend::ripgrep);
      ADD_FAILURE() << "expected search_failed";
    } catch (const protocol::CodedError& e) {
      EXPECT_EQ(e.code(), "search_failed");
    }
  }
  // Workspace errors come before anything else.
  auto escape = request("todo");
  // Leads out of the workspace folder, so the request is refused with a coded error rather than
  // answered with no results.
  escape.path = "../..";
  EXPECT_THROW(run(escape, SearchBackend::builtIn), protocol::CodedError);
}

TEST_F(SearchFixture, WalkerRules) {
  // The ignored folder names hold without any ignore file, and a file with such a name is
  // searched. The patterns come from the searched folder's own ignore file and hide folders.
  TempDir outside;
  outside.write("secret.txt", "needle outside\n");
  dir_.write("plain/build/out.txt", "needle in build\n");
  dir_.write("plain/node_modules/x.js", "needle in modules\n");
  dir_.write("plain/.git/config", "needle in git\n");
  dir_.write("plain/build.txt", "needle as a file\n");
  dir_.write("plain/target", "needle file named target\n");
  // The byte e9 is é in Latin-1 but not valid UTF-8 here, and the whole file is passed over
  // although its needle is plain ASCII.
  dir_.write("plain/latin1.txt", "needle caf\xe9\n");
  // The NUL comes after 9000 bytes and the file is still searched, unlike bin.dat with its NUL at
  // offset 4: only a NUL near the start marks a file as binary. The length is 1 + 1 + 12 + 1 = 15.
  dir_.write("plain/late-nul.txt", std::string(9000, 'x') + std::string("\0\nneedle after\n", 15));
  // A first line of 71,680 bytes is too long for the walker, which gives up the file there; the
  // short line after it is not reported either.
  dir_.write("plain/long.txt", std::string(70 * 1024, 'y') + "\nneedle after a long line\n");
  dir_.write("plain/inner.txt", "needle inner\n");
  dir_.write("plain/.gitignore", "gen/\n*.log\n");
  dir_.write("plain/gen/out.txt", "needle generated\n");
  dir_.write("plain/app.log", "needle log\n");
  // Three links, three outcomes: a file link leading out of the workspace is skipped, one to a
  // file inside is searched and reported under its own name, and a link to a folder is not
  // entered.
  ASSERT_EQ(::symlink((outside.path() + "/secret.txt").c_str(),
                      (dir_.path() + "/plain/out-link.txt").c_str()),
            0);
  ASSERT_EQ(::symlink("inner.txt", (dir_.path() + "/plain/in-link.txt").c_str()), 0);
  ASSERT_EQ(::symlink(outside.path().c_str(), (dir_.path() + "/plain/dir-link").c_str()), 0);
  // Opening a pipe for reading blocks until a writer appears, so a walker that did not check the
  // file type would hang here.
  ASSERT_EQ(::mkfifo((dir_.path() + "/plain/pipe").c_str(), 0600), 0);

  auto r = request("needle");
  r.path = "plain";
  const std::string found = describe(run(r, SearchBackend::builtIn));
  // Compared without sorted(), so the walker's own order by name is part of the check. app.log is
  // present because the "*.log" pattern hides no files, while gen/ is gone.
  EXPECT_EQ(found,
            "app.log:1:1 [needle log] 0+6\n"
            "build.txt:1:1 [needle as a file] 0+6\n"
            "in-link.txt:1:1 [needle inner] 0+6\n"
            "inner.txt:1:1 [needle inner] 0+6\n"
            "late-nul.txt:2:1 [needle after] 0+6\n"
            "target:1:1 [needle file named target] 0+6\n");
}

TEST(SearchMatcher, RangesOfEveryMatch) {
  struct Case {
    const char* query;
    bool regex, matchCase, wholeWord;
    const char* line;
    std::vector<SearchMatchRange> want;
  };
  // Ranges are start and length in bytes. For "baab" and a*, there is an empty match at 0, then
  // "aa" at 1; the empty one at 3 touches its end and is dropped, and the one at 4 stays.
  const std::vector<Case> cases{
      {"ab", false, false, false, "xABab", {{1, 2}, {3, 2}}},
      {"aa", false, true, false, "aaaa", {{0, 2}, {2, 2}}},  // non-overlapping
      {"a.b", false, true, false, "axb a.b", {{4, 3}}},
      {"a.b", true, true, false, "axb a.b", {{0, 3}, {4, 3}}},
      {"log", false, true, true, "login log blog log", {{6, 3}, {15, 3}}},
      {"x*", true, true, false, "ab", {{0, 0}, {1, 0}, {2, 0}}},      // empty matches count
      {"a*", true, true, false, "baab", {{0, 0}, {1, 2}, {4, 0}}},    // none touching a match
      {"é", false, false, false, "Été é", {{0, 2}, {3, 2}, {6, 2}}},  // byte offsets
      {"(?:)", true, true, false, "", {{0, 0}}},
      {"[", false, true, false, "a[b", {{1, 1}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.query);
    SCOPED_TRACE(c.line);
    // The constructor takes matchCase, wholeWord, regex, while the rows list regex first. All are
    // bool, so the compiler would not notice a swap.
    const SearchMatcher m(c.query, c.matchCase, c.wholeWord, c.regex);
    EXPECT_EQ(m.matches(c.line), c.want);
  }
  EXPECT_THROW(SearchMatcher("a(", false, false, true), protocol::CodedError);
  EXPECT_THROW(SearchMatcher("(a)\\1", false, false, true),
               protocol::CodedError);  // no back-references
}

TEST(SearchGlobs, PathInclusion) {
  struct Case {
    const char* path;
    std::vector<std::string> include, exclude;
    bool want;
  };
  const std::vector<Case> cases{
      {"a/b/x.min.js", {}, {"*.min.js"}, false},
      {"a/b/x.js", {}, {"*.min.js"}, true},
      {"docs/a.md", {"docs/*.md"}, {}, true},
      {"docs/deep/a.md", {"docs/*.md"}, {}, false},
      {"src/a.go", {"  ", "*.go"}, {}, true},
      {"src/a.rs", {"  "}, {}, true},  // no usable include glob
      {"src/a.rs", {"*.go"}, {}, false},
      {"src/a.go", {"*.go"}, {"src/*"}, false},  // exclusion wins
      {"src/b1.go", {"src/b[0-9].go"}, {}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(searchPathIncluded(c.path, c.include, c.exclude), c.want);
  }
}

TEST(RipgrepEvents, MatchEventsOnly) {
  SearchResult r;
  // A begin event names a file too, but only match events may yield a result. Text that is not
  // JSON is likewise answered with false, not an exception.
  EXPECT_FALSE(ripgrepMatch(R"({"type":"begin","data":{"path":{"text":"./a"}}})", "/w", r));
  EXPECT_FALSE(ripgrepMatch("not json", "/w", r));
  ASSERT_TRUE(ripgrepMatch(
      R"({"type":"match","data":{"path":{"text":"./src/a.go"},"lines":{"text":"x y\n"},"line_number":3,)"
      R"("absolute_offset":0,"submatches":[{"match":{"text":"y"},"start":2,"end":3},{"start":5,"end":4}]}})",
      "/w", r));
  EXPECT_EQ(r.path, "src/a.go");
  EXPECT_EQ(r.line, 3);
  // The first submatch starts at offset 2, which makes column 3.
  EXPECT_EQ(r.column, 3);
  EXPECT_EQ(r.preview, "x y");
  EXPECT_EQ(r.matches, (std::vector<SearchMatchRange>{{2, 1}}));  // end before start dropped

  // Absolute paths, non-UTF-8 text given as bytes, no submatches.
  ASSERT_TRUE(ripgrepMatch(
      R"({"type":"match","data":{"path":{"text":"/w/sub/b.txt"},"lines":{"bytes":"Y2Fm6Qo="},"line_number":1,"submatches":[]}})",
      "/w", r));
  EXPECT_EQ(r.path, "sub/b.txt");
  // ripgrep sends text that is not UTF-8 as base64; the decoded bytes are kept unchanged, without
  // the line feed.
  EXPECT_EQ(r.preview, "caf\xe9");
  EXPECT_EQ(r.column, 1);
  // r still held the range of the previous event, so this also shows that old ranges are cleared.
  EXPECT_TRUE(r.matches.empty());
}

TEST(RipgrepArguments, QueryIsNeverAnOption) {
  SearchParams p;
  p.query = "--pre=sh";
  p.regex = true;
  p.includeGlobs = {" *.go ", ""};
  p.excludeGlobs = {"vendor/**"};
  // The query follows --regexp as its value, so rg does not read it as an option. Globs are
  // trimmed, the blank one is dropped, and an exclude glob gets a leading "!". --ignore-case is
  // there because matchCase was left unset.
  EXPECT_EQ(ripgrepArguments(p),
            (std::vector<std::string>{"--json", "--line-number", "--column", "--color", "never",
                                      "--ignore-case", "--glob", "*.go", "--glob", "!vendor/**",
                                      "--regexp", "--pre=sh", "--", "."}));
}

}  // namespace
}  // namespace wendloft::workspace
