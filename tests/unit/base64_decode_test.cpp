// Decoding Base64 of either alphabet, with or without padding, against bytes encoded here.
#include <gtest/gtest.h>

#include <string>

#include "common/encoding.h"

namespace wendloft::encoding {
namespace {

// Pins base64Decode from two sides: fixed texts, where nullopt marks a refusal, and round trips
// through the two encoders.
TEST(Base64Decode, DecodesBothAlphabetsWithAndWithoutPadding) {
  const struct {
    std::string text;
    std::optional<std::string> want;
  } cases[] = {
      {"", ""},
      {"TQ==", "M"},
      {"TWE=", "Ma"},
      {"TWFu", "Man"},
      {"TQ", "M"},
      {"TWE", "Ma"},
      {"+/+/", "\xfb\xff\xbf"},
      {"-_-_", "\xfb\xff\xbf"},
      {"T", std::nullopt},
      {"TWFuT", std::nullopt},
      {"TW$u", std::nullopt},
      {"TWFu TWFu", std::nullopt},
      {"TW=u", std::nullopt},
      {"TWF\xc3", std::nullopt},
      {std::string("TW\0u", 4), std::nullopt},
  };
  for (const auto& c : cases) EXPECT_EQ(base64Decode(c.text), c.want) << c.text;
}

TEST(Base64Decode, RoundTripsEveryLengthAndByte) {
  std::string bytes;
  for (int i = 0; i < 300; ++i) {
    EXPECT_EQ(base64Decode(base64(bytes)), bytes) << i;
    EXPECT_EQ(base64Decode(base64UrlNoPad(bytes)), bytes) << i;
    // The multiplier 37 is odd, so any 256 consecutive steps add each byte value once: 11, 48, 85
    // and so on. The checks run before the append, so lengths 0 to 299 are covered.
    bytes += static_cast<char>(i * 37 + 11);
  }
}

}  // namespace
}  // namespace wendloft::encoding
