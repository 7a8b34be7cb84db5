// The journal of saves in progress: what a later start removes, and what it must leave alone.
#include <gtest/gtest.h>

#include <fcntl.h>
#include <sys/stat.h>
#include <utime.h>

#include <filesystem>
#include <memory>

#include "platform/fd.h"
#include "platform/files.h"
#include "platform/temp_journal.h"
#include "test_support.h"
#include "workspace/files.h"
#include "workspace/manager.h"

namespace wendloft::platform {
namespace {

using testing::readFile;
using testing::TempDir;
using testing::writeFile;
namespace fs = std::filesystem;

// Has the full temporary form: a leading dot, the file's name, ".tmp-" and sixteen lower-case
// hexadecimal digits.
constexpr const char* kTempName = ".main.c.tmp-0123456789abcdef";

// Counts direct children only, including names with a leading dot, which the temporary files have.
// A missing folder throws.
std::size_t entriesIn(const std::string& folder) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(folder)) ++n;
  return n;
}

// The hook runs while the temporary file still has its own name, before the rename. At that moment
// one note must exist, and a second journal on the same folder must treat it as in use. Once the
// save is done the note is gone.
TEST(TempFileJournal, SaveNotesItsTemporaryFileOnlyWhileItHasAName) {
  TempDir dir;
  const std::string root = dir / "root", notes = dir / "notes";
  writeFile(root + "/main.c", "old\n");
  workspace::Manager manager({root});
  manager.useTempFileJournal(std::make_unique<TempFileJournal>(notes));
  // 99 and 0 are values the checks below reject, so the test also fails if the hook never runs.
  std::size_t removedMidSave = 99, notesMidSave = 0;
  manager.setBeforeRenameHookForTest([&] {
    notesMidSave = entriesIn(notes);
    // Another agent starting now must leave the running save's file alone.
    removedMidSave = TempFileJournal(notes).removeStrays();
  });
  workspace::saveFile(manager, {"ws_1", "main.c", "new\n", ""});
  EXPECT_EQ(notesMidSave, 1u);
  EXPECT_EQ(removedMidSave, 0u);
  EXPECT_EQ(readFile(root + "/main.c"), "new\n");
  EXPECT_EQ(entriesIn(notes), 0u);
}

// Notes written as a killed agent leaves them: complete, and nobody holding their lock.
TEST(TempFileJournal, RemovesOnlyTheRegularTemporaryFilesOfGoneAgents) {
  struct Case {
    const char* what;
    std::function<std::string(const TempDir&)> make;  // makes the file, returns the note's text
    bool removed;
  };
  // A file is removed only if the note gives an absolute path, the name has the temporary form and
  // the entry is a regular file. Every other row breaks one of these or has no file at all.
  const Case cases[] = {
      {"complete temporary file",
       [](const TempDir& d) {
         writeFile(d / kTempName, "new version");
         return d / kTempName;
       },
       true},
      {"link with a temporary name",
       [](const TempDir& d) {
         fs::create_symlink(d / "target", d / kTempName);
         return d / kTempName;
       },
       false},
      {"folder with a temporary name",
       [](const TempDir& d) {
         fs::create_directories(d / kTempName);
         return d / kTempName;
       },
       false},
      {"relative path",
       [](const TempDir& d) {
         // The file does exist, but a relative path would depend on the working directory of
         // whichever agent reads the note, so it must stay.
         writeFile(d / kTempName, "x");
         return std::string(kTempName);
       },
       false},
      {"a user's file",
       [](const TempDir& d) {
         writeFile(d / "main.c", "x");
         return d / "main.c";
       },
       false},
      {"name with upper-case digits",
       [](const TempDir& d) {
         writeFile(d / ".main.c.tmp-0123456789ABCDEF", "x");
         return d / ".main.c.tmp-0123456789ABCDEF";
       },
       false},
      {"file already gone", [](const TempDir& d) { return d / kTempName; }, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Notes get a folder of their own, so that removing one does not change the count of the files
    // under test.
    TempDir dir, notes;
    const std::string noted = c.make(dir);
    writeFile(notes / "4242-00112233aabbccdd", noted);
    const std::size_t before = entriesIn(dir.path());
    EXPECT_EQ(TempFileJournal(notes.path()).removeStrays(), c.removed ? 1u : 0u);
    // The complete file takes the count from 1 to 0; a link, folder or user's file keeps it at 1,
    // and the file already gone keeps it at 0.
    EXPECT_EQ(entriesIn(dir.path()), before - (c.removed ? 1 : 0));
    EXPECT_EQ(entriesIn(notes.path()), 0u) << "a note of a gone agent is removed either way";
  }
}

// A leading dot marks a note as unfinished. A young one may still be in the making by a running
// agent, so only age allows its removal, and the file it mentions is kept in both cases.
TEST(TempFileJournal, UnfinishedNotesAreRemovedOnlyOnceOld) {
  TempDir dir, notes;
  writeFile(dir / kTempName, "x");
  writeFile(notes / ".1-young", dir / kTempName);
  writeFile(notes / ".2-old", dir / kTempName);
  // Seconds since 1970, so a date in January of that year. Set after the note is written, because
  // writing would renew its modification time.
  const struct utimbuf longAgo {1'000'000, 1'000'000};
  ASSERT_EQ(::utime((notes / ".2-old").c_str(), &longAgo), 0);
  // The result counts temporary files, not notes: the old note goes, yet the answer is 0.
  EXPECT_EQ(TempFileJournal(notes.path()).removeStrays(), 0u);
  EXPECT_TRUE(fs::exists(notes / ".1-young"));
  EXPECT_FALSE(fs::exists(notes / ".2-old"));
  EXPECT_TRUE(fs::exists(dir / kTempName)) << "an unfinished note names nothing for certain";
}

TEST(TempFileJournal, SaveGoesOnWhenTheJournalCannotBeWritten) {
  TempDir dir;
  writeFile(dir / "not-a-folder", "");
  // The parent is a regular file, so the notes folder cannot be created whatever rights the test
  // runs with. Neither the constructor nor the save may throw because of it.
  TempFileJournal journal(dir / "not-a-folder/notes");
  const UniqueFd folder = openPath(dir.path(), O_RDONLY | O_DIRECTORY);
  atomicWriteAt(folder.get(), "saved.txt", "bytes", {0644, {}, &journal});
  EXPECT_EQ(readFile(dir / "saved.txt"), "bytes");
  EXPECT_EQ(journal.removeStrays(), 0u);
}

// The name between the leading dot and ".tmp-" must not be empty, and exactly sixteen hexadecimal
// digits must follow the dash. This strictness keeps removeStrays away from users' own files.
TEST(TempFileJournal, TemporaryNames) {
  const struct {
    const char* name;
    bool temporary;
  } cases[] = {
      {".main.c.tmp-0123456789abcdef", true},
      {".a.tmp-ffffffffffffffff", true},
      {"main.c.tmp-0123456789abcdef", false},   // no leading dot
      {".main.c.tmp-0123456789abcde", false},   // 15 digits
      {".main.c.tmp-0123456789abcdeg", false},  // not hexadecimal
      {".main.c.tmp0123456789abcdef", false},   // no dash
      {"..tmp-0123456789abcdef", false},        // no name
      {".main.c", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(TempFileJournal::isTemporaryName(c.name), c.temporary) << c.name;
  }
}

}  // namespace
}  // namespace wendloft::platform
