/*
 * Shortens a text to its last bytes and then replaces what follows each marker, up to the next
 * blank, line break or "&", with a fixed word. Markers are matched without regard to ASCII case,
 * one marker after another over the whole text.
 */
#include "codex/redact.h"

#include <algorithm>

#include "common/strings.h"

namespace wendloft::codex {
namespace {

constexpr std::string_view kMarkers[] = {"token=", "Authorization:", "Bearer "};
constexpr std::string_view kRedacted = "[redacted]";

char lowerAscii(char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; }

bool isContinuationByte(char c) { return (static_cast<unsigned char>(c) & 0xC0) == 0x80; }

std::size_t findIgnoringCase(const std::string& text, std::string_view needle, std::size_t from) {
  const auto it = std::search(text.begin() + static_cast<std::ptrdiff_t>(from), text.end(),
                              needle.begin(), needle.end(), [](char a, char b) { return lowerAscii(a) == lowerAscii(b); });
  return it == text.end() ? std::string::npos : static_cast<std::size_t>(it - text.begin());
}

}  // namespace

std::string redactTail(std::string_view text, std::size_t maxBytes) {
  text = strings::trim(text);
  // A maxBytes of 0 means no limit. The limit applies before the replacements, so the result can
  // be longer than maxBytes.
  if (maxBytes > 0 && text.size() > maxBytes) {
    text.remove_prefix(text.size() - maxBytes);
    // A cut inside a multi-byte character leaves its continuation bytes first; drop them so the
    // tail stays valid UTF-8.
    std::size_t skip = 0;
    while (skip < 3 && skip < text.size() && isContinuationByte(text[skip])) ++skip;
    text.remove_prefix(skip);
  }
  std::string out(text);
  for (const auto marker : kMarkers) {
    std::size_t at = findIgnoringCase(out, marker, 0);
    while (at != std::string::npos) {
      const std::size_t valueStart = at + marker.size();
      // "token=abc&x=1" becomes "token=[redacted]&x=1": the marker and the delimiter stay.
      std::size_t valueEnd = out.find_first_of(" \t\r\n&", valueStart);
      if (valueEnd == std::string::npos) valueEnd = out.size();
      out.replace(valueStart, valueEnd - valueStart, kRedacted);
      // Continues behind the inserted word, so each round moves forward and the loop ends.
      at = findIgnoringCase(out, marker, valueStart + kRedacted.size());
    }
  }
  return out;
}

}  // namespace wendloft::codex
