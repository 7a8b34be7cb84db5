// Lexical path rules: cleaning, joining and relative paths.
#include <gtest/gtest.h>

#include "common/path.h"

namespace wendloft::path {
namespace {

TEST(Path, Clean) {
  // A ".." cancels the named part before it: "a/b/../../.." loses b, then a, and the third ".."
  // has nothing left to cancel, so it stays. At the root it is dropped instead, giving "/x" for
  // "/../x".
  const std::pair<const char*, const char*> cases[] = {
      {"", "."},           {".", "."},          {"/", "/"},          {"//a//b/", "/a/b"},
      {"a/./b", "a/b"},    {"a/../b", "b"},     {"../x", "../x"},    {"/../x", "/x"},
      {"a/b/../../..", ".."}, {"./", "."},      {"..cache", "..cache"}, {"/a/b/../c/.", "/a/c"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(clean(in), want) << in;
}

TEST(Path, Relative) {
  struct Case {
    const char* base;
    const char* target;
    std::optional<std::string> want;
  };
  // "/a/b" and "/a/bc" share only the part "/a", so the answer climbs once and descends: "../bc".
  // There is no answer when just one side is absolute, or when the base ".." climbs to a folder
  // whose name is unknown.
  const Case cases[] = {
      {"/a/b", "/a/b", "."},        {"/a/b", "/a/b/c/d", "c/d"}, {"/a/b", "/a/bc", "../bc"},
      {"/a/b", "/a", ".."},         {"/a/b", "/x/y", "../../x/y"}, {"/", "/a", "a"},
      {"/a", "b", std::nullopt},    {"a", "a/b", "b"},           {"..", "a", std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(relative(c.base, c.target), c.want) << c.base << " -> " << c.target;
}

TEST(Path, SameOrDescendantIsNotFooledByPrefixes) {
  // Whole parts are compared, so "bc" is not inside "b", and "..b" is an ordinary name rather than
  // a step up.
  EXPECT_TRUE(isSameOrDescendant("/a/b", "/a/b"));
  EXPECT_TRUE(isSameOrDescendant("/a/b/c", "/a/b/"));
  EXPECT_FALSE(isSameOrDescendant("/a/bc", "/a/b"));
  EXPECT_FALSE(isSameOrDescendant("/a", "/a/b"));
  EXPECT_TRUE(isSameOrDescendant("/a/..b", "/a"));
}

TEST(Path, JoinBaseAndDir) {
  // An absolute second argument is still placed under the first.
  EXPECT_EQ(join("/root", "/etc/hosts"), "/root/etc/hosts");
  EXPECT_EQ(join("", "a/./b"), "a/b");
  EXPECT_EQ(baseName("/a/b/"), "b");
  EXPECT_EQ(baseName("/"), "/");
  EXPECT_EQ(dirName("/a/b"), "/a");
  EXPECT_EQ(dirName("b"), ".");
}

}  // namespace
}  // namespace wendloft::path
