// Glob matching: '*' and '?' stay within one path element; malformed patterns match nothing.
#include <gtest/gtest.h>

#include "common/glob.h"

namespace wendloft::glob {
namespace {

// One table covers stars, single characters, bracket classes and escapes, as well as patterns too
// broken to match. The last two rows differ only in the final b of the text, so the answer must
// stay right while the search stays fast.
TEST(Glob, Match) {
  struct Case {
    const char* pattern;
    const char* text;
    bool match;
  };
  // The accented row splits its literal because a hex escape swallows following hex digits, and c
  // is one. It expects ? to consume both bytes of one UTF-8 character.
  const Case cases[] = {
      {"*.log", "app.log", true},       {"*.log", "dir/app.log", false}, {"src/*.c", "src/a.c", true},
      {"a?c", "abc", true},             {"a?c", "a/c", false},           {"a?c", "a\xC3\xA9" "c", true},
      {"[a-c]x", "bx", true},           {"[^a-c]x", "bx", false},        {"[^a-c]x", "dx", true},
      {"\\*", "*", true},               {"\\*", "a", false},             {"*", "", true},
      {"**/x", "a/x", true},            {"[", "[", false},               {"*[", "a[", false},
      {"a\\", "a", false},              {"[]]", "]", false},              {"[]", "]", false},
      {"*.[ch]", "main.c", true},       {"*.[ch]", "main.o", false},
      {"*/*x", "ab/cx", true},          {"a*/b*c", "ax/b/c", false},     {"*b*", "a/b", false},
      // Many stars against a long name that almost matches: once took exponential time.
      {"*a*a*a*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaa", false},
      {"*a*a*a*a*a*a*a*a*a*a*a*b", "aaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaaab", true},
  };
  for (const auto& c : cases) EXPECT_EQ(match(c.pattern, c.text), c.match) << c.pattern << " ~ " << c.text;
}

// Validity is judged without a text, so a range lacking its upper end, as in [z-], is refused
// outright.
TEST(Glob, Validity) {
  EXPECT_TRUE(isValid("src/*.[ch]"));
  EXPECT_FALSE(isValid("[abc"));
  EXPECT_FALSE(isValid("x\\"));
  EXPECT_FALSE(isValid("[z-]"));
}

}  // namespace
}  // namespace wendloft::glob
