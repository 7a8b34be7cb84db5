// UTF-8 validation shared by the JSON writer (which repairs invalid bytes), the file decoder
// and the stream readers that must not cut a character in two. Pure functions.
#pragma once

#include <cstddef>
#include <string_view>

namespace wendloft::utf8 {

// Length (2 to 4) of the valid multi-byte sequence starting at s[i], or 0 when the bytes there
// are not one (an ASCII byte also gives 0).
std::size_t sequenceLength(std::string_view s, std::size_t i);
bool isValid(std::string_view s);
// The length of `s` without a trailing, incomplete multi-byte sequence that more bytes could
// still complete: what can be passed on now without splitting a character.
std::size_t completePrefixLength(std::string_view s);

}  // namespace wendloft::utf8
