// Claude Code session files read as threads: history items of each record kind, window paging
// from the newest end, session lookup by literal id, and listing summaries (titles, previews,
// times, sampling of large files, the summary cache).
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <boost/json/serialize.hpp>
#include <ctime>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "claude/history.h"
#include "claude/history_items.h"
#include "common/utf8.h"
#include "protocol/json_reader.h"
#include "test_support.h"

namespace wendloft::claude {
namespace {

using wendloft::testing::ScopedEnv;
using wendloft::testing::TempDir;

// Throws when the item is not an object or has no text, which fails the test at that point.
std::string textOf(const std::string& itemJson) {
  return std::string(protocol::parseJson(itemJson).as_object().at("text").as_string());
}

// A session line from the user (or with the given type/role) holding `content` as JSON.
std::string record(std::string_view type, std::string_view role, std::string_view contentJson,
                   std::string_view extra = "") {
  // The content and the extra members go in as raw JSON, so a caller can pass a string or an array
  // of blocks.
  std::string line = R"({"type":")" + std::string(type) + R"(","message":{"role":")" +
                     std::string(role) + R"(","content":)" + std::string(contentJson) + "}";
  // The extra members are given without a leading comma and land beside "message", not inside it:
  // "cwd":"/w" ends the line as },"cwd":"/w"}.
  if (!extra.empty()) line += "," + std::string(extra);
  return line + "}";
}

// Serialising the text adds the quotes and escapes that record() leaves to its caller.
std::string userText(std::string_view text, std::string_view extra = "") {
  return record("user", "user", boost::json::serialize(boost::json::value(text)), extra);
}

// The local time zone for the life of the object; the C library rereads TZ both ways.
class ScopedZone {
 public:
  // The variable is set in the initialiser list, so it is in place by the time tzset reads it.
  explicit ScopedZone(const char* tz) : env_(std::in_place, "TZ", std::string(tz)) { ::tzset(); }
  ~ScopedZone() {
    // Restores TZ by hand before calling tzset. Left to the member's own destruction, that would
    // happen after this body, and the C library would keep the test's zone. This early end is why
    // the member is an optional.
    env_.reset();
    ::tzset();
  }

 private:
  std::optional<ScopedEnv> env_;
};

class ClaudeHistory : public ::testing::Test {
 protected:
  // The summary cache belongs to the process and outlives a test, so it is emptied before and
  // after to keep summaries from leaking into the next one.
  void SetUp() override { clearClaudeSummaryCacheForTest(); }
  void TearDown() override { clearClaudeSummaryCacheForTest(); }

  std::string sessionPath(const std::string& project, const std::string& id) const {
    return home_ / (".claude/projects/" + project + "/" + id + ".jsonl");
  }
  std::string writeSession(const std::string& project, const std::string& id,
                           const std::vector<std::string>& lines) const {
    std::string bytes;
    // Ends each line with a line feed, the last one too. Tests that need a torn or unfinished line
    // write the bytes themselves.
    for (const std::string& line : lines) bytes += line + "\n";
    const std::string path = sessionPath(project, id);
    testing::writeFile(path, bytes);
    return path;
  }
  static void setModTime(const std::string& path, std::time_t seconds) {
    // Sets access and modification time to a whole second with no nanoseconds, so a later call
    // with the same number gives exactly the same time again. The cache test relies on that.
    const struct timespec times[2] = {{seconds, 0}, {seconds, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, path.c_str(), times, 0), 0);
  }

  // Must stay before env_, whose initialiser reads its path. Destruction runs the other way round,
  // so HOME is restored before the folder goes.
  TempDir home_;
  ScopedEnv env_{"HOME", home_.path()};
};

TEST(ClaudeHistoryItems, DecodesEachRecordKind) {
  struct Case {
    const char* what;
    std::string record;
    std::vector<std::string> items;
  };
  // Expected items are compared as text, so the sorted member order counts. In the second case
  // seven blocks give five items: the blank text and the image drop out. Bash becomes a command
  // shown as "$ ls", Write a fileChange with its path, and Grep a plain tool. The chat item keeps
  // its block id "b1", while the reasoning block has none and its item gets no id.
  const Case cases[] = {
      {"user text as a string, turn id from uuid, blank cwd left out",
       userText("  hello  ",
                R"("uuid":"u1","sessionId":"s1","timestamp":"2026-01-02T03:04:05Z","cwd":" ")"),
       {R"({"kind":"chat","role":"user","text":"hello","timestamp":"2026-01-02T03:04:05Z","turnId":"u1","type":"chat"})"}},
      {"turn id falls back to the session id; assistant blocks in order",
       record(
           "assistant", "assistant",
           R"([{"type":"thinking","thinking":" hmm "},{"type":"TEXT","text":"Done.","id":"b1"},)"
           R"({"type":"text","text":"  "},{"type":"tool_use","id":"tu1","name":" Bash ","input":{"command":"ls"}},)"
           R"({"type":"tool_use","id":"tu2","name":"Write","input":{"file_path":"/w/a"}},)"
           R"({"type":"tool_use","id":"tu3","name":"Grep","input":{"pattern":"x"}},{"type":"image"}])",
           R"("sessionId":"s1","cwd":"/w")"),
       {R"({"cwd":"/w","kind":"reasoning","role":"system","text":"hmm","timestamp":"","turnId":"s1","type":"reasoning"})",
        R"({"cwd":"/w","id":"b1","kind":"chat","role":"assistant","text":"Done.","timestamp":"","turnId":"s1","type":"chat"})",
        R"({"cwd":"/w","id":"tu1","kind":"command","role":"system","text":"$ ls","timestamp":"","turnId":"s1","type":"command"})",
        R"({"cwd":"/w","id":"tu2","kind":"fileChange","role":"system","text":"Write /w/a","timestamp":"","turnId":"s1","type":"fileChange"})",
        R"({"cwd":"/w","id":"tu3","kind":"tool","role":"system","text":"Grep x","timestamp":"","turnId":"s1","type":"tool"})"}},
      {"tool results inside a user-role record give nothing",
       record("user", "user", R"([{"type":"tool_result","tool_use_id":"tu1","content":"out"}])"),
       {}},
      {"tool results in a user record spoken by another role are tool items",
       record(
           "user", "tool",
           R"([{"type":"tool_result","tool_use_id":"tu1","content":[{"type":"text","text":" out\n"}]},)"
           R"({"type":"tool_result","tool_use_id":"tu2","content":""},{"type":"text","text":"skipped"}])"),
       {R"({"id":"tu1","kind":"tool","role":"system","text":"out","timestamp":"","turnId":"","type":"tool"})"}},
      {"a role-less user record is the user",
       R"({"type":"USER","message":{"content":[{"type":"text","text":"hi"}]}})",
       {R"({"kind":"chat","role":"user","text":"hi","timestamp":"","turnId":"","type":"chat"})"}},
      {"other record types give nothing",
       R"({"type":"summary","message":{"role":"user","content":"x"}})",
       {}},
      {"a message that is not an object gives nothing", R"({"type":"user","message":"x"})", {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    // Named so that the object reference taken from it below stays valid through the loop.
    const boost::json::value parsed = protocol::parseJson(c.record);
    std::vector<std::string> got;
    for (const HistoryItem& item : decodeClaudeHistoryEntry(parsed.as_object())) {
      got.push_back(item.json());
    }
    EXPECT_EQ(got, c.items);
  }
}

TEST_F(ClaudeHistory, WindowPagesFromTheNewestEnd) {
  // The first and last records carry a folder and a model but no message. They show that the
  // latest values win, "/w" over "/old", and that such records do not count towards the total of
  // 250.
  std::vector<std::string> lines = {
      R"({"type":"system","cwd":"/old","message":{"model":"m-old"}})"};
  for (int i = 1; i <= 250; ++i) lines.push_back(userText("message " + std::to_string(i)));
  lines.push_back(R"({"type":"result","cwd":"/w","message":{"model":"claude-x"}})");
  writeSession("-w", "s1", lines);

  struct Case {
    // The cursor is the number of messages to skip from the newest end. A limit of 0 asks for all
    // of them.
    int cursor, limit;
    bool newestFirst;
    int first, last;  // message numbers at both ends of the page; 0 for an empty page
    const char* nextCursor;
  };
  // Cursor 240 with limit 50 skips messages 250 to 11 and finds ten left, so there is no next
  // cursor. Rows one and three hold the same page, which is chosen first and ordered afterwards.
  // The row with limit 0 runs from oldest to newest although newestFirst is set. A cursor of -3
  // counts as 0, so the next one is "10", and one at or past the end gives an empty page.
  const Case cases[] = {
      {0, 200, true, 250, 51, "200"}, {200, 200, true, 50, 1, ""}, {0, 200, false, 51, 250, "200"},
      {240, 50, true, 10, 1, ""},     {0, 0, true, 1, 250, ""},    {-3, 10, false, 241, 250, "10"},
      {250, 10, true, 0, 0, ""},      {1000, 10, true, 0, 0, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "cursor " << c.cursor << " limit " << c.limit);
    // The blanks around the id are trimmed, and the window reports the trimmed form.
    const auto window = loadClaudeSessionWindow(" s1 ", c.cursor, c.limit, c.newestFirst);
    ASSERT_TRUE(window);
    EXPECT_EQ(window->id, "s1");
    EXPECT_EQ(window->total, 250);
    EXPECT_EQ(window->cwd, "/w");
    EXPECT_EQ(window->model, "claude-x");
    EXPECT_EQ(window->nextCursor, c.nextCursor);
    // An empty page still reports total, folder and model, which were checked above; front() and
    // back() would be undefined on it.
    if (c.first == 0) {
      EXPECT_TRUE(window->messages.empty());
      continue;
    }
    // The page size follows from its ends in either direction: 250 down to 51 is 199 + 1 = 200
    // messages.
    ASSERT_EQ(window->messages.size(), static_cast<std::size_t>(std::abs(c.first - c.last) + 1));
    EXPECT_EQ(textOf(window->messages.front()), "message " + std::to_string(c.first));
    EXPECT_EQ(textOf(window->messages.back()), "message " + std::to_string(c.last));
  }
}

TEST_F(ClaudeHistory, WindowSkipsOverlongAndBrokenLines) {
  const std::string path = sessionPath("-w", "s2");
  std::string bytes = userText("before") + "\n";
  // The text alone is as long as the longest accepted line, so the JSON around it puts the line
  // over the limit.
  bytes += R"({"type":"user","message":{"role":"user","content":")" +
           std::string(kSessionMaxLine, 'x') + "\"}}\n";
  // A broken record and an empty line sit between the two good ones. Reading has to go on after
  // both, and also after the overlong line before them.
  bytes += "{torn\n\n" + userText("after");  // the last line has no line feed
  testing::writeFile(path, bytes);

  const auto window = loadClaudeSessionWindow("s2", 0, 10, false);
  ASSERT_TRUE(window);
  ASSERT_EQ(window->messages.size(), 2u);
  EXPECT_EQ(textOf(window->messages[0]), "before");
  EXPECT_EQ(textOf(window->messages[1]), "after");
}

TEST_F(ClaudeHistory, UnreadableSessionFailsTheWindow) {
  const std::string path = writeSession("-w", "locked", {userText("x")});
  ASSERT_EQ(::chmod(path.c_str(), 0), 0);
  // Permission bits do not stop root, so the error could not be provoked there.
  if (::geteuid() == 0) GTEST_SKIP() << "root reads files without permission";
  // A session that exists but cannot be read is an error; one that is missing gives an empty
  // result instead, as the next test shows.
  EXPECT_THROW(loadClaudeSessionWindow("locked", 0, 10, true), std::system_error);
}

TEST_F(ClaudeHistory, SessionIdsAreTakenLiterally) {
  // Written before the one in -a, so taking the first file created would give a different answer
  // from path order.
  writeSession("-b", "s1", {userText("b")});
  writeSession("-a", "s1", {userText("a")});
  writeSession("-a", "other", {userText("o")});
  testing::writeFile(home_ / ".claude/secret.jsonl", userText("outside"));
  // The path helper appends the extension, so this is a folder called folder.jsonl. It matches by
  // name and must still not be found.
  std::filesystem::create_directories(sessionPath("-a", "folder"));  // a folder, not a session

  EXPECT_EQ(findClaudeSessionPath(" s1 "), sessionPath("-a", "s1"));  // first in path order
  EXPECT_FALSE(loadClaudeSessionWindow("missing", 0, 10, true));
  EXPECT_FALSE(loadClaudeSessionWindow("*", 0, 10, true));
  // Used as patterns, "*", "s?", "s[1]" and "o*" would match the sessions written above, and "\s1"
  // would match s1 once unescaped. The others are blank, point to other folders or name the
  // folder.
  for (const char* id :
       {"", "  ", "*", "s?", "s[1]", "o*", "../secret", "-a/s1", "..", ".", "\\s1", "folder"}) {
    EXPECT_EQ(findClaudeSessionPath(id), "") << id;
  }
  {
    ScopedEnv noHome("HOME", std::nullopt);
    // Without HOME the password database may still name a home; either way no test file shows.
    EXPECT_NE(findClaudeSessionPath("s1"), sessionPath("-a", "s1"));
  }
}

TEST_F(ClaudeHistory, ListingSummarisesSessionsNewestFirst) {
  std::string longAsk = "x";
  // One byte for the x and two for each of 30 characters: 1 + 60 = 61, longer than a title may be
  // but shorter than a preview.
  for (int i = 0; i < 30; ++i) longAsk += "ü";  // 61 bytes
  const std::string longPreview(200, 'p');
  writeSession(
      "-w-one", "a",
      {R"({"type":"system","cwd":"/w/one","timestamp":"2026-03-01T10:00:00Z"})", userText(longAsk),
       record("assistant", "assistant", R"([{"type":"text","text":"ok"}])",
              R"("timestamp":"2026-03-01T10:05:00Z")")});
  // The assistant speaks first here, which separates the preview, taken from the first message,
  // from the title, taken from the user.
  writeSession(
      "-w-two", "b",
      {record("assistant", "assistant", R"([{"type":"text","text":")" + longPreview + "\"}]",
              R"("timestamp":"2026-03-02T09:00:00Z")"),
       userText("first question"), R"({"type":"ai-title","aiTitle":"  Fix the build  "})",
       R"({"type":"assistant","message":{"role":"assistant","model":"claude-opus-4-7","content":[]}})"});
  // Holds no timestamp, no message and no title, so its time comes from the file and its title is
  // the fallback.
  const std::string stale = writeSession("-w-two", "c", {R"({"type":"system"})"});
  setModTime(stale, 1'700'000'000);  // 2023-11-14T22:13:20Z
  // None of these three may be listed: the first has another extension, the second has nothing
  // before the extension, and the third lies outside a project folder.
  testing::writeFile(home_ / ".claude/projects/-w-two/notes.txt", "{}\n");
  testing::writeFile(home_ / ".claude/projects/-w-two/.jsonl", userText("no id") + "\n");
  testing::writeFile(home_ / ".claude/projects/stray.jsonl", userText("not in a project") + "\n");

  // The time taken from the file is written in the local zone, so the zone is fixed to make the
  // expected text end in Z.
  ScopedZone utc("UTC");
  const std::vector<DiskThread> threads = listClaudeSessionThreads();
  ASSERT_EQ(threads.size(), 3u);
  EXPECT_EQ(threads[0].id, "b");
  EXPECT_EQ(threads[1].id, "a");
  EXPECT_EQ(threads[2].id, "c");

  // The first message is the preview whoever wrote it; a later AI title replaces the one taken
  // from the user's first question.
  EXPECT_EQ(threads[0].title, "Fix the build");
  // The preview is cut from 200 bytes to 160, and the ellipsis comes on top of that.
  EXPECT_EQ(threads[0].preview, std::string(160, 'p') + "…");
  EXPECT_EQ(threads[0].model, "claude-opus-4-7");
  EXPECT_EQ(threads[0].updatedAt, "2026-03-02T09:00:00Z");

  // 48 bytes would end inside a two-byte character: the cut moves back to its start.
  EXPECT_TRUE(utf8::isValid(threads[1].title));
  // The x and 23 two-byte characters fill 47 bytes. The next character would take bytes 48 and 49,
  // so it is left out whole.
  EXPECT_EQ(threads[1].title, longAsk.substr(0, 47) + "…");
  EXPECT_EQ(threads[1].preview, longAsk);
  EXPECT_EQ(threads[1].cwd, "/w/one");
  EXPECT_EQ(threads[1].updatedAt, "2026-03-01T10:05:00Z");

  EXPECT_EQ(threads[2].title, "Claude");
  EXPECT_EQ(threads[2].preview, "");
  EXPECT_EQ(threads[2].updatedAt, "2023-11-14T22:13:20Z");

  protocol::JsonWriter w;
  threads[2].writeSummary(w);
  // Empty values are left out of the summary rather than written as empty strings: this thread has
  // no cwd, preview or model.
  EXPECT_EQ(w.text(),
            R"({"id":"c","source":"claude","title":"Claude","updatedAt":"2023-11-14T22:13:20Z"})");
  protocol::JsonWriter full;
  threads[1].writeSummary(full);
  EXPECT_EQ(full.text(), R"({"cwd":"/w/one","id":"a","preview":")" + longAsk +
                             R"(","source":"claude","title":")" + longAsk.substr(0, 47) +
                             R"(…","updatedAt":"2026-03-01T10:05:00Z"})");
}

TEST_F(ClaudeHistory, FileTimeCarriesTheZoneOffset) {
  const std::string path = writeSession("-w", "t", {R"({"type":"system"})"});
  // The instant is 22:13:20 in UTC; five and a half hours later it is 03:43:20 on the next day.
  setModTime(path, 1'700'000'000);
  const auto threads = [] {
    // In this POSIX notation the sign is reversed: minus 5:30 means east of UTC, hence +05:30 in
    // the result. The lambda ends the zone's life as soon as the listing is done.
    ScopedZone india("IST-5:30");
    return listClaudeSessionThreads();
  }();
  ASSERT_EQ(threads.size(), 1u);
  EXPECT_EQ(threads[0].updatedAt, "2023-11-15T03:43:20+05:30");
}

// Padding records that hold no history items, `bytes` long in all.
std::string padding(std::size_t bytes) {
  std::string out;
  // Adds whole records of 1030 bytes, so the result can exceed the requested size by less than one
  // record.
  while (out.size() < bytes) {
    out += R"({"type":"progress","data":")" + std::string(1000, 'z') + "\"}\n";
  }
  return out;
}

TEST_F(ClaudeHistory, LargeFilesAreSampledAtBothEnds) {
  {
    // Text only in the middle is never read.
    std::string bytes =
        padding(200 * 1024) + userText("hidden in the middle") + "\n" + padding(200 * 1024);
    // The file has no timestamp of its own, so the time set next decides its place in the list.
    testing::writeFile(sessionPath("-w", "middle"), bytes);
    setModTime(sessionPath("-w", "middle"), 1'700'000'000);  // older than "ends"
  }
  {
    // Title and model from the head, time from the tail. The tail is read from its first line
    // break on, so a record starting exactly at the tail's first byte is dropped too.
    const std::string head =
        R"({"type":"user","message":{"role":"user","model":"claude-head","content":"opening question"},"timestamp":"2026-01-01T00:00:00Z"})"
        "\n" +
        padding(140 * 1024);
    // Names another model, so reading this record could show up in the summary.
    const std::string dropped = R"({"type":"assistant","message":{"model":"claude-dropped"}})";
    const std::string last = R"({"type":"system","timestamp":"2026-05-05T05:05:05Z"})";
    // What remains of the sample after the two records and their line feeds.
    const std::size_t fill = kSummarySampleBytes - dropped.size() - 1 - last.size() - 1;
    // The wrapper takes 27 bytes before the padding and 3 after it, line feed included. Taking off
    // those 30 makes the record exactly as long as the space to fill.
    const std::string filler =
        R"({"type":"progress","data":")" + std::string(fill - 30, 'z') + "\"}\n";
    const std::string tail = dropped + "\n" + filler + last + "\n";
    // The test depends on this: the head ends with a line feed, so with a tail of exactly this
    // size the dropped record starts at the first sampled byte. Any other size would test a
    // different boundary.
    ASSERT_EQ(tail.size(), kSummarySampleBytes);
    testing::writeFile(sessionPath("-w", "ends"), head + tail);
  }
  const auto threads = listClaudeSessionThreads();
  ASSERT_EQ(threads.size(), 2u);
  EXPECT_EQ(threads[0].id, "ends");
  EXPECT_EQ(threads[0].title, "opening question");
  // The model from the head stands, although a record at the start of the tail names another.
  EXPECT_EQ(threads[0].model, "claude-head");
  EXPECT_EQ(threads[0].updatedAt, "2026-05-05T05:05:05Z");
  EXPECT_EQ(threads[1].id, "middle");
  // The hidden text would have become both title and preview; without it the title is the fallback
  // and the preview stays empty.
  EXPECT_EQ(threads[1].title, "Claude");
  EXPECT_EQ(threads[1].preview, "");
}

TEST_F(ClaudeHistory, SummaryCacheFollowsSizeAndModificationTime) {
  const std::string path = writeSession("-w", "s", {userText("AAAA")});
  setModTime(path, 1'700'000'000);
  ASSERT_EQ(listClaudeSessionThreads().at(0).title, "AAAA");

  // Same size and time: the cached summary stands, the file is not read again.
  testing::writeFile(path, userText("BBBB") + "\n");
  // Writing the file changed its time, so the old one is put back. "BBBB" is as long as "AAAA",
  // which leaves the content as the sole difference.
  setModTime(path, 1'700'000'000);
  EXPECT_EQ(listClaudeSessionThreads().at(0).title, "AAAA");

  // A new time (or size) is a new summary.
  setModTime(path, 1'700'000'001);
  EXPECT_EQ(listClaudeSessionThreads().at(0).title, "BBBB");
  testing::writeFile(path, userText("CCCCC") + "\n");
  // The time stays the same as for the last listing and the text is one byte longer, so the size
  // alone has to trigger a new read.
  setModTime(path, 1'700'000'001);
  EXPECT_EQ(listClaudeSessionThreads().at(0).title, "CCCCC");
}

TEST_F(ClaudeHistory, ConcurrentListingsAgree) {
  // The dates run from the 1st for s0 to the 8th for s7, which gives a fixed order with s7 as the
  // newest.
  for (int i = 0; i < 8; ++i) {
    const std::string id = "s" + std::to_string(i);
    writeSession("-w", id,
                 {userText("question " + id, R"("timestamp":"2026-02-0)" + std::to_string(i + 1) +
                                                 R"(T00:00:00Z")")});
  }
  // One result list for each thread, all created beforehand, so the threads share no list and the
  // references they hold stay valid.
  std::vector<std::vector<std::string>> seen(4);
  {
    // The inner block ends the threads: jthread joins when destroyed, so the lists are complete
    // before they are compared below.
    std::vector<std::jthread> listers;
    for (auto& ids : seen) {
      listers.emplace_back([&ids] {
        // The cache starts out empty, so the first rounds may fill it at the same time and later
        // ones can read from it. Clearing the list keeps the last round alone for the comparison.
        for (int round = 0; round < 5; ++round) {
          ids.clear();
          for (const DiskThread& t : listClaudeSessionThreads())
            ids.push_back(t.id + "|" + t.title);
        }
      });
    }
  }
  for (const auto& ids : seen) {
    ASSERT_EQ(ids.size(), 8u);
    EXPECT_EQ(ids.front(), "s7|question s7");
    // Comparing whole lists checks order and titles too, not just the number of sessions.
    EXPECT_EQ(ids, seen.front());
  }
}

TEST_F(ClaudeHistory, ListingWithoutProjectsIsEmpty) {
  EXPECT_TRUE(listClaudeSessionThreads().empty());
  // A plain file where the projects folder should be gives an empty list too, not an error.
  testing::writeFile(home_ / ".claude/projects", "not a folder");
  EXPECT_TRUE(listClaudeSessionThreads().empty());
}

}  // namespace
}  // namespace wendloft::claude
