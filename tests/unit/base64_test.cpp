// Base64 encoding and strict URL-safe decoding: every length through the grouped fast paths and
// their tails, a bad character at every position, and the refusals (padding, standard alphabet,
// a lone final character).
#include <gtest/gtest.h>

#include <string>

#include "common/encoding.h"
#include "common/encoding.h"

namespace wendloft::encoding {
namespace {

// Bytes with every value, so both alphabets' last characters and all bit patterns occur.
std::string sample(std::size_t size) {
  std::string s(size, '\0');
  for (std::size_t i = 0; i < size; ++i) s[i] = static_cast<char>((i * 151 + 7) & 0xFF);
  return s;
}

TEST(Base64, KnownTexts) {
  struct Case {
    std::string bytes, standard, urlSafe;
  };
  const Case cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg"},
      {"fo", "Zm8=", "Zm8"},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
      {"\xfb\xff\xbf\xfb\xff\xbf\xfb\xff\xbf", "+/+/+/+/+/+/", "-_-_-_-_-_-_"},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64(c.bytes), c.standard);
    EXPECT_EQ(base64UrlNoPad(c.bytes), c.urlSafe);
    EXPECT_EQ(base64UrlNoPadDecode(c.urlSafe), c.bytes);
    EXPECT_EQ(base64Decode(c.standard), c.bytes);
  }
}

TEST(Base64, EveryLengthRoundTripsAndEveryBadCharacterIsFound) {
  for (std::size_t size = 0; size <= 64; ++size) {
    SCOPED_TRACE(size);
    const std::string bytes = sample(size);
    const std::string text = base64UrlNoPad(bytes);
    ASSERT_EQ(text.size(), (size * 4 + 2) / 3);
    EXPECT_EQ(base64UrlNoPadDecode(text), bytes);
    EXPECT_EQ(base64Decode(base64(bytes)), bytes);
    for (std::size_t at = 0; at < text.size(); ++at) {
      for (const char bad : {'+', '/', '=', '*', '\0', '\x80'}) {
        std::string broken = text;
        broken[at] = bad;
        std::size_t offset = 999;
        EXPECT_FALSE(base64UrlNoPadDecode(broken, &offset).has_value());
        EXPECT_EQ(offset, at);
      }
    }
  }
}

TEST(Base64, LoneFinalCharacterAndPaddingAreRefused) {
  std::size_t offset = 0;
  EXPECT_FALSE(base64UrlNoPadDecode("Zm9vY", &offset).has_value());
  EXPECT_EQ(offset, 4u);
  EXPECT_FALSE(base64UrlNoPadDecode("Zg==", &offset).has_value());
  EXPECT_EQ(offset, 2u);
}

}  // namespace
}  // namespace wendloft::encoding
