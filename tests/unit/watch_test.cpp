// Watches: snapshots and their differences, native watching with its debounce and new folders,
// polling above the native folder limit, cancellation, the per-session registry and the
// subscription glue that starts and stops watches after answers.
#include "workspace/watch/watch.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <boost/json/parse.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>

#include "protocol/envelope.h"
#include "server/session.h"
#include "server/watch_registry.h"
#include "server/watch_subscriptions.h"
#include "server/wiring.h"
#include "workspace/file_rules.h"
#include "workspace/watch/tree.h"

namespace wendloft::workspace {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;

// A new folder for each instance, removed with everything in it when the object goes out of scope.
// Pass it by reference: a copy would name the same folder, and the first destructor to run would
// delete it for both.
class TempDir {
 public:
  TempDir() {
    std::string tmpl = (fs::temp_directory_path() / "wl-watch-XXXXXX").string();
    // mkdtemp writes the chosen name over the six X characters in place, so it is given the
    // string's own writable buffer.
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() { fs::remove_all(path_); }
  const fs::path& path() const { return path_; }

 private:
  fs::path path_;
};

// Missing parent folders are created first, so a test can name a file deep in a tree that does not
// exist yet. The stream is a temporary, closed at the end of its statement, so the text has left
// the stream's buffer when the function returns.
void writeFile(const fs::path& p, std::string_view text = "x") {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << text;
}

// Collects messages written by watches and lets a test wait for them.
class Inbox {
 public:
  // May run on a watch's thread while the test thread waits or reads, so the vector is touched
  // only under the lock.
  void push(const std::string& m) {
    std::lock_guard lock(mu_);
    messages_.push_back(m);
    cv_.notify_all();
  }
  // Waits until at least `n` messages arrived; answers whether they did in time.
  bool waitFor(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    // The count covers everything since the inbox was made, because messages are never removed. A
    // test therefore waits for 1, then 2, then 3, and not for 1 each time.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, timeout, [&] { return messages_.size() >= n; });
  }
  // Returns a copy, so the caller can go through it without the lock while watches keep pushing.
  std::vector<std::string> messages() {
    std::lock_guard lock(mu_);
    return messages_;
  }
  // Every event of every message, as "kind path".
  std::vector<std::string> events() {
    // Goes through messages(), which takes the lock itself. Holding the lock here as well would
    // deadlock, as std::mutex cannot be locked twice by one thread.
    std::vector<std::string> out;
    for (const auto& m : messages()) {
      const auto v = boost::json::parse(m);
      for (const auto& e : v.at("events").as_array()) {
        out.push_back(std::string(e.at("kind").as_string()) + " " +
                      std::string(e.at("path").as_string()));
      }
    }
    return out;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<std::string> messages_;
};

bool contains(const std::vector<std::string>& v, const std::string& s) {
  return std::find(v.begin(), v.end(), s) != v.end();
}

// The order of the members matters: dir_ must exist before manager_ is built from its path, and
// the folder is removed only after the manager and the inbox are gone. Watches are locals of the
// test bodies, so they are destroyed before the inbox their callback writes to.
class WatchTest : public ::testing::Test {
 protected:
  WatchTest() : manager_({dir_.path().string()}) {}

  std::unique_ptr<Watch> startWatch(const std::string& path, WatchOptions options = {}) {
    auto w = std::make_unique<Watch>(
        manager_, "ws_1", path, [this](const std::string& m) { inbox_.push(m); }, options);
    w->start();
    // The first snapshot is taken on the watch's thread; changes before it are not news.
    const auto until = std::chrono::steady_clock::now() + 5s;
    // Gives up after 5 s without failing the test, which is why tests that depend on a mode check
    // it themselves.
    while (w->mode() == WatchMode::kStarting && std::chrono::steady_clock::now() < until) {
      std::this_thread::sleep_for(5ms);
    }
    return w;
  }

  fs::path root() const { return dir_.path(); }

  TempDir dir_;
  Manager manager_;
  Inbox inbox_;
};

TEST(WatchDiff, ReportsCreatedChangedAndDeleted) {
  const Snapshot previous{{"a", "stat:1"}, {"b", "stat:2"}, {"gone", "stat:3"}};
  const Snapshot next{{"a", "stat:1"}, {"b", "stat:9"}, {"new", "stat:4"}};
  const auto events = diffSnapshots(previous, next);
  ASSERT_EQ(events.size(), 3u);
  std::vector<std::string> got;
  for (const auto& e : events) got.push_back(e.kind + " " + e.path + " " + e.version);
  // Sorting makes this comparison independent of the order of the events. The deleted event has an
  // empty version, so its joined text ends in a space.
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got,
            (std::vector<std::string>{"changed b stat:9", "created new stat:4", "deleted gone "}));
  // This check does depend on the order: the deletion comes last although "gone" sorts before
  // "new". It also shows that an empty version is left out of the JSON.
  EXPECT_EQ(protocol::encode(events.back()), R"({"kind":"deleted","path":"gone"})");
}

TEST_F(WatchTest, SnapshotSkipsIgnoredFoldersFolderLinksAndLinksOutOfTheRoot) {
  TempDir outside;
  writeFile(outside.path() / "secret");
  writeFile(root() / "src/main.c");
  writeFile(root() / "node_modules/pkg/index.js");
  writeFile(root() / ".git/HEAD");
  writeFile(root() / "src/build/out.o");
  fs::create_symlink(root() / "src/main.c", root() / "link-in");
  fs::create_symlink(outside.path() / "secret", root() / "link-out");
  fs::create_symlink(root() / "src", root() / "src-link");

  const Snapshot snap = takeSnapshot(manager_, "ws_1", "");
  std::vector<std::string> paths;
  for (const auto& [p, v] : snap) paths.push_back(p);
  // Only two paths remain: the ignored folders, the link to a folder and the link leading out are
  // all dropped. The list is compared unsorted, so the snapshot has to iterate in path order.
  EXPECT_EQ(paths, (std::vector<std::string>{"link-in", "src/main.c"}));
  struct stat st {};
  ASSERT_EQ(::stat((root() / "src/main.c").c_str(), &st), 0);
  // ::stat follows links, so a link's version is that of the file it points to, and a change to
  // that file shows under both names.
  EXPECT_EQ(snap.at("link-in"), statVersion(st));

  // Paths below the root are reported relative to the root, not to the watched folder.
  EXPECT_EQ(takeSnapshot(manager_, "ws_1", "./src").begin()->first, "src/main.c");
}

TEST_F(WatchTest, WatchDirectoriesLeaveOutIgnoredFolders) {
  fs::create_directories(root() / "a/b");
  fs::create_directories(root() / "node_modules/x");
  fs::create_directories(root() / "dist");
  fs::create_symlink(root() / "a", root() / "a-link");
  const auto plan = planWatch(manager_, "ws_1", ".");
  std::vector<std::string> folders = plan.folders;
  std::sort(folders.begin(), folders.end());
  // The expected paths start from the manager's own resolved root and not from root(), so the
  // comparison holds even if the two spell the folder differently.
  const std::string r = manager_.resolve("ws_1", "").path;
  EXPECT_EQ(folders, (std::vector<std::string>{r, r + "/a", r + "/a/b"}));
  // Naming an ignored folder as the target gives an empty plan, not an error.
  EXPECT_TRUE(planWatch(manager_, "ws_1", "node_modules").folders.empty());
}

TEST_F(WatchTest, SubscribeChecksTheTarget) {
  writeFile(root() / "file.txt");
  struct Case {
    const char* workspace;
    const char* path;
    const char* code;
  } cases[] = {{"ws_1", "file.txt", "not_directory"},
               {"ws_1", "missing", "not_found"},
               {"ws_1", "../..", "path_traversal_rejected"},
               {"ws_9", ".", "workspace_not_allowed"}};
  for (const auto& c : cases) {
    try {
      validateWatch(manager_, c.workspace, c.path);
      // ADD_FAILURE records the failure without leaving the function, so the remaining cases still
      // run.
      ADD_FAILURE() << c.path << " was accepted";
    } catch (const protocol::CodedError& e) {
      EXPECT_EQ(e.code(), c.code) << c.path;
      if (std::string_view(c.code) == "not_directory") {
        EXPECT_EQ(e.message(), "Watch subscriptions must target a directory.");
      }
    }
  }
}

TEST_F(WatchTest, ABurstOfFilesGivesOneEvent) {
  fs::create_directories(root() / "src");
  auto w = startWatch("src");
  ASSERT_EQ(w->mode(), WatchMode::kNative);
  // The folder was there before the watch started, and the files follow each other with hardly any
  // pause, so the debounce has to gather them all into one rescan.
  for (int i = 0; i < 100; ++i) writeFile(root() / "src" / ("f" + std::to_string(i)));
  ASSERT_TRUE(inbox_.waitFor(1));
  std::this_thread::sleep_for(400ms);  // a second rescan would have happened by now
  ASSERT_EQ(inbox_.messages().size(), 1u);
  const auto v = boost::json::parse(inbox_.messages()[0]);
  EXPECT_EQ(v.at("type"), "watchEvent");
  EXPECT_EQ(v.at("workspaceId"), "ws_1");
  const auto& events = v.at("events").as_array();
  // One event for each file, however many notices its creation and writing raised, because events
  // come from comparing two snapshots.
  ASSERT_EQ(events.size(), 100u);
  EXPECT_EQ(events[0].at("kind"), "created");
  EXPECT_TRUE(events[0].at("version").as_string().starts_with("stat:"));
}

TEST_F(WatchTest, ChangeDeleteAndPermissionOnlyChanges) {
  writeFile(root() / "a.txt");
  writeFile(root() / "b.txt");
  auto w = startWatch("");
  ASSERT_EQ(w->mode(), WatchMode::kNative);

  // Moving the time 5 s on from the file's own time gives a different stamp however coarse the
  // file system's clock is, while text and size stay the same.
  const auto later = fs::last_write_time(root() / "a.txt") + 5s;
  fs::last_write_time(root() / "a.txt", later);
  ASSERT_TRUE(inbox_.waitFor(1));
  EXPECT_EQ(inbox_.events(), (std::vector<std::string>{"changed a.txt"}));

  // The change was waited for before this deletion; otherwise one rescan could cover both and
  // report only the deletion.
  fs::remove(root() / "a.txt");
  ASSERT_TRUE(inbox_.waitFor(2));
  EXPECT_EQ(inbox_.events().back(), "deleted a.txt");
  EXPECT_EQ(
      inbox_.messages().back(),
      R"({"type":"watchEvent","workspaceId":"ws_1","events":[{"kind":"deleted","path":"a.txt"}]})");

  // A permission change alone triggers no rescan; the next rescan reports it.
  fs::permissions(root() / "b.txt", fs::perms::owner_read);
  // Two messages are already in the inbox, so a third within 500 ms would mean that the permission
  // change had set off a rescan.
  EXPECT_FALSE(inbox_.waitFor(3, 500ms));
  // The new file sets off a rescan of the whole tree. The mode is part of a file's version, so the
  // comparison now finds b.txt changed as well.
  writeFile(root() / "c.txt");
  ASSERT_TRUE(inbox_.waitFor(3));
  const auto events = inbox_.events();
  EXPECT_TRUE(contains(events, "changed b.txt"));
  EXPECT_TRUE(contains(events, "created c.txt"));
}

TEST_F(WatchTest, IgnoredFoldersNeverProduceEvents) {
  fs::create_directories(root() / "node_modules");
  fs::create_directories(root() / ".git");
  auto w = startWatch("");
  writeFile(root() / "node_modules/x.js");
  writeFile(root() / ".git/index");
  EXPECT_FALSE(inbox_.waitFor(1, 500ms));
}

TEST_F(WatchTest, NewFoldersAreWatchedAtOnce) {
  auto w = startWatch("");
  ASSERT_EQ(w->mode(), WatchMode::kNative);
  fs::create_directories(root() / "new/inner");
  // Empty folders are no news; once their rescan has passed, only a watch on the new inner
  // folder can notice a file created there.
  EXPECT_FALSE(inbox_.waitFor(1, 300ms));
  writeFile(root() / "new/inner/file.txt");
  ASSERT_TRUE(inbox_.waitFor(1));
  EXPECT_EQ(inbox_.events(), (std::vector<std::string>{"created new/inner/file.txt"}));
}

TEST_F(WatchTest, TreesAboveTheNativeLimitArePolled) {
  fs::create_directories(root() / "a");
  fs::create_directories(root() / "b");
  WatchOptions options;
  options.nativeFolderLimit = 2;  // the root, a and b make three
  options.pollInterval = 100ms;
  auto w = startWatch("", options);
  EXPECT_EQ(w->mode(), WatchMode::kPolling);
  writeFile(root() / "b/file.txt");
  ASSERT_TRUE(inbox_.waitFor(1));
  EXPECT_EQ(inbox_.events(), (std::vector<std::string>{"created b/file.txt"}));
}

TEST_F(WatchTest, NativeFailureFallsBackToPolling) {
  WatchOptions options;
  options.pollInterval = 100ms;
  // Fails the way inotify_init1 does when no more instances or descriptors are available. The
  // watch has to survive this on its own thread and go on by polling.
  options.makeWatcher = []() -> std::unique_ptr<platform::FileWatcher> {
    throw std::system_error(EMFILE, std::generic_category(), "inotify_init1");
  };
  auto w = startWatch("", options);
  EXPECT_EQ(w->mode(), WatchMode::kPolling);
  writeFile(root() / "file.txt");
  EXPECT_TRUE(inbox_.waitFor(1));
}

TEST_F(WatchTest, AFileChangingWithoutPauseDoesNotHoldBackEvents) {
  WatchOptions options;
  // Caps how long a run of changes can put off the rescan. With a write about every 30 ms, a
  // debounce that waits only for quiet would not end while the loop runs.
  options.maxDebounceDelay = 300ms;
  auto w = startWatch("", options);
  ASSERT_EQ(w->mode(), WatchMode::kNative);
  writeFile(root() / "other.txt");
  std::ofstream log(root() / "app.log");
  bool seen = false;
  // Appends every 30 ms, well inside the debounce, for up to 3 s.
  for (int i = 0; i < 100 && !seen; ++i) {
    // The flush sends each line to the file as its own write; without it the lines would gather in
    // the stream's buffer and the file would look quiet.
    log << "line\n" << std::flush;
    // The wait is also the pause between two appends, and it ends early once a message arrives.
    seen = inbox_.waitFor(1, 30ms);
  }
  ASSERT_TRUE(seen);
  // Looks for one event and not for an exact list, since app.log is reported too.
  EXPECT_TRUE(contains(inbox_.events(), "created other.txt"));
}

TEST_F(WatchTest, CancelStopsTheWatch) {
  for (const bool polling : {false, true}) {
    WatchOptions options;
    options.pollInterval = 50ms;
    // With a limit of 0 even the root alone is one folder too many, which forces polling.
    if (polling) options.nativeFolderLimit = 0;
    auto w = startWatch("", options);
    w->cancel();
    // Waits for the watch to end after the cancel, so nothing can still be writing when the
    // messages are counted below.
    w->join();
    EXPECT_TRUE(w->finished());
    const std::size_t before = inbox_.messages().size();
    // The name ends in 0 or 1, so the second pass creates a new file too and does not just rewrite
    // the first one.
    writeFile(root() / ("after-cancel-" + std::to_string(polling)));
    EXPECT_FALSE(inbox_.waitFor(before + 1, 300ms));
  }
}

// ---- registry and subscriptions ------------------------------------------------------

class CountingTask : public BackgroundTask {
 public:
  // Takes the place of a watch without a thread. The counter lives outside the task, so it can
  // still be read after the registry has destroyed the task.
  explicit CountingTask(std::atomic<int>& cancels) : cancels_(cancels) {}
  void start() override { started = true; }
  // Each call is counted, so a task cancelled twice would push the totals in the test too high.
  void cancel() override {
    ++cancels_;
    cancelled = true;
  }
  bool finished() const override { return cancelled; }
  void join() override {}
  bool started = false;
  std::atomic<bool> cancelled = false;

 private:
  std::atomic<int>& cancels_;
};

TEST(WatchRegistry, ReplaceCancelAndEnd) {
  std::atomic<int> cancels = 0;
  server::WatchRegistry registry;
  auto make = [&] { return std::make_unique<CountingTask>(cancels); };

  registry.replaceWatch(server::watchKey("ws_1", "src"), make());
  registry.replaceWatch(server::watchKey("ws_1", "./src"), make());
  EXPECT_EQ(cancels, 0);  // src and ./src are different keys
  registry.replaceWatch(server::watchKey("ws_1", "src"), make());
  EXPECT_EQ(cancels, 1);  // the same key replaces
  registry.cancelWatch(server::watchKey("ws_1", "never"));
  EXPECT_EQ(cancels, 1);
  registry.cancelWatch(server::watchKey("ws_1", "src"));
  EXPECT_EQ(cancels, 2);
  // Only the "./src" task is left, so the count goes from 2 to 3. The tasks replaced or cancelled
  // before are not cancelled again.
  registry.end();
  EXPECT_EQ(cancels, 3);

  auto late = make();
  CountingTask* latePtr = late.get();
  registry.replaceWatch(server::watchKey("ws_1", "src"), std::move(late));
  (void)latePtr;  // dropped unstarted: a session that has ended starts no watch
  EXPECT_EQ(cancels, 3);
}

TEST(WatchKey, SeparatesWorkspaceAndPathWithNul) {
  // The length is 4 + 1 + 3 = 8 and has to be given, or the string would stop at the NUL. A path
  // cannot contain NUL, so the separator cannot be confused with part of the path.
  EXPECT_EQ(server::watchKey("ws_1", "src"), std::string("ws_1\0src", 8));
}

class RecordingSession : public server::ProtocolSession {
 public:
  explicit RecordingSession(Inbox& inbox) : inbox_(inbox) {}
  // Ends the watches while this class's part of the object still exists. They write through
  // writeJSON and inbox_, both of which are gone once the base destructor runs.
  ~RecordingSession() override { endWatches(); }
  void writeJSON(std::string_view message) override { inbox_.push(std::string(message)); }

 private:
  Inbox& inbox_;
};

// The path is put into the JSON unescaped, so it must hold no quotes or backslashes.
protocol::Envelope watchRequest(const std::string& op, const std::string& path) {
  return protocol::parseEnvelope(R"({"type":"request","requestId":"r","operation":")" + op +
                                 R"(","payload":{"workspaceId":"ws_1","path":")" + path + R"("}})");
}

TEST_F(WatchTest, SubscriptionsFollowAnswers) {
  RecordingSession session(inbox_);
  server::Dispatcher dispatcher;
  server::registerWorkspaceOperations(dispatcher, manager_);
  // As a transport does: the answer is written, then what waits for it runs.
  auto send = [&](const std::string& op, const std::string& path) {
    auto answer = dispatcher.request(session, watchRequest(op, path));
    answer.finish(session);
    // ok is optional; an answer without it counts as refused.
    return answer.response.ok.value_or(false);
  };
  EXPECT_FALSE(send("watchSubscribe", "missing"));  // a refused subscribe starts nothing
  EXPECT_TRUE(send("watchSubscribe", ""));
  EXPECT_TRUE(send("watchSubscribe", ""));    // the same key: still one watch
  EXPECT_TRUE(send("watchSubscribe", "./"));  // another key: a second watch
  std::this_thread::sleep_for(300ms);         // let the watches take their snapshots

  writeFile(root() / "one.txt");
  // Each of the two watches reports one.txt once, which makes exactly two messages. A third would
  // mean that the repeated subscribe had left the earlier watch running.
  ASSERT_TRUE(inbox_.waitFor(2));
  EXPECT_FALSE(inbox_.waitFor(3, 400ms));

  // Each subscription is ended under the same spelling it was made with, since the path text is
  // part of its key.
  EXPECT_TRUE(send("watchUnsubscribe", ""));
  EXPECT_TRUE(send("watchUnsubscribe", "./"));
  std::this_thread::sleep_for(100ms);
  writeFile(root() / "two.txt");
  // The count still stands at two, so a third message could only come from a watch that outlived
  // its unsubscribe.
  EXPECT_FALSE(inbox_.waitFor(3, 400ms));
}

}  // namespace
}  // namespace wendloft::workspace
