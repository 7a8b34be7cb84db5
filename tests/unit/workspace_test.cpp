// Workspace roots, path containment and the file operations, on real folders.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <functional>
#include <thread>

#include "platform/beneath.h"
#include "platform/files.h"
#include "protocol/errors.h"
#include "test_support.h"
#include "workspace/file_rules.h"
#include "protocol/record.h"
#include "workspace/files.h"
#include "workspace/git/methods.h"
#include "workspace/manager.h"
#include "workspace/search/search.h"
#include "workspace/watch/tree.h"
#include "workspace/project_locations.h"

namespace wendloft::workspace {
namespace {

using testing::readFile;
using testing::ScopedEnv;
using testing::TempDir;
using testing::writeFile;
namespace fs = std::filesystem;

// The code of the CodedError that `f` throws, or "" when it throws nothing.
template <class F>
std::string errorCode(F&& f) {
  // Only CodedError is turned into its code. Another exception passes through and fails the test,
  // so it cannot be mistaken for an expected refusal.
  try {
    f();
  } catch (const protocol::CodedError& e) {
    return e.code();
  }
  return "";
}

// Each test gets a root with one source file, and outside.txt beside that root, in reach of
// "../outside.txt" and of links. The root is the manager's only one and is addressed as ws_1. The
// manager sits behind a pointer so that a test can replace it after changing the folder.
class WorkspaceTest : public ::testing::Test {
 protected:
  WorkspaceTest() {
    root = dir / "root";
    fs::create_directories(root);
    writeFile(root + "/src/main.c", "int main(){}\n");
    writeFile(dir / "outside.txt", "secret\n");
    manager = std::make_unique<Manager>(std::vector<std::string>{root});
  }
  TempDir dir;
  std::string root;
  std::unique_ptr<Manager> manager;
};

TEST_F(WorkspaceTest, ResolveConfinesPathsToTheRoot) {
  fs::create_symlink(dir / "outside.txt", root + "/leak");
  fs::create_symlink("src/main.c", root + "/inner-link");
  struct Case {
    const char* rel;
    const char* code;
    std::string path;
  };
  // An accepted path comes back cleaned, so "src/../src/main.c" loses its detour, while inner-link
  // keeps its own name and is not replaced by its target. The last file of a path may be missing
  // as long as its folder exists: src/new-file.c passes and missing/new-file.c does not.
  const Case cases[] = {
      {"", "", root},
      {".", "", root},
      {"src/../src/main.c", "", root + "/src/main.c"},
      {"/etc/hosts", "not_found", ""},  // joined below the root, whose etc/ does not exist
      {"../outside.txt", "path_traversal_rejected", ""},
      {"..cache", "path_traversal_rejected", ""},  // a first-level name starting with ".."
      {"leak", "path_traversal_rejected", ""},
      {"inner-link", "", root + "/inner-link"},
      {"src/new-file.c", "", root + "/src/new-file.c"},
      {"missing/new-file.c", "not_found", ""},
  };
  for (const auto& c : cases) {
    std::string got;
    const std::string code = errorCode([&] { got = manager->resolve("ws_1", c.rel).path; });
    EXPECT_EQ(code, c.code) << c.rel;
    // A refused path leaves got empty, so the result is compared only for accepted ones.
    if (code.empty()) {
      EXPECT_EQ(got, c.path) << c.rel;
    }
  }
  EXPECT_EQ(errorCode([&] { manager->resolve("ws_2", ""); }), "workspace_not_allowed");
  // Workspace ids are matched exactly, upper and lower case included.
  EXPECT_EQ(errorCode([&] { manager->resolve("WS_1", ""); }), "workspace_not_allowed");
}

TEST_F(WorkspaceTest, StartupRootsAndHostId) {
  EXPECT_THROW(Manager({dir / "outside.txt"}), std::runtime_error);
  // std::system_error derives from std::runtime_error, so this check is the narrower of the two: a
  // missing root has to surface as a system error.
  EXPECT_THROW(Manager({dir / "missing"}), std::system_error);
  EXPECT_EQ(hostIdFor(""), hostIdFor("darwin"));
  EXPECT_EQ(hostIdFor("x").size(), 17u);
  const std::string before = manager->hostId();
  // A name of nothing but white space is ignored and the current id stays.
  manager->setHostId("  \t");
  EXPECT_EQ(manager->hostId(), before);
  manager->setHostId("host_custom");
  EXPECT_EQ(manager->hostId(), "host_custom");
}

TEST_F(WorkspaceTest, OpenFileReportsTextAndLimits) {
  writeFile(root + "/bom.txt", "\xEF\xBB\xBFhi");
  writeFile(root + "/latin1.txt", "caf\xE9");
  // The NUL sits at offset 8999 and the file still opens as text, while a NUL at offset 2 in
  // early-nul.bin makes that file binary. Only the opening stretch of a file decides.
  std::string lateNul(9000, 'a');
  lateNul[8999] = '\0';
  writeFile(root + "/late-nul.txt", lateNul);
  // The explicit length keeps the bytes after the NUL, which a plain literal would lose.
  writeFile(root + "/early-nul.bin", std::string("ab\0cd", 5));
  // The three sizes mark the limits: 1,000,000 bytes can still be edited, one byte more opens
  // read-only, and 5,000,001 bytes are refused.
  writeFile(root + "/exact.txt", std::string(1'000'000, 'x'));
  writeFile(root + "/big.txt", std::string(1'000'001, 'x'));
  writeFile(root + "/huge.txt", std::string(5'000'001, 'x'));
  std::string lines20k, lines20k1;
  // The text after the last line feed counts as a line, even when empty. So 19,999 feeds make
  // 20,000 lines, the most that can be edited, and one more feed makes 20,001.
  for (int i = 0; i < 19'999; ++i) lines20k += "\n";
  lines20k1 = lines20k + "\n";
  writeFile(root + "/20k.txt", lines20k);
  writeFile(root + "/20k1.txt", lines20k1);

  struct Case {
    const char* file;
    const char* code;
    const char* encoding;
    bool readOnly;
    const char* reason;
  };
  const Case cases[] = {
      {"bom.txt", "", "utf-8-bom", false, ""},
      {"latin1.txt", "", "unknown", true, "Unsupported or lossy text encoding."},
      {"late-nul.txt", "", "utf-8", false, ""},
      {"early-nul.bin", "binary_file", "", false, ""},
      {"exact.txt", "", "utf-8", false, ""},
      {"big.txt", "", "utf-8", true, "Read-only: file is larger than 1 MB."},
      {"huge.txt", "large_file", "", false, ""},
      {"20k.txt", "", "utf-8", false, ""},
      {"20k1.txt", "", "utf-8", true, "Read-only: file is longer than 20k lines."},
      {"src", "not_file", "", false, ""},
      {"nope.txt", "not_found", "", false, ""},
  };
  for (const auto& c : cases) {
    protocol::OpenFileResponse r;
    EXPECT_EQ(errorCode([&] { r = openFile(*manager, {"ws_1", c.file}); }), c.code) << c.file;
    // For a refused file r was never filled, so there is nothing more to compare.
    if (*c.code != '\0') continue;
    EXPECT_EQ(r.encoding, c.encoding) << c.file;
    EXPECT_EQ(r.entry.readOnly, c.readOnly) << c.file;
    EXPECT_EQ(r.entry.reason, c.reason) << c.file;
    // The response and its entry carry the same version, and it is a hash of the content, unlike
    // the "stat:" versions that listings give.
    EXPECT_EQ(r.version, r.entry.version) << c.file;
    EXPECT_TRUE(r.version.starts_with("sha256:")) << c.file;
  }
  // The byte order mark is taken off the text and lives on only in the encoding field.
  EXPECT_EQ(openFile(*manager, {"ws_1", "bom.txt"}).text, "hi");
  EXPECT_EQ(openFile(*manager, {"ws_1", "exact.txt"}).text, std::string(1'000'000, 'x'));
  EXPECT_EQ(openFile(*manager, {"ws_1", "20k.txt"}).entry.lineCount, 20'000);
}

TEST_F(WorkspaceTest, SaveChecksTheVersionAndWritesAtomically) {
  const auto opened = openFile(*manager, {"ws_1", "src/main.c"});
  // Changes the file behind the client's back, so the version from openFile no longer fits.
  writeFile(root + "/src/main.c", "changed on the host\n");
  protocol::SaveFileRequest save{"ws_1", "src/main.c", "from the iPad\n", opened.version};
  std::string hostVersion;
  // Caught by hand instead of through errorCode, because the details of the error are needed as
  // well.
  try {
    saveFile(*manager, save);
    FAIL() << "stale save accepted";
  } catch (const protocol::CodedError& e) {
    EXPECT_EQ(e.code(), "stale_file");
    hostVersion = e.details().at("hostVersion").as_string().c_str();
  }
  EXPECT_EQ(hostVersion, contentVersion("changed on the host\n"));
  save.baseVersion = "stat:1:2:644";  // a listing version never matches a content version
  EXPECT_EQ(errorCode([&] { saveFile(*manager, save); }), "stale_file");
  // The version reported in the refusal is the one the next save must name. This is how a client
  // goes on after a conflict.
  save.baseVersion = hostVersion;
  const auto saved = saveFile(*manager, save);
  EXPECT_EQ(saved.version, contentVersion("from the iPad\n"));
  // One line feed makes two lines, counted the same way as for openFile.
  EXPECT_EQ(saved.lineCount, 2);
  EXPECT_EQ(readFile(root + "/src/main.c"), "from the iPad\n");

  // An empty base version asks for no version check, which is also how a new file is created.
  // Missing folders are not created on the way, as the next check shows.
  EXPECT_EQ(saveFile(*manager, {"ws_1", "src/created.txt", "new", ""}).size, 3);
  EXPECT_EQ(errorCode([&] { saveFile(*manager, {"ws_1", "nofolder/x.txt", "x", ""}); }), "not_found");
  EXPECT_EQ(errorCode([&] { saveFile(*manager, {"ws_1", "big.txt", std::string(1'000'001, 'x'), ""}); }),
            "large_file");
  // Only 20,000 bytes, but 20,001 lines: either limit is enough to refuse a save. What could only
  // be opened read-only cannot be written either.
  EXPECT_EQ(errorCode([&] { saveFile(*manager, {"ws_1", "long.txt", std::string(20'000, '\n'), ""}); }),
            "large_file");
}

TEST_F(WorkspaceTest, FailedSaveLeavesTheOriginalIntact) {
  writeFile(root + "/keep.txt", "original bytes\n");
  // Throws at the last moment before the new content would take the file's place, as if the save
  // had broken off there.
  manager->setBeforeRenameHookForTest([] { throw std::runtime_error("disk pulled"); });
  EXPECT_THROW(saveFile(*manager, {"ws_1", "keep.txt", "replacement\n", ""}), std::runtime_error);
  EXPECT_EQ(readFile(root + "/keep.txt"), "original bytes\n");
  // The failed save also has to clean up after itself: no file with ".tmp-" in its name may remain
  // beside the original.
  for (const auto& entry : fs::directory_iterator(root)) {
    EXPECT_EQ(entry.path().filename().string().find(".tmp-"), std::string::npos) << entry.path();
  }
}

TEST_F(WorkspaceTest, SaveKeepsModeAndWritesThroughInnerLinks) {
  writeFile(root + "/run.sh", "#!/bin/sh\n");
  ::chmod((root + "/run.sh").c_str(), 0751);
  // The content is swapped in as a new file, which would get a default mode, so the save has to
  // carry the old mode over. 0751 is unlikely to come from a umask by chance.
  saveFile(*manager, {"ws_1", "run.sh", "#!/bin/sh\necho hi\n", ""});
  struct stat st {};
  ASSERT_EQ(::stat((root + "/run.sh").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0751u);

  fs::create_symlink("src/main.c", root + "/alias.c");
  saveFile(*manager, {"ws_1", "alias.c", "via link\n", ""});
  // The save has to replace the file behind the link. Renaming the new content onto alias.c itself
  // would turn the link into a plain file and leave src/main.c as it was.
  EXPECT_TRUE(fs::is_symlink(root + "/alias.c"));
  EXPECT_EQ(readFile(root + "/src/main.c"), "via link\n");

  fs::create_symlink(dir / "outside.txt", root + "/leak");
  EXPECT_EQ(errorCode([&] { saveFile(*manager, {"ws_1", "leak", "pwned", ""}); }), "path_traversal_rejected");
  // The error code alone would not prove that nothing was written, so the outside file is read
  // back too.
  EXPECT_EQ(readFile(dir / "outside.txt"), "secret\n");
}

TEST_F(WorkspaceTest, LinkSwappedInAfterTheCheckIsRefused) {
  fs::create_directories(dir / "elsewhere");
  writeFile(dir / "elsewhere/main.c", "outside\n");
  // Between the containment check and the use, the folder becomes a link leading out.
  manager->setAfterCheckHookForTest([&] {
    // The path text stays src/main.c, but from here on it leads to elsewhere/main.c. A save that
    // trusted the earlier check and used the path again would overwrite the outside file.
    fs::rename(root + "/src", root + "/src-moved");
    fs::create_symlink(dir / "elsewhere", root + "/src");
  });
  EXPECT_EQ(errorCode([&] { saveFile(*manager, {"ws_1", "src/main.c", "pwned", ""}); }),
            "path_traversal_rejected");
  EXPECT_EQ(readFile(dir / "elsewhere/main.c"), "outside\n");
  // The hook stays installed and swaps again on each operation, so the folders are put back after
  // each one. The link has to go first, because a folder cannot be renamed onto it; remove()
  // deletes the link and not what it points to.
  fs::remove(root + "/src");
  fs::rename(root + "/src-moved", root + "/src");
  EXPECT_EQ(errorCode([&] { openFile(*manager, {"ws_1", "src/main.c"}); }), "path_traversal_rejected");
  fs::remove(root + "/src");
  fs::rename(root + "/src-moved", root + "/src");
  EXPECT_EQ(errorCode([&] { readTree(*manager, {"ws_1", "src"}); }), "path_traversal_rejected");
}

// Between the containment check and the use, the searched, watched or read folder becomes a
// link to a folder outside: whatever each operation answers (a refusal included), it holds
// nothing of that folder, neither its text nor its file's size.
TEST_F(WorkspaceTest, OperationsNeverReachAFolderSwappedInAfterTheCheck) {
  // The text gives a leak two marks to be found by: the word "secret", and its length of 33 bytes,
  // which would show as "stat:33:" in a version.
  writeFile(dir / "elsewhere/main.c", "outside secret, 33 bytes long...\n");
  const auto search = [&](SearchBackend backend) {
    protocol::SearchRequest r;
    r.workspaceId = "ws_1";
    r.path = "src";
    // The letter occurs in both the inside and the outside main.c, so a search that strayed
    // outside would return a hit with its text.
    r.query = "i";
    // The whole answer is encoded, so a leak is found in whichever field it sits.
    return protocol::encode(workspace::search(*manager, r, backend));
  };
  const struct {
    const char* name;
    std::function<std::string()> run;
  } cases[] = {
      {"built-in search", [&] { return search(SearchBackend::builtIn); }},
      {"ripgrep search", [&] { return search(SearchBackend::ripgrep); }},
      {"watch snapshot",
       [&] {
         std::string out;
         // The versions are added because they carry the file's size, which must not leak either.
         for (const auto& [p, v] : takeSnapshot(*manager, "ws_1", "src")) out += p + "=" + v + "\n";
         return out;
       }},
      {"watch plan",
       [&] {
         std::string out;
         for (const auto& f : planWatch(*manager, "ws_1", "src").folders) out += f + "\n";
         return out;
       }},
      {"untracked patch",
       [&] { return untrackedFilePatch({*manager, "ws_1", root, {}}, "src/main.c").patch; }},
  };
  manager->setAfterCheckHookForTest([&] {
    fs::rename(root + "/src", root + "/src-moved");
    fs::create_symlink(dir / "elsewhere", root + "/src");
  });
  for (const auto& c : cases) {
    std::string answer;
    // A refusal is as good as an answer here, but its message is searched too, since an error text
    // could also give something away.
    try {
      answer = c.run();
    } catch (const std::exception& e) {
      answer = e.what();
    }
    EXPECT_EQ(answer.find("secret"), std::string::npos) << c.name << ": " << answer;
    EXPECT_EQ(answer.find("stat:33:"), std::string::npos) << c.name << ": " << answer;
    // The swap must have happened between the check and the use, or the case proved nothing.
    ASSERT_TRUE(fs::is_symlink(root + "/src")) << c.name << " never reached the hook";
    // The check above has just shown src to be a link, so this removes only the link and the real
    // folder can take its name back.
    fs::remove(root + "/src");
    fs::rename(root + "/src-moved", root + "/src");
  }
}

// A listed link leads into a folder that another thread keeps exchanging with a link to a
// folder outside. Whatever the timing, the entry describes the inside file or is left out; it
// never shows the outside file's size.
TEST_F(WorkspaceTest, ListedLinkNeverDescribesAFileSwappedInFromOutside) {
  // The sizes tell the files apart: 2 bytes inside and 7777 outside. An entry for ln with a size
  // other than 2 must have come from the wrong file.
  writeFile(root + "/d/f", "in");
  writeFile(dir / "elsewhere/f", std::string(7777, 'x'));
  fs::create_symlink(dir / "elsewhere", root + "/swap");
  fs::create_symlink("d/f", root + "/ln");
  std::atomic<bool> stop{false};
  std::thread swapper([&] {
    // The loop below exchanges the two names in a single atomic step, so d exists at each moment,
    // either as the real folder or as the link leading out. Two separate renames would leave gaps
    // in which it was missing.
    const std::string a = root + "/d", b = root + "/swap";
    while (!stop.load()) ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE);
  });
  int listed = 0, leaked = 0;
  // The harmful moment lies between looking at the link and looking at the file, and it is short.
  // Many rounds are needed for the exchange to fall into it.
  for (int round = 0; round < 5000; ++round) {
    for (const auto& e : readTree(*manager, {"ws_1", ""}).entries) {
      if (e.name != "ln") continue;
      ++listed;
      if (e.size != 2) ++leaked;
    }
  }
  // The flag has to be set before the join, as the thread leaves its loop for no other reason.
  stop = true;
  swapper.join();
  EXPECT_EQ(leaked, 0);
  // If ln had been left out every time, the check for leaks would have passed without testing
  // anything.
  EXPECT_GT(listed, 0);
}

TEST_F(WorkspaceTest, ReadTreeListsOneFolderWithTheIgnoreRules) {
  writeFile(root + "/.gitignore", "logs/\n*.log\n!keep.log\n# comment\n");
  // The fixture's manager was made before .gitignore existed; a new one is sure to find it.
  manager = std::make_unique<Manager>(std::vector<std::string>{root});
  writeFile(root + "/logs/a.txt", "x");
  writeFile(root + "/app.log", "x");
  writeFile(root + "/keep.log", "x");
  writeFile(root + "/node_modules/x.js", "x");
  writeFile(root + "/build/out.o", "x");
  writeFile(root + "/.env", "A=1");
  writeFile(root + "/Makefile", "all:");
  writeFile(root + "/README", "hi");
  // A file of a single NUL byte, which needs the explicit length, as the literal alone would give
  // an empty string.
  writeFile(root + "/b.bin", std::string("\0", 1));
  fs::create_directories(root + "/Zeta");
  fs::create_symlink(dir / "outside.txt", root + "/leak");
  const auto entries = readTree(*manager, {"ws_1", ""}).entries;
  std::vector<std::string> names;
  for (const auto& e : entries) names.push_back(e.name + ":" + e.kind + ":" + e.language);
  // Folders come before files, and each group is sorted without regard to case: src precedes Zeta,
  // and b.bin precedes Makefile. Ignored names are missing, and so is leak, which leads out of the
  // root. keep.log is missing too: the line starting with "!" does not bring back what "*.log"
  // excludes.
  const std::vector<std::string> want = {"src:directory:", "Zeta:directory:", ".env:file:shell",
                                         ".gitignore:file:text", "b.bin:file:text",
                                         "Makefile:file:shell", "README:file:text"};
  EXPECT_EQ(names, want);
  // The fixed indexes rely on the order checked above: 4 is b.bin and 2 is .env.
  const auto& bin = entries[4];
  EXPECT_TRUE(bin.binary);
  EXPECT_TRUE(bin.readOnly);
  EXPECT_EQ(bin.reason, "Binary files are preview-only.");
  // The number after "stat:" is the size, 3 bytes for "A=1".
  EXPECT_TRUE(entries[2].version.starts_with("stat:3:"));
  // The version ends in the octal permissions, which depend on the umask of whoever runs the test:
  // 022 gives 644 and 002 gives 664.
  EXPECT_TRUE(entries[2].version.ends_with(":644") || entries[2].version.ends_with(":664"));
  // Paths are given relative to the root and not to the listed folder.
  EXPECT_EQ(readTree(*manager, {"ws_1", "src"}).entries.at(0).path, "src/main.c");
  EXPECT_EQ(errorCode([&] { readTree(*manager, {"ws_1", "src/main.c"}); }), "not_directory");
  fs::create_directories(root + "/empty");
  EXPECT_TRUE(readTree(*manager, {"ws_1", "empty"}).entries.empty());
}

// Line feeds are counted in blocks of 16 lanes of up to 255 bytes each: lengths and positions
// around those edges.
TEST(FileRules, LineCountAtBlockEdges) {
  // A full block is 16 * 255 = 4080 bytes, tried with one byte less and one more. 8160 is two full
  // blocks, and 8177 adds one whole group of 16 and a single byte.
  for (const std::size_t size : {0, 1, 15, 16, 17, 255, 4079, 4080, 4081, 8160, 8177, 100'003}) {
    // With 1, each byte is a line feed, which drives every lane to its highest count, where a lane
    // that overflowed would show. 1,000,000 is beyond each size and gives text without a line
    // feed.
    for (const std::size_t every : {1, 2, 7, 100, 1'000'000}) {
      std::string text(size, 'a');
      // Feeds stand at every - 1 and then each every bytes: for 7 at offsets 6, 13, 20 and so on.
      for (std::size_t i = every - 1; i < size; i += every) text[i] = '\n';
      const auto feeds = std::count(text.begin(), text.end(), '\n');
      // Empty text has 0 lines; other text has one more line than it has feeds, so "a\n" has two.
      EXPECT_EQ(lineCount(text), size == 0 ? 0 : feeds + 1) << size << " every " << every;
    }
  }
}

TEST(PlatformFiles, ReadAllTakesEverythingFromFilesAndPipes) {
  TempDir dir;
  std::string bytes;
  // Counting numbers make the text differ from place to place, so a block that was lost, repeated
  // or out of order would be noticed.
  for (int i = 0; bytes.size() < 100'000; ++i) bytes += std::to_string(i) + "\n";
  for (const std::size_t size : {std::size_t{0}, std::size_t{1}, bytes.size()}) {
    writeFile(dir / "f.txt", bytes.substr(0, size));
    const auto fd = platform::openPath(dir / "f.txt", O_RDONLY);
    EXPECT_EQ(platform::readAll(fd.get()), bytes.substr(0, size)) << size;
  }
  // A pipe has no length: the buffer grows as the bytes come.
  auto pipe = platform::makePipe();
  // The writer needs a thread of its own: the text is larger than a Linux pipe holds by default,
  // so writing it all before reading would block for good.
  std::thread writer([&] {
    for (std::size_t done = 0; done < bytes.size();) {
      // A write to a pipe may take only part of the bytes, so the loop goes on from where the last
      // one stopped.
      const ssize_t n = ::write(pipe.write.get(), bytes.data() + done, bytes.size() - done);
      if (n <= 0) break;
      done += static_cast<std::size_t>(n);
    }
    // Closing the write end is what gives the reader its end of file; without it readAll would
    // keep waiting after the last byte.
    pipe.write.reset();
  });
  EXPECT_EQ(platform::readAll(pipe.read.get()), bytes);
  writer.join();
}

// Links are followed while they stay below the folder, whichever way they are written, and
// refused (EXDEV) once they lead out; the kernel's confined lookup and the portable one answer
// alike. Without links at all, any link on the way is refused.
TEST(PlatformFiles, OpenBeneathKeepsTheLookupBelowTheFolder) {
  TempDir dir;
  const std::string root = dir / "root";
  writeFile(root + "/f.txt", "in");
  writeFile(root + "/sub/g.txt", "g");
  writeFile(dir / "outside.txt", "out");
  fs::create_symlink("f.txt", root + "/rel-in");
  // The target climbs one level, but from sub that only reaches the folder itself, so the lookup
  // stays inside.
  fs::create_symlink("../f.txt", root + "/sub/up-in");
  // An absolute target is accepted as well, as long as it names a place below the folder. What
  // counts is where a link leads and not how it is written.
  fs::create_symlink(root + "/f.txt", root + "/abs-in");
  fs::create_symlink("sub", root + "/dir-in");
  fs::create_symlink("../outside.txt", root + "/rel-out");
  fs::create_symlink(dir / "outside.txt", root + "/abs-out");
  fs::create_symlink(dir.path(), root + "/dir-out");
  struct Case {
    const char* rel;
    int flags;
    bool noLinks;
    int err;           // 0: opened
    const char* text;  // what the opened file holds; nullptr for a folder
  };
  // With noLinks set, abs-out fails with ELOOP and not EXDEV, because the link is refused before
  // it matters where it leads. A link in the middle of a path, as in dir-in/g.txt, is refused the
  // same way as one at the end.
  const Case cases[] = {
      {"f.txt", O_RDONLY, false, 0, "in"},
      {"sub/g.txt", O_RDONLY, false, 0, "g"},
      {"rel-in", O_RDONLY, false, 0, "in"},
      {"sub/up-in", O_RDONLY, false, 0, "in"},
      {"abs-in", O_RDONLY, false, 0, "in"},
      {"dir-in/g.txt", O_RDONLY, false, 0, "g"},
      {"dir-in", O_RDONLY | O_DIRECTORY, false, 0, nullptr},
      {".", O_RDONLY | O_DIRECTORY, false, 0, nullptr},
      {"rel-out", O_RDONLY, false, EXDEV, ""},
      {"abs-out", O_RDONLY, false, EXDEV, ""},
      {"dir-out/outside.txt", O_RDONLY, false, EXDEV, ""},
      {"dir-out", O_RDONLY | O_DIRECTORY, false, EXDEV, ""},
      {"missing", O_RDONLY, false, ENOENT, ""},
      {"rel-in", O_RDONLY | O_NOFOLLOW, false, ELOOP, ""},
      {"f.txt", O_RDONLY | O_DIRECTORY, false, ENOTDIR, ""},
      {"sub/g.txt", O_RDONLY, true, 0, "g"},
      {"rel-in", O_RDONLY, true, ELOOP, ""},
      {"dir-in/g.txt", O_RDONLY, true, ELOOP, ""},
      {"abs-out", O_RDONLY, true, ELOOP, ""},
  };
  const auto rootFd = platform::openPath(root, O_RDONLY | O_DIRECTORY);
  // The whole table runs twice, first with the kernel's lookup allowed and then with the portable
  // one forced, against the same expected errors.
  for (const bool portable : {false, true}) {
    platform::setOpenat2DisabledForTest(portable);
    for (const auto& c : cases) {
      // Stays 0 when nothing is thrown, which is how the table writes a successful open.
      int err = 0;
      std::string text;
      bool folder = false;
      try {
        const auto fd = c.noLinks ? platform::openBeneathNoLinks(rootFd.get(), c.rel, c.flags)
                                  : platform::openBeneath(rootFd.get(), c.rel, c.flags);
        struct stat st {};
        ASSERT_EQ(::fstat(fd.get(), &st), 0);
        // The type is checked before reading, since reading a folder's descriptor fails with an
        // error that would look like a refused open.
        folder = S_ISDIR(st.st_mode);
        if (!folder) text = platform::readAll(fd.get());
      } catch (const std::system_error& e) {
        err = e.code().value();
      }
      const std::string what = std::string(c.rel) + (portable ? " (portable)" : "");
      EXPECT_EQ(err, c.err) << what;
      if (c.err == 0) {
        EXPECT_EQ(folder, c.text == nullptr) << what;
        if (c.text != nullptr) {
          EXPECT_EQ(text, c.text) << what;
        }
      }
    }
  }
  // The switch outlives this test, so it is set back for the tests that run after it in the same
  // process.
  platform::setOpenat2DisabledForTest(false);
}

TEST(IgnoreMatch, Patterns) {
  struct Case {
    const char* pattern;
    const char* rel;
    const char* name;
    bool match;
  };
  const Case cases[] = {
      {"logs/", "logs", "logs", true},          {"logs/", "logs/a.txt", "a.txt", true},
      {"logs/", "catalogs", "catalogs", false}, {"*.log", "deep/dir/app.log", "app.log", true},
      {"/dist", "dist", "dist", true},          {"docs", "a/docs/x.md", "x.md", true},
      {"docs", "docs/x.md", "x.md", true},      {"src/*.c", "src/a.c", "a.c", true},
      {"src/*.c", "src/sub/a.c", "a.c", false}, {"", "x", "x", false},
      {"[", "[", "[", true},                    {"*[", "a[", "a[", false},
  };
  for (const auto& c : cases) EXPECT_EQ(ignoreMatch(c.pattern, c.rel, c.name), c.match) << c.pattern << " " << c.rel;
}

TEST(ProjectLocations, DefaultsAndEnvironment) {
  TempDir home;
  fs::create_directories(home / "Developer/app");
  fs::create_directories(home / "Library/Mobile Documents");
  fs::create_directories(home / ".config/x");
  ScopedEnv setHome("HOME", home.path());
  // Clears the variable, so a value set on the machine running the test cannot replace the
  // defaults checked here.
  ScopedEnv noRoots("VANTREL_ALLOWED_ROOTS", std::nullopt);
  EXPECT_TRUE(isProjectPathAllowed(home / "Developer/app"));
  EXPECT_TRUE(isProjectPathAllowed(home.path()));
  // Being below the home folder is not enough: Library and hidden folders such as .config are
  // refused.
  EXPECT_FALSE(isProjectPathAllowed(home / "Library/Mobile Documents"));
  EXPECT_FALSE(isProjectPathAllowed(home / ".config/x"));
  EXPECT_FALSE(isProjectPathAllowed("/etc"));
  // Four clean-ups at once: outer spaces are trimmed, "~" becomes the home folder, the double
  // slash is reduced to one and the trailing slash is dropped.
  EXPECT_EQ(normalizeProjectPath(" ~/Developer//app/ "), home / "Developer/app");
  EXPECT_EQ(errorCode([] { normalizeProjectPath("  "); }), "missing_path");
  EXPECT_EQ(errorCode([] { normalizeProjectPath("relative/x"); }), "invalid_path");

  {
    ScopedEnv roots("VANTREL_ALLOWED_ROOTS", "/srv/a:/srv/b");
    EXPECT_EQ(parseAllowedRootsEnv(), (std::vector<std::string>{"/srv/a", "/srv/b"}));
    // Roots from the environment replace the defaults and do not add to them, so the home folder's
    // project is no longer allowed.
    EXPECT_FALSE(isProjectPathAllowed(home / "Developer/app"));
  }
  {
    // Once a semicolon is present, it alone separates the roots and a colon is part of a path, so
    // "/x:y" stays one root. Without a semicolon the colon separates, as in the block above.
    ScopedEnv roots("VANTREL_ALLOWED_ROOTS", "~/Developer;/x:y");
    EXPECT_EQ(parseAllowedRootsEnv(), (std::vector<std::string>{home / "Developer", "/x:y"}));
  }
  Manager m({});
  const auto opened = m.openWorkspace(home / "Developer/app");
  EXPECT_EQ(opened.id.size(), 15u);
  // The same folder written with a trailing slash gets the same id and adds no second workspace.
  EXPECT_EQ(m.openWorkspace(home / "Developer/app/").id, opened.id);
  EXPECT_EQ(m.workspaces().size(), 1u);
  // A missing folder in an allowed place has a code of its own, apart from the one for places that
  // are not allowed.
  EXPECT_EQ(errorCode([&] { m.openWorkspace(home / "Developer/missing"); }), "missing_directory");
  EXPECT_EQ(errorCode([&] { m.openWorkspace("/etc"); }), "path_not_allowed");
  EXPECT_EQ(errorCode([&] { m.openWorkspace(home / ".config/x"); }), "path_not_allowed");
  // With an empty HOME and no roots in the environment there is no allowed place left, so even an
  // existing folder like /tmp is refused.
  ScopedEnv noHome("HOME", "");
  EXPECT_EQ(errorCode([&] { m.openWorkspace("/tmp"); }), "path_not_allowed");
}

}  // namespace
}  // namespace wendloft::workspace
