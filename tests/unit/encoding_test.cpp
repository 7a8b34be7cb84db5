// Base64 decoding in its two forms: lenient (standard or URL-safe, padding optional) for what
// tools print, strict URL-safe without padding, with the offset of the first bad byte, for keys.
#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "common/encoding.h"

namespace wendloft::encoding {
namespace {

TEST(Base64Decode, LenientAndStrictFormsTable) {
  struct Case {
    std::string text;
    std::optional<std::string> lenient;
    std::optional<std::string> strict;
    std::size_t badOffset;  // of the strict form, when it fails
  };
  const std::string bytes = "\x6b\xef\xdb";  // "a+/b" and "a-_b"
  const Case cases[] = {
      {"", "", "", 0},
      {"aGk", "hi", "hi", 0},
      {"aGk=", "hi", std::nullopt, 3},
      {"aGk==", "hi", std::nullopt, 3},
      {"a-_b", bytes, bytes, 0},
      {"a+/b", bytes, std::nullopt, 1},
      {"ab!d", std::nullopt, std::nullopt, 2},
      {"abcde", std::nullopt, std::nullopt, 4},
      {"a", std::nullopt, std::nullopt, 0},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(base64Decode(c.text), c.lenient) << c.text;
    std::size_t bad = 99;
    EXPECT_EQ(base64UrlNoPadDecode(c.text, &bad), c.strict) << c.text;
    if (!c.strict) {
      EXPECT_EQ(bad, c.badOffset) << c.text;
    }
  }
  // Whatever the encoders write, the decoders read back.
  using namespace std::string_literals;
  const std::string all = "\x00\x01\xfe\xff any bytes \xe2\x82\xac"s;
  for (std::size_t n = 0; n <= all.size(); ++n) {
    const std::string part = all.substr(0, n);
    EXPECT_EQ(base64Decode(base64(part)), part) << n;
    EXPECT_EQ(base64UrlNoPadDecode(base64UrlNoPad(part)), part) << n;
  }
}

}  // namespace
}  // namespace wendloft::encoding
