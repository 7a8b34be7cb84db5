/*
 * Shortens UTF-8 text to a byte limit without splitting a character.
 */
#include "claude/text_clamp.h"

#include "common/strings.h"
#include "common/utf8.h"

namespace wendloft::claude {

std::string_view utf8Prefix(std::string_view text, std::size_t maxBytes) {
  if (text.size() <= maxBytes) return text;
  const std::string_view cut = text.substr(0, maxBytes);
  return cut.substr(0, utf8::completePrefixLength(cut));
}

std::string clampPreview(std::string_view text, std::size_t maxBytes) {
  const std::string_view trimmed = strings::trim(text);
  if (trimmed.size() <= maxBytes) return std::string(trimmed);
  // Trimmed again because the cut may fall just after a space. The ellipsis adds three bytes
  // beyond maxBytes.
  std::string out(strings::trim(utf8Prefix(trimmed, maxBytes)));
  out += "…";
  return out;
}

}  // namespace wendloft::claude
