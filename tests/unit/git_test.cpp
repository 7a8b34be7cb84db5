// Git operations against real repositories in temporary folders: a work tree cloned from a bare
// "origin" so upstream tracking, ahead/behind, pull, push, stash and reset run for real; plus
// the porcelain readers and the request layer's errors.
#include <gtest/gtest.h>
#include <stdlib.h>
#include <unistd.h>

#include <boost/json/serialize.hpp>
#include <filesystem>
#include <fstream>

#include "platform/process.h"
#include "protocol/errors.h"
#include "protocol/record.h"
#include "workspace/git/request.h"
#include "workspace/git/runner.h"
#include "workspace/git/status.h"
#include "workspace/git/worktree.h"

namespace wendloft::workspace {
namespace {

using namespace std::chrono_literals;
namespace json = boost::json;

// Runs the Git layer on throwaway repositories and checks its answers against what plain git
// reports. An environment set up once gives each git process a private home and configuration, and
// then each fixture test gets its own bare origin, a clone-like work tree with one pushed commit,
// and a Manager. Tests change files directly or through the git helper, send a method through call
// or errorOf, and read the result back as JSON. The tests without a fixture cover the readers of
// Git's output and need no repository.
std::string makeTempDir() {
  char templ[] = "/tmp/wl-git-XXXXXX";
  return ::mkdtemp(templ);
}

// Creates missing parent folders first, so a test can name a nested path directly. Existing
// content is replaced, and binary mode keeps CR and NUL bytes as given.
void writeFile(const std::string& path, std::string_view bytes) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  // The stream is a temporary, so the file is flushed and closed at the end of this statement,
  // before any git command reads it.
  std::ofstream(path, std::ios::binary)
      .write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// A file that cannot be opened reads as an empty string, so comparing with non-empty text also
// shows that the file exists.
std::string readFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// Runs git as the tests' own tool (not through the code under test).
std::string git(const std::string& dir, std::vector<std::string> args) {
  platform::ProcessOptions o;
  o.argv = {"git", "-C", dir};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  const auto r = platform::runProcess(o, {}, 30s);
  // Not fatal: the test goes on and the output is still returned, with git's error text in the
  // failure message.
  EXPECT_EQ(r.exitStatus, 0) << r.err;
  return r.out;
}

// Commits need a name and address; the user's own configuration must not leak in.
class GitEnvironment : public ::testing::Environment {
 public:
  // The old values are saved before anything is set, since TearDown can only put back what was
  // read here.
  void SetUp() override {
    home_ = makeTempDir();
    for (const char* name : {"HOME", "GIT_CONFIG_GLOBAL", "GIT_CONFIG_NOSYSTEM"}) {
      const char* v = ::getenv(name);
      // Keeps "not set" apart from "set to empty", because the two need different calls when they
      // are restored.
      saved_.emplace_back(name, v ? std::optional<std::string>(v) : std::nullopt);
    }
    // The default branch is fixed here because the tests expect "main" by name, whatever the
    // installed git would choose.
    writeFile(
        home_ + "/.gitconfig",
        "[user]\n\tname = Test\n\temail = test@example.com\n[init]\n\tdefaultBranch = main\n");
    ::setenv("HOME", home_.c_str(), 1);
    ::setenv("GIT_CONFIG_GLOBAL", (home_ + "/.gitconfig").c_str(), 1);
    ::setenv("GIT_CONFIG_NOSYSTEM", "1", 1);
  }
  void TearDown() override {
    for (const auto& [name, value] : saved_) {
      if (value) {
        ::setenv(name.c_str(), value->c_str(), 1);
      } else {
        ::unsetenv(name.c_str());
      }
    }
    std::filesystem::remove_all(home_);
  }

 private:
  std::string home_;
  std::vector<std::pair<std::string, std::optional<std::string>>> saved_;
};
// Registered while globals are initialised, so it is in place before the tests are run. GoogleTest
// takes ownership of the object, which is why nothing here deletes it.
const auto* const kGitEnvironment = ::testing::AddGlobalTestEnvironment(new GitEnvironment);

class GitFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    base_ = makeTempDir();
    origin_ = base_ + "/origin.git";
    work_ = base_ + "/work";
    // The origin is bare because the tests push to its main branch, and git by default refuses a
    // push to the branch checked out in a non-bare repository.
    git(base_, {"init", "-q", "--bare", origin_});
    git(base_, {"init", "-q", work_});
    writeFile(work_ + "/a.txt", "one\ntwo\n");
    writeFile(work_ + "/b.txt", "bee\n");
    git(work_, {"add", "-A"});
    git(work_, {"commit", "-q", "-m", "initial"});
    git(work_, {"remote", "add", "origin", origin_});
    // The -u makes origin/main the upstream of main; without it the tracking, ahead and behind
    // checks would have nothing to compare with.
    git(work_, {"push", "-q", "-u", "origin", "main"});
    // The order matters: work_ comes first and is what the tests address as "ws_1". The manager
    // also gets base_, so that folder is known to it but lies outside "ws_1".
    manager_ = std::make_unique<Manager>(std::vector<std::string>{work_, base_});
  }
  void TearDown() override { std::filesystem::remove_all(base_); }

  // Goes through the same request layer as a real request, so trimming, parameter checks and
  // workspace lookup are tested too. Params left out are sent as JSON null.
  json::object call(const std::string& method, json::value params = nullptr,
                    const std::string& workspace = "ws_1") {
    protocol::GitRequest r;
    r.workspaceId = workspace;
    r.method = method;
    r.params = protocol::RawJson::fromValue(std::move(params));
    return gitRequest(*manager_, r).result.as_object();
  }

  // The code of the CodedError a call throws ("" when it succeeds).
  std::string errorOf(const std::string& method, json::value params = nullptr,
                      const std::string& workspace = "ws_1") {
    // Only CodedError is caught. Any other exception leaves this helper and fails the test, so an
    // uncoded error cannot pass for a success.
    try {
      call(method, std::move(params), workspace);
    } catch (const protocol::CodedError& e) {
      return e.code();
    }
    return "";
  }

  std::string base_, origin_, work_;
  std::unique_ptr<Manager> manager_;
};

// Returns a pointer into the given status, or null when no entry has the path. It is valid only
// while that status object is alive and unchanged, so look the file up again after assigning a new
// one.
const json::object* fileNamed(const json::object& status, std::string_view path) {
  for (const auto& f : status.at("files").as_array()) {
    if (f.as_object().at("path").as_string() == path) return &f.as_object();
  }
  return nullptr;
}

TEST(GitPorcelain, FileObjects) {
  struct Case {
    const char* line;
    const char* status;
    const char* index;
    const char* worktree;
    const char* kind;
    const char* path;
    const char* originalPath;  // nullptr: no key
  };
  // The first two characters are the index and work tree columns, and a space becomes an empty
  // string: " M" gives index "" and work tree "M". A file changed in both counts as staged, while
  // UU, AA and DD are conflicts. For a rename the part after the arrow is the path. Quoted names
  // are decoded, so \303\251 becomes the two bytes of é.
  const std::vector<Case> cases{
      {" M a.txt", "M", "", "M", "unstaged", "a.txt", nullptr},
      {"M  a.txt", "M", "M", "", "staged", "a.txt", nullptr},
      {"MM a.txt", "MM", "M", "M", "staged", "a.txt", nullptr},
      {"?? new.txt", "??", "?", "?", "untracked", "new.txt", nullptr},
      {"UU c.txt", "UU", "U", "U", "conflicted", "c.txt", nullptr},
      {"AA c.txt", "AA", "A", "A", "conflicted", "c.txt", nullptr},
      {"DD c.txt", "DD", "D", "D", "conflicted", "c.txt", nullptr},
      {"R  old.txt -> new.txt", "R", "R", "", "staged", "new.txt", "old.txt"},
      {"?? \"my file.txt\"", "??", "?", "?", "untracked", "my file.txt", nullptr},
      {"R  \"a b\" -> \"\\303\\251.txt\"", "R", "R", "", "staged", "\xc3\xa9.txt", "a b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    const json::object f = gitStatusFileObject(c.line);
    EXPECT_EQ(f.at("status").as_string(), c.status);
    EXPECT_EQ(f.at("indexStatus").as_string(), c.index);
    EXPECT_EQ(f.at("worktreeStatus").as_string(), c.worktree);
    EXPECT_EQ(f.at("kind").as_string(), c.kind);
    EXPECT_EQ(f.at("path").as_string(), c.path);
    // When there was no rename the key has to be missing, not present with an empty value.
    if (c.originalPath) {
      EXPECT_EQ(f.at("originalPath").as_string(), c.originalPath);
    } else {
      EXPECT_FALSE(f.contains("originalPath"));
    }
  }
}

TEST(GitPorcelain, ShortStatusList) {
  const auto s =
      parseShortStatus("## main...origin/main [ahead 1]\n M a.txt\nR  x -> y\n?? \"s p\"\nxy\n");
  EXPECT_EQ(s.branch, "main...origin/main [ahead 1]");  // tracking is not split off here
  ASSERT_TRUE(s.files.has_value());
  // Four lines follow the branch line, but "xy" is too short to hold two status columns, a space
  // and a path, so it is dropped and three entries remain.
  ASSERT_EQ(s.files->size(), 3u);
  EXPECT_EQ((*s.files)[0].status, "M");
  // This short list keeps a rename as one text, unlike gitStatusFileObject, which splits it into
  // path and originalPath.
  EXPECT_EQ((*s.files)[1].path, "x -> y");
  EXPECT_EQ((*s.files)[2].path, "s p");
  EXPECT_TRUE((*s.files)[0].kind.empty());
  // No files: the list is null on the wire, not [].
  EXPECT_EQ(protocol::encode(parseShortStatus("## main\n")), R"({"branch":"main","files":null})");
}

TEST_F(GitFixture, OutsideARepository) {
  // The folder lies beside work_, not inside it, so git's search through the parent folders does
  // not find that repository.
  const std::string plain = base_ + "/plain";
  std::filesystem::create_directories(plain);
  Manager m({plain});
  const auto short_ = gitStatus(m, {"ws_1"});
  EXPECT_EQ(short_.branch, "not a git repo");
  EXPECT_FALSE(short_.files.has_value());
  const auto call = [&](const char* method) {
    protocol::GitRequest r{"ws_1", method, {}};
    return gitRequest(m, r).result.as_object();
  };
  // Status answers normally here and gives an empty array of files, where the short status gives
  // no list at all.
  EXPECT_EQ(json::serialize(call("git/status")),
            R"({"isRepo":false,"branch":"not a git repo","files":[]})");
  // The commit message also has a fallback without a repository, while the methods below need one
  // and must throw.
  EXPECT_EQ(call("git/generateCommitMessage").at("subject").as_string(), "Update project files");
  for (const char* method : {"git/diff", "git/branches", "git/commit"}) {
    SCOPED_TRACE(method);
    try {
      call(method);
      // Reached only when the call did not throw, which would otherwise let the loop pass without
      // checking anything.
      ADD_FAILURE();
    } catch (const protocol::CodedError& e) {
      EXPECT_EQ(e.code(), "not_git_repository");
      EXPECT_EQ(e.message(), "This folder is not a Git repository.");
    }
  }
}

TEST_F(GitFixture, RequestErrors) {
  // The method name is trimmed before it is tested, so blanks count as no method.
  EXPECT_EQ(errorOf("  "), "git_method_required");
  EXPECT_EQ(errorOf("git/status", json::array{1}), "invalid_git_params");
  EXPECT_EQ(errorOf("git/nope", json::array{1}), "invalid_git_params");  // before the lookup
  EXPECT_EQ(errorOf("git/status", "text"), "invalid_git_params");
  EXPECT_EQ(errorOf("git/status", nullptr, "ws_9"), "workspace_not_allowed");
  // Spaces around a valid method are accepted, by the same trimming.
  EXPECT_EQ(errorOf(" git/status "), "");
  EXPECT_EQ(errorOf("git/status", json::object{}), "");
  try {
    call(" git/nope ");
    ADD_FAILURE();
  } catch (const protocol::CodedError& e) {
    EXPECT_EQ(e.code(), "unknown_git_method");
    // The details carry the trimmed name, not the text as it was sent.
    EXPECT_EQ(json::serialize(e.details()), R"({"method":"git/nope"})");
  }
  // Absent params are an empty map too.
  protocol::GitRequest absent{"ws_1", "git/status", {}};
  EXPECT_TRUE(gitRequest(*manager_, absent).result.as_object().at("isRepo").as_bool());
}

TEST_F(GitFixture, StatusWithUpstreamAheadBehindAndTotals) {
  json::object s = call("git/status");
  EXPECT_EQ(s.at("branch").as_string(), "main");
  EXPECT_EQ(s.at("tracking").as_string(), "origin/main");
  EXPECT_FALSE(s.at("dirty").as_bool());
  EXPECT_EQ(s.at("ahead").as_int64(), 0);

  writeFile(work_ + "/a.txt", "one\nTWO\nthree\n");
  writeFile(work_ + "/my file.txt", "spaced\n");
  // The -a adds only files git already tracks, so "my file.txt" stays untracked and main is one
  // commit ahead of its upstream.
  git(work_, {"commit", "-q", "-am", "local"});
  writeFile(work_ + "/a.txt", "one\n");
  s = call("git/status");
  EXPECT_EQ(s.at("ahead").as_int64(), 1);
  EXPECT_EQ(s.at("behind").as_int64(), 0);
  EXPECT_EQ(s.at("tracking").as_string(), "origin/main [ahead 1]");
  EXPECT_TRUE(s.at("dirty").as_bool());
  // The commit holds three lines and the file now only "one", so "TWO" and "three" count as
  // deleted. The untracked file adds nothing to the totals.
  EXPECT_EQ(json::serialize(s.at("diff")), R"({"additions":0,"deletions":2})");
  ASSERT_NE(fileNamed(s, "my file.txt"), nullptr);
  EXPECT_EQ(fileNamed(s, "my file.txt")->at("kind").as_string(), "untracked");
  EXPECT_EQ(fileNamed(s, "a.txt")->at("kind").as_string(), "unstaged");

  const auto shortStatus = gitStatus(*manager_, {"ws_1"});
  // The short form keeps the whole header after "## ", while the full status splits it at the dots
  // into branch and tracking.
  EXPECT_EQ(shortStatus.branch, "main...origin/main [ahead 1]");
  ASSERT_TRUE(shortStatus.files.has_value());
  EXPECT_EQ(shortStatus.files->size(), 2u);

  // Keys of method results come out in byte order.
  const std::string wire = protocol::encode(protocol::GitResponse{s});
  EXPECT_LT(wire.find("\"ahead\""), wire.find("\"behind\""));
  EXPECT_LT(wire.find("\"dirty\""), wire.find("\"isRepo\""));

  // Without an upstream: no tracking, no counts.
  git(work_, {"switch", "-q", "-c", "solo"});
  // The new branch starts from the local main and gets no upstream, so the one unpushed commit no
  // longer counts as ahead.
  s = call("git/status");
  EXPECT_EQ(s.at("tracking").as_string(), "");
  EXPECT_EQ(s.at("ahead").as_int64(), 0);

  // Two files have changed, so the message names a.txt and sums up the other.
  EXPECT_EQ(call("git/generateCommitMessage").at("fullMessage").as_string(),
            "Update a.txt and related files");
}

TEST_F(GitFixture, StageDiffUnstageAndCommit) {
  // On a clean tree there is nothing to commit at all. The check after the two writes gets a
  // different code, because changes exist but none is in the index.
  EXPECT_EQ(errorOf("git/commit"), "nothing_to_commit");
  writeFile(work_ + "/a.txt", "one\nchanged\n");
  writeFile(work_ + "/n.txt", "new\n");
  EXPECT_EQ(errorOf("git/commit", json::object{{"message", "x"}}), "nothing_staged");

  json::object d = call("git/diff");
  EXPECT_NE(d.at("patch").as_string().find("+changed"), json::string::npos);
  // Plain diffs leave out files git does not track, so the new one is listed by name beside the
  // patch.
  EXPECT_EQ(json::serialize(d.at("untracked")), R"(["n.txt"])");

  // The path is normalised before use, and the result shows "a.txt", not the "./a.txt" that was
  // sent.
  EXPECT_EQ(json::serialize(call("git/stage", json::object{{"path", "./a.txt"}})),
            R"({"path":"a.txt","output":""})");
  d = call("git/diffFile", json::object{{"path", "a.txt"}, {"staged", true}});
  EXPECT_NE(d.at("patch").as_string().find("+changed"), json::string::npos);
  EXPECT_FALSE(d.at("isBinary").as_bool());
  EXPECT_FALSE(d.contains("renamedFrom"));
  // Without the staged flag the work tree is compared with the index. The whole change has just
  // been staged, so the two are equal and the patch is empty.
  EXPECT_EQ(call("git/diffFile", json::object{{"path", "a.txt"}}).at("patch").as_string(), "");

  call("git/unstage", json::object{{"path", "a.txt"}});
  EXPECT_EQ(git(work_, {"diff", "--cached", "--name-only"}), "");

  // Paths are names inside the workspace, never pathspec magic or escapes.
  EXPECT_EQ(errorOf("git/stage", json::object{{"path", "*.txt"}}), "git_error");
  EXPECT_EQ(errorOf("git/stage", json::object{{"path", ":(top)a.txt"}}), "git_error");
  // As a pattern "*.txt" would have matched a.txt and n.txt, so an empty index shows that the
  // names were taken literally.
  EXPECT_EQ(git(work_, {"diff", "--cached", "--name-only"}), "");
  EXPECT_EQ(errorOf("git/stage", json::object{{"path", "../x"}}), "path_traversal_rejected");
  EXPECT_EQ(errorOf("git/unstage", json::object{{"path", "/etc/passwd"}}),
            "path_traversal_rejected");
  // The leading "a" does not hide the escape: after folding, "a/../../x" is "../x", which lies
  // above the root.
  EXPECT_EQ(errorOf("git/diffFile", json::object{{"path", "a/../../x"}}),
            "path_traversal_rejected");
  // A path of the wrong type is treated like a missing one, so both give the same code.
  EXPECT_EQ(errorOf("git/stage", json::object{{"path", 5}}), "git_path_required");
  EXPECT_EQ(errorOf("git/diffFile"), "git_path_required");

  // stageAll with an empty message: everything committed under the default message.
  const json::object c = call("git/commit", json::object{{"message", "  "}, {"stageAll", true}});
  EXPECT_FALSE(c.at("hash").as_string().empty());
  EXPECT_NE(c.at("summary").as_string().find("Changes from Wendloft"), json::string::npos);
  EXPECT_EQ(git(work_, {"log", "-1", "--format=%s"}), "Changes from Wendloft\n");
  // An empty status covers n.txt as well, which shows that stageAll also takes in untracked files.
  EXPECT_EQ(git(work_, {"status", "--porcelain"}), "");
}

TEST_F(GitFixture, UntrackedPatches) {
  // There is no newline at the end on purpose: both lines must still appear in the patch, each
  // ending in one.
  writeFile(work_ + "/two.txt", "first\nsecond");
  EXPECT_EQ(call("git/diffFile", json::object{{"path", "two.txt"}, {"untracked", true}})
                .at("patch")
                .as_string(),
            "diff --git a/two.txt b/two.txt\nnew file mode 100644\n--- /dev/null\n+++ b/two.txt\n"
            "+first\n+second\n");
  // The length is given explicitly because the text holds a NUL, where a plain C string would end
  // after "ab". That byte is what makes the file binary, so the patch stays empty.
  writeFile(work_ + "/bin.dat", std::string("ab\0cd", 5));
  const json::object bin =
      call("git/diffFile", json::object{{"path", "bin.dat"}, {"untracked", true}});
  EXPECT_EQ(bin.at("patch").as_string(), "");
  EXPECT_TRUE(bin.at("isBinary").as_bool());
  EXPECT_TRUE(bin.at("untracked").as_bool());

  // A link inside the work tree must not show a file outside the workspace.
  writeFile(base_ + "/secret.txt", "secret\n");
  // The link's own name is inside the work tree and only its target is outside, so checking the
  // path text alone would not catch it.
  ASSERT_EQ(::symlink((base_ + "/secret.txt").c_str(), (work_ + "/leak.txt").c_str()), 0);
  EXPECT_EQ(errorOf("git/diffFile", json::object{{"path", "leak.txt"}, {"untracked", true}}),
            "path_traversal_rejected");
  EXPECT_EQ(errorOf("git/diffFile", json::object{{"path", "missing.txt"}, {"untracked", true}}),
            "not_found");
}

// What Git printed about the work tree is checked against the files reached inside the root:
// a patch line the file does not hold, or a path through a link (a folder swapped for one while
// Git ran), is caught; Git's own conversions and line-end differences are not.
TEST_F(GitFixture, PatchesAndNamesAreCheckedAgainstTheWorkTree) {
  // The committed file has plain newlines and this one has CRLF, so the patches below, written
  // without CR, have to match in spite of the difference.
  writeFile(work_ + "/a.txt", "one\r\nTWO\r\n");
  writeFile(work_ + "/dir/c.txt", "x\ny\n");
  writeFile(base_ + "/elsewhere/c.txt", "x\ny\n");
  ASSERT_EQ(::symlink((base_ + "/elsewhere").c_str(), (work_ + "/away").c_str()), 0);
  // With the ident attribute git expands $Id$ in its output, so a patch line for conv.txt can
  // rightly differ from the bytes on disk.
  writeFile(work_ + "/.gitattributes", "conv.txt ident\n");
  writeFile(work_ + "/conv.txt", "$Id$\n");
  // Stops before the "+++" line, so each case that uses it adds the rest of its own patch.
  const std::string head = "diff --git a/a.txt b/a.txt\nindex 1..2 100644\n--- a/a.txt\n";
  const struct {
    const char* name;
    std::string patch;
    bool matches;
  } patches[] = {
      {"work tree lines, ends differing by CR",
       head + "+++ b/a.txt\n@@ -1,2 +1,2 @@\n one\n-two\n+TWO\n", true},
      {"a line the file does not hold",
       head + "+++ b/a.txt\n@@ -1,2 +1,2 @@\n one\n-two\n+SECRET\n", false},
      {"more lines than the file has",
       head + "+++ b/a.txt\n@@ -1,2 +1,3 @@\n one\n-two\n+TWO\n+more\n", false},
      {"a hunk further down",
       "diff --git a/dir/c.txt b/dir/c.txt\n--- a/dir/c.txt\n+++ b/dir/c.txt\n@@ -2 +2 "
       "@@\n-z\n+y\n",
       true},
      {"a path through a link",
       "diff --git a/away/c.txt b/away/c.txt\n--- a/away/c.txt\n+++ b/away/c.txt\n@@ -2 +2 "
       "@@\n-z\n+y\n",
       false},
      {"a file gone since",
       "diff --git a/gone.txt b/gone.txt\n--- a/gone.txt\n+++ b/gone.txt\n@@ -1 +1 @@\n-a\n+b\n",
       true},
      {"a deleted file",
       "diff --git a/b.txt b/b.txt\ndeleted file mode 100644\n--- a/b.txt\n+++ /dev/null\n@@ -1 "
       "+0,0 @@\n-bee\n",
       true},
      {"a link's target text",
       "diff --git a/l b/l\nnew file mode 120000\n--- /dev/null\n+++ b/l\n@@ -0,0 +1 "
       "@@\n+anywhere\n\\ No newline at end of file\n",
       true},
      {"a file Git converts",
       "diff --git a/conv.txt b/conv.txt\n--- a/conv.txt\n+++ b/conv.txt\n@@ -1 +1 @@\n-old\n+$Id: "
       "0123 $\n",
       true},
  };
  const GitContext ctx{*manager_, "ws_1", work_, {}};
  // Owns the descriptor of the root folder. Keep it until both loops are done, since they work
  // with the number taken from it.
  const platform::UniqueFd rootFd = openWorkTree(ctx);
  for (const auto& c : patches) {
    EXPECT_EQ(patchMatchesWorkTree(ctx, rootFd.get(), c.patch), c.matches) << c.name;
  }
  // Only the parents of a name must not be links: "away" is present as a link, but "away/c.txt" is
  // not, although the file exists at the link's target.
  const struct {
    const char* path;
    bool present;
  } names[] = {
      {"a.txt", true},       {"dir/", true},
      {"dir/c.txt", true},   {"away", true},  // the link itself
      {"away/c.txt", false}, {"missing.txt", false},
  };
  for (const auto& n : names) EXPECT_EQ(inWorkTree(rootFd.get(), n.path), n.present) << n.path;
}

TEST_F(GitFixture, RenamesAreDiffedAgainstTheirOldPath) {
  // The move is made in the index as well, so status can report it as a staged rename and not as a
  // deletion and a new file.
  git(work_, {"mv", "a.txt", "renamed.txt"});
  const json::object s = call("git/status");
  const json::object* f = fileNamed(s, "renamed.txt");
  ASSERT_NE(f, nullptr);
  EXPECT_EQ(f->at("originalPath").as_string(), "a.txt");
  EXPECT_EQ(f->at("kind").as_string(), "staged");
  // The old path is passed too: a diff limited to the new name alone would show a wholly new file,
  // with no "rename from" line.
  const json::object d =
      call("git/diffFile",
           json::object{{"path", "renamed.txt"}, {"staged", true}, {"originalPath", "a.txt"}});
  EXPECT_EQ(d.at("renamedFrom").as_string(), "a.txt");
  EXPECT_NE(d.at("patch").as_string().find("rename from a.txt"), json::string::npos);
  // The original path goes through the same check as the path itself.
  EXPECT_EQ(
      errorOf("git/diffFile", json::object{{"path", "renamed.txt"}, {"originalPath", "../a.txt"}}),
      "path_traversal_rejected");
}

TEST_F(GitFixture, Branches) {
  // A blank name counts as missing, the same as no parameter at all.
  EXPECT_EQ(errorOf("git/createBranch", json::object{{"name", " "}}), "branch_required");
  EXPECT_EQ(errorOf("git/checkout"), "branch_required");
  EXPECT_EQ(call("git/createBranch", json::object{{"name", "feature"}}).at("branch").as_string(),
            "feature");
  // Creating a branch also switches to it, so feature is current. It has no upstream because it
  // started from the local main.
  EXPECT_EQ(json::serialize(call("git/branches")),
            R"({"branches":[{"name":"feature","current":true,"upstream":""},)"
            R"({"name":"main","current":false,"upstream":"origin/main"}]})");
  EXPECT_EQ(call("git/checkout", json::object{{"branch", "main"}}).at("branch").as_string(),
            "main");
  EXPECT_EQ(git(work_, {"branch", "--show-current"}), "main\n");

  // Names that look like options or paths stay branch names: nothing is forced or restored.
  writeFile(work_ + "/a.txt", "local edit\n");
  // Each name would do something else if git read it freely: "-f" would throw away the edit,
  // "a.txt" would restore the file, and "--orphan=x" would start a new history. The edit made
  // above is there to show such damage.
  for (const char* name : {"-f", "--force", "a.txt", "--orphan=x"}) {
    SCOPED_TRACE(name);
    EXPECT_EQ(errorOf("git/checkout", json::object{{"branch", name}}), "git_error");
    EXPECT_EQ(readFile(work_ + "/a.txt"), "local edit\n");
  }
  EXPECT_EQ(errorOf("git/createBranch", json::object{{"name", "-D"}}), "git_error");
  // Neither the refused checkouts nor the refused "-D" has moved the workspace off main.
  EXPECT_EQ(git(work_, {"branch", "--show-current"}), "main\n");
}

TEST_F(GitFixture, RemoteOperations) {
  EXPECT_EQ(call("git/remoteUrl").at("url").as_string(), origin_);

  // A second clone pushes; the workspace is then behind and pulls.
  const std::string other = base_ + "/other";
  git(base_, {"clone", "-q", origin_, other});
  writeFile(other + "/c.txt", "from other\n");
  git(other, {"add", "-A"});
  git(other, {"commit", "-q", "-m", "other"});
  git(other, {"push", "-q"});
  // Brings origin/main in work_ up to date. The behind count is taken against that local copy, so
  // the other clone's push would not show without it.
  git(work_, {"fetch", "-q"});
  EXPECT_EQ(call("git/status").at("behind").as_int64(), 1);
  call("git/pull");
  EXPECT_EQ(readFile(work_ + "/c.txt"), "from other\n");

  writeFile(work_ + "/d.txt", "mine\n");
  // Needs stageAll, because d.txt is new and nothing has been staged.
  call("git/commit", json::object{{"message", "mine"}, {"stageAll", true}});
  call("git/push");
  EXPECT_EQ(git(origin_, {"log", "-1", "--format=%s", "main"}), "mine\n");

  // Stash and pop keep untracked files too.
  writeFile(work_ + "/b.txt", "stashed\n");
  writeFile(work_ + "/u.txt", "untracked\n");
  call("git/stash");
  // The tree has to be wholly clean, u.txt included, to show that the stash took the untracked
  // file as well.
  EXPECT_EQ(git(work_, {"status", "--porcelain"}), "");
  call("git/stashPop");
  EXPECT_EQ(readFile(work_ + "/b.txt"), "stashed\n");
  EXPECT_EQ(readFile(work_ + "/u.txt"), "untracked\n");
  EXPECT_EQ(errorOf("git/stashPop"), "git_error");  // nothing left to pop

  // Reset to the upstream: refused without confirmation, then drops local work.
  git(work_, {"commit", "-q", "-am", "local only"});
  // The string "true" is not enough; only the JSON value true confirms. The log check that follows
  // shows that the refused call left the commit in place.
  EXPECT_EQ(errorOf("git/resetToRemote", json::object{{"confirm", "true"}}),
            "confirmation_required");
  EXPECT_EQ(git(work_, {"log", "-1", "--format=%s"}), "local only\n");
  call("git/resetToRemote", json::object{{"confirm", true}});
  EXPECT_EQ(git(work_, {"rev-parse", "HEAD"}), git(work_, {"rev-parse", "origin/main"}));
  // The local commit held the "stashed" text, so finding the pushed content again shows that the
  // work tree was reset along with the branch.
  EXPECT_EQ(readFile(work_ + "/b.txt"), "bee\n");
}

TEST_F(GitFixture, HungGitIsKilledAtTheTimeLimit) {
  const std::string fake = base_ + "/fake-git";
  // The exec replaces the shell with sleep, so the process that gets killed is the one that hangs
  // and no child is left holding the output open.
  writeFile(fake, "#!/bin/sh\nexec sleep 30\n");
  ASSERT_EQ(::chmod(fake.c_str(), 0755), 0);
  GitOptions options;
  options.program = fake;
  // Far below the 30 seconds of sleep, so the call can only end early by way of the limit.
  options.timeout = 300ms;
  protocol::GitRequest r{"ws_1", "git/pull", {}};
  try {
    gitRequest(*manager_, r, options);
    ADD_FAILURE();
  } catch (const protocol::CodedError& e) {
    EXPECT_EQ(e.code(), "git_error");
    EXPECT_NE(e.message().find("did not finish"), std::string::npos) << e.message();
  }
  // The short status has no error of its own: it reports no repository.
  EXPECT_EQ(gitStatus(*manager_, {"ws_1"}, options).branch, "not a git repo");

  // A program that cannot be started has to give the same coded error as one that fails, with some
  // text to show.
  options.program = base_ + "/no-such-git";
  try {
    gitRequest(*manager_, r, options);
    ADD_FAILURE();
  } catch (const protocol::CodedError& e) {
    EXPECT_EQ(e.code(), "git_error");
    EXPECT_FALSE(e.message().empty());
  }
}

TEST(GitOutputReaders, UnquoteAndNumbers) {
  EXPECT_EQ(unquoteGitPath("plain.txt"), "plain.txt");
  EXPECT_EQ(unquoteGitPath("\"a\\\"b\\\\c\\td\""), "a\"b\\c\td");
  EXPECT_EQ(unquoteGitPath("\"\\303\\251\""), "\xc3\xa9");
  // The input is "trailing\" with its quotes. The last quote is taken as the closing one, which
  // leaves a backslash with nothing after it to escape, and that backslash is kept.
  EXPECT_EQ(unquoteGitPath("\"trailing\\\""), "trailing\\");
  EXPECT_EQ(leadingNumber("12abc"), 12);
  // A sign without digits reads as 0 and is not an error.
  EXPECT_EQ(leadingNumber("-"), 0);
  // Twenty-three nines give the same value as sixteen, so a long run of digits stops at a cap and
  // does not overflow.
  EXPECT_EQ(leadingNumber("99999999999999999999999"), leadingNumber("9999999999999999"));
}

}  // namespace
}  // namespace wendloft::workspace
