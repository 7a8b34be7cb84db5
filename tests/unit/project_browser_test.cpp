// The project browser against a fixture home folder: quick locations, listing with the hidden
// and "Library" rules and links, the bounded folder search, folder creation and its name
// rules, and the VANTREL_ALLOWED_ROOTS override.
#include "workspace/project_browser.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <optional>

#include "common/path.h"
#include "platform/files.h"
#include "protocol/errors.h"

namespace wendloft::workspace {
namespace {

namespace fs = std::filesystem;

// Points HOME at a fresh folder and clears VANTREL_ALLOWED_ROOTS, restoring both afterwards.
class ProjectBrowserTest : public ::testing::Test {
 protected:
  ProjectBrowserTest() {
    // mkdtemp writes the chosen name over the X characters, so it needs a mutable string of its
    // own.
    std::string tmpl = (fs::temp_directory_path() / "wl-browse-XXXXXX").string();
    // Results are compared with paths built from this one, and the browser reports link targets,
    // so a temporary folder that is itself reached through a link must be resolved first.
    base_ = platform::realPath(::mkdtemp(tmpl.data()));
    home_ = base_ + "/home";
    fs::create_directories(home_);
    // Both values are saved before either variable is changed; the destructor has no other source
    // for them.
    saveEnv("HOME", savedHome_);
    saveEnv("VANTREL_ALLOWED_ROOTS", savedRoots_);
    ::setenv("HOME", home_.c_str(), 1);
    ::unsetenv("VANTREL_ALLOWED_ROOTS");
  }
  ~ProjectBrowserTest() override {
    restoreEnv("HOME", savedHome_);
    restoreEnv("VANTREL_ALLOWED_ROOTS", savedRoots_);
    // Removes home and anything a test made beside it. Symbolic links are removed as links, so the
    // one to /tmp does not cost /tmp its contents.
    fs::remove_all(base_);
  }

  // Takes a path relative to home, creates missing parents too and accepts a folder that already
  // exists. The full path is returned.
  std::string mkdirs(const std::string& rel) {
    const std::string p = path::join(home_, rel);
    fs::create_directories(p);
    return p;
  }
  // The temporary stream closes at the end of the statement, so the file is complete on disk
  // before the next step.
  void touch(const std::string& rel) { std::ofstream(path::join(home_, rel)) << "x"; }

  static std::vector<std::string> names(const std::vector<protocol::ProjectDirectoryEntry>& es) {
    std::vector<std::string> out;
    for (const auto& e : es) out.push_back(e.name);
    return out;
  }

  // Passes only if the call throws a CodedError with this code. An empty message means the text is
  // not compared; an exception of another type is not caught here and fails the test in the
  // framework.
  static void expectError(const std::function<void()>& call, const std::string& code,
                          const std::string& message = {}) {
    try {
      call();
      ADD_FAILURE() << "expected " << code;
    } catch (const protocol::CodedError& e) {
      EXPECT_EQ(e.code(), code);
      if (!message.empty()) {
        EXPECT_EQ(e.message(), message);
      }
    }
  }

  std::string base_;
  std::string home_;

 private:
  // Copies the value, since the pointer from getenv may not survive a later setenv. An unset
  // variable leaves the slot empty, which restoreEnv tells apart from one set to an empty string.
  static void saveEnv(const char* name, std::optional<std::string>& slot) {
    if (const char* v = std::getenv(name)) slot = v;
  }
  static void restoreEnv(const char* name, const std::optional<std::string>& slot) {
    if (slot) {
      ::setenv(name, slot->c_str(), 1);
    } else {
      ::unsetenv(name);
    }
  }
  std::optional<std::string> savedHome_;
  std::optional<std::string> savedRoots_;
};

TEST_F(ProjectBrowserTest, QuickLocationsLeaveOutMissingFolders) {
  mkdirs("Developer");
  mkdirs("Documents");
  // Only two folders were made besides home, so any further location in the answer would be one
  // that does not exist.
  const auto r = projectQuickLocations();
  ASSERT_TRUE(r.locations.has_value());
  std::vector<std::string> got;
  for (const auto& l : *r.locations) got.push_back(l.id + "|" + l.label + "|" + l.path);
  EXPECT_EQ(got, (std::vector<std::string>{"home|Home|" + home_,
                                           "developer|Developer|" + home_ + "/Developer",
                                           "documents|Documents|" + home_ + "/Documents"}));
}

TEST_F(ProjectBrowserTest, ListsAllowedFoldersOnly) {
  mkdirs("Developer/app");
  mkdirs("beta");
  mkdirs("Alpha");
  mkdirs(".cache");
  mkdirs("Library/Mobile Documents");
  touch("notes.txt");
  // Of the four links only this one should be listed: its target is an allowed folder. The others
  // lead outside home, to a plain file and to nothing.
  fs::create_symlink(home_ + "/Developer/app", home_ + "/app-link");
  fs::create_symlink("/tmp", home_ + "/tmp-link");
  fs::create_symlink(home_ + "/notes.txt", home_ + "/file-link");
  fs::create_symlink(home_ + "/missing", home_ + "/broken-link");

  for (const bool includeHidden : {false, true}) {
    // An empty path lists home; hidden folders stay out even when asked for.
    const auto r = projectListDirectory({"  ", includeHidden, 0});
    EXPECT_EQ(r.path, home_);
    EXPECT_EQ(r.parentPath, "");  // the home folder's parent is not allowed
    // The order ignores case: by byte value "Developer" would come before "app-link".
    EXPECT_EQ(names(r.entries),
              (std::vector<std::string>{"Alpha", "app-link", "beta", "Developer"}));
    // A link keeps its own name in the listing but carries the path of its target, so opening it
    // leads to the real folder.
    EXPECT_EQ(r.entries[1].path, home_ + "/Developer/app");
    EXPECT_TRUE(r.entries[1].isSymlink);
    EXPECT_FALSE(r.entries[0].isSymlink);
  }

  const auto dev = projectListDirectory({home_ + "/Developer", false, 0});
  EXPECT_EQ(dev.parentPath, home_);
  EXPECT_EQ(names(dev.entries), (std::vector<std::string>{"app"}));
  EXPECT_TRUE(projectListDirectory({home_ + "/Developer/app", false, 0}).entries.empty());
  EXPECT_EQ(protocol::encode(projectListDirectory({"~/Developer/app", false, 0})),
            R"({"path":")" + home_ + R"(/Developer/app","parentPath":")" + home_ +
                R"(/Developer","entries":[]})");
}

TEST_F(ProjectBrowserTest, ListingLimits) {
  // Five more than the 200 entries a listing may hold. Zero and negative limits select 200, 500 is
  // cut to 200, and 3 is obeyed.
  for (int i = 0; i < 205; ++i) mkdirs("many/d" + std::to_string(i));
  const struct {
    int limit;
    std::size_t expected;
  } cases[] = {{0, 200}, {-3, 200}, {500, 200}, {3, 3}};
  for (const auto& c : cases) {
    EXPECT_EQ(projectListDirectory({home_ + "/many", false, c.limit}).entries.size(), c.expected)
        << c.limit;
  }
}

TEST_F(ProjectBrowserTest, UnusableFoldersAreRefused) {
  mkdirs(".secret");
  mkdirs("Library/x");
  touch("file.txt");
  const struct {
    std::string path;
    const char* code;
  } cases[] = {{"relative/path", "invalid_path"},  {"/etc", "path_not_allowed"},
               {"~/.secret", "path_not_allowed"},  {"~/Library/x", "path_not_allowed"},
               {"~/missing", "missing_directory"}, {"~/file.txt", "not_directory"}};
  // Listing, search and creation must refuse a folder with the same code. The query "x" and the
  // name "new" are valid, so the folder alone causes the error.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    expectError([&] { projectListDirectory({c.path, false, 0}); }, c.code);
    expectError([&] { projectSearchDirectories({c.path, "x"}); }, c.code);
    expectError([&] { projectCreateDirectory({c.path, "new"}); }, c.code);
  }
  // Creation has no default parent: an empty path is an error here, while listing and search take
  // it as home.
  expectError([&] { projectCreateDirectory({"", "new"}); }, "missing_path");
}

TEST_F(ProjectBrowserTest, SearchIsBreadthFirstAndBounded) {
  mkdirs("Developer/MyLibApp");
  mkdirs("Developer/deep/a/b/applib-deep");
  mkdirs("Library/AppLib");
  mkdirs(".hidden/applib");
  mkdirs("zeta/app-lib");
  fs::create_symlink(home_ + "/Developer", home_ + "/dev-link");

  // The query is trimmed, case is ignored and each word is looked for on its own, which is why
  // "MyLibApp" matches although "lib" comes before "app".
  const auto all = projectSearchDirectories({"", "  app LIB ", true});
  EXPECT_EQ(all.path, home_);
  // Children of home are matched before grandchildren; nothing below Library or a dot-folder.
  EXPECT_EQ(names(all.entries), (std::vector<std::string>{"MyLibApp", "app-lib", "applib-deep"}));

  // With a depth of 1, home and its children are read, so grandchildren can match, but
  // "applib-deep" lies too far down. The 0 before it does not mean no results, as two come back.
  const auto shallow = projectSearchDirectories({"", "app lib", false, 0, 1});
  EXPECT_EQ(names(shallow.entries), (std::vector<std::string>{"MyLibApp", "app-lib"}));
  // Two folders match within any depth used above, so a single entry shows the result limit at
  // work.
  EXPECT_EQ(projectSearchDirectories({"", "app lib", false, 1}).entries.size(), 1u);
  // Only home itself is read: the matches are its grandchildren.
  EXPECT_TRUE(projectSearchDirectories({"", "app lib", false, 0, 0, 1}).entries.empty());
  // A blank query finds nothing rather than matching every folder.
  EXPECT_TRUE(projectSearchDirectories({"", "   "}).entries.empty());
  // The link is a match of its own but is not descended: MyLibApp is found once.
  const auto dev = projectSearchDirectories({"", "dev"});
  EXPECT_EQ(names(dev.entries), (std::vector<std::string>{"dev-link", "Developer"}));
}

TEST_F(ProjectBrowserTest, CreateDirectoryNameRules) {
  mkdirs("Developer/existing");
  const std::string parent = home_ + "/Developer";
  // The name is a std::string so that a zero byte can sit inside it; the explicit length 3 keeps
  // "a\0b" from ending after "a". Cases with an empty message check the code only.
  const struct {
    std::string name;
    const char* code;
    const char* message;
  } cases[] = {
      {"  ", "invalid_directory_name", "Use a valid folder name."},
      {".", "invalid_directory_name", "Use a valid folder name."},
      {"..", "invalid_directory_name", "Use a valid folder name."},
      {"a/b", "invalid_directory_name", "Folder names cannot contain path separators."},
      {"a\\b", "invalid_directory_name", "Folder names cannot contain path separators."},
      {std::string("a\0b", 3), "invalid_directory_name",
       "Folder names cannot contain path separators."},
      {std::string(121, 'n'), "invalid_directory_name", "Use a shorter folder name."},
      {".cache", "path_not_allowed", ""},
      {"Library", "path_not_allowed", ""},
      {"existing", "directory_exists", "A folder with that name already exists."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    expectError([&] { projectCreateDirectory({parent, c.name}); }, c.code, c.message);
  }
  // A refusal must come before anything is created: "a/b" may not leave an "a" behind.
  EXPECT_FALSE(fs::exists(parent + "/a"));
  EXPECT_FALSE(fs::exists(parent + "/.cache"));

  // Spaces around the name are trimmed and the one inside is kept.
  const auto made = projectCreateDirectory({"~/Developer", "  New App "});
  EXPECT_EQ(made.path, parent + "/New App");
  EXPECT_EQ(made.parentPath, parent);
  EXPECT_EQ(made.name, "New App");
  EXPECT_TRUE(fs::is_directory(made.path));
  // 120 characters is the longest name accepted; the table above has 121 refused.
  EXPECT_EQ(projectCreateDirectory({parent, std::string(120, 'n')}).name, std::string(120, 'n'));
}

TEST_F(ProjectBrowserTest, AllowedRootsFromTheEnvironment) {
  // Made beside home, not below it, so that allowing this folder does not allow home as well.
  const std::string projects = base_ + "/projects";
  fs::create_directories(projects + "/one");
  mkdirs("Developer");
  ::setenv("VANTREL_ALLOWED_ROOTS", projects.c_str(), 1);
  const auto r = projectListDirectory({projects, false, 0});
  // The folder above an allowed root is outside it, so no parent is offered.
  EXPECT_EQ(r.parentPath, "");
  EXPECT_EQ(names(r.entries), (std::vector<std::string>{"one"}));
  // The empty path still means home, which the override has put out of bounds.
  expectError([&] { projectListDirectory({"", false, 0}); }, "path_not_allowed");
  // Links out of the allowed locations are not listed, even into the home folder.
  fs::create_symlink(home_ + "/Developer", projects + "/dev-link");
  EXPECT_EQ(names(projectListDirectory({projects, false, 0}).entries),
            (std::vector<std::string>{"one"}));
  const auto quick = projectQuickLocations();
  ASSERT_TRUE(quick.locations.has_value());
  // Home and Developer both exist, so they are missing because of the override. The list itself is
  // still present, only empty.
  EXPECT_TRUE(quick.locations->empty());
}

}  // namespace
}  // namespace wendloft::workspace
