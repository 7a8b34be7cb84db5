// Byte limits on texts shown to the client (tool output, session titles and previews). A cut
// that would split a multi-byte UTF-8 character moves back to that character's first byte, so
// a clamped text stays valid UTF-8 and never ends in half a character. Pure functions.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

namespace wendloft::claude {

// The longest prefix of `text` of at most `maxBytes` bytes that does not end inside a character.
std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes);

// Trimmed; when still longer than `maxBytes`, the cut prefix trimmed again plus "…".
std::string clampPreview(std::string_view text, std::size_t maxBytes);

}  // namespace wendloft::claude
