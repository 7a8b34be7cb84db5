// The parts of a folder listing that are formatted by hand for speed: the metadata version of
// each entry, the entries' workspace-relative paths and their order.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "workspace/file_rules.h"
#include "workspace/files.h"
#include "workspace/manager.h"

namespace wendloft::workspace {
namespace {

// The values copied into a struct stat, with the version string they should give.
struct StatCase {
  long long size;
  long long seconds;
  long nanos;
  mode_t mode;
  const char* expected;
};

TEST(ListingFormat, StatVersion) {
  // The parts are size, modification time in nanoseconds and permission bits in octal. 1 second
  // and 5 nanoseconds give 1000000005, so the nanoseconds are added as a number and not appended
  // as digits.
  const StatCase cases[] = {
      {0, 0, 0, S_IFREG | 0644, "stat:0:0:644"},
      {1234, 1700000000, 123456789, S_IFREG | 0755, "stat:1234:1700000000123456789:755"},
      {5'000'001, 1, 5, S_IFREG | 04755, "stat:5000001:1000000005:755"},  // only the low nine bits
      {7, 2, 0, S_IFREG | 0, "stat:7:2000000000:0"},
      {9'000'000'000'000LL, -1, 0, S_IFDIR | 0700, "stat:9000000000000:-1000000000:700"},
  };
  for (const auto& c : cases) {
    struct stat st {};
    st.st_size = c.size;
#if defined(__APPLE__)
    // macOS names the modification time member differently from Linux.
    st.st_mtimespec = {c.seconds, c.nanos};
#else
    st.st_mtim = {c.seconds, c.nanos};
#endif
    st.st_mode = c.mode;
    EXPECT_EQ(statVersion(st), c.expected);
  }
}

class ListingPaths : public ::testing::Test {
 protected:
  void SetUp() override {
    // mkdtemp writes the final name over the X characters, so it needs a writable buffer, which
    // then holds the root path.
    std::string pattern = ::testing::TempDir() + "listing-XXXXXX";
    ASSERT_NE(::mkdtemp(pattern.data()), nullptr);
    root_ = pattern;
    // Parents come first, because create_directory makes a single level.
    for (const char* dir : {"src", "src/Beta", "src/alpha"})
      std::filesystem::create_directory(root_ + "/" + dir);
    for (const char* file : {"src/b.txt", "src/A.txt", "src/c.txt", "top.txt"}) {
      std::ofstream(root_ + "/" + file) << "x";
    }
    manager_ = std::make_unique<Manager>(std::vector<std::string>{root_});
  }
  void TearDown() override { std::filesystem::remove_all(root_); }

  std::vector<std::string> paths(const std::string& folder) {
    std::vector<std::string> out;
    for (const auto& e : readTree(*manager_, {"ws_1", folder}).entries) out.push_back(e.path);
    return out;
  }

  std::string root_;
  std::unique_ptr<Manager> manager_;
};

TEST_F(ListingPaths, RelativePathsAndOrder) {
  // Folders precede files, and each group ignores letter case: byte order would put Beta before
  // alpha.
  const std::vector<std::string> src = {"src/alpha", "src/Beta", "src/A.txt", "src/b.txt",
                                        "src/c.txt"};
  // Each spelling names the same folder, and the returned paths must not carry over its dots or
  // extra slashes.
  for (const char* folder :
       {"src", "./src", "/src", "src/", "//src//", "src/alpha/..", "top.txt/../src"}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(paths(folder), src);
  }
  // Entries of the root have no folder prefix, not even a leading "./" or slash.
  for (const char* folder : {"", ".", "/", "./", "src/.."}) {
    SCOPED_TRACE(folder);
    EXPECT_EQ(paths(folder), (std::vector<std::string>{"src", "top.txt"}));
  }
}

}  // namespace
}  // namespace wendloft::workspace
