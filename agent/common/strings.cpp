/*
 * Handles text byte by byte with ASCII rules, so results do not depend on the locale. trim and
 * split return views into the caller's text, which must outlive them, while toLower and quote
 * build new strings. toLower and equalsIgnoringCase share one case rule and therefore agree on
 * which letters match.
 */
#include "common/strings.h"

#include "common/utf8.h"

namespace wendloft::strings {

namespace {
bool isSpace(char c) {
  return c == ' ' || c == '\t' || c == '\n' || c == '\r' || c == '\v' || c == '\f';
}
char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }
}  // namespace

std::string_view trim(std::string_view s) {
  while (!s.empty() && isSpace(s.front())) s.remove_prefix(1);
  while (!s.empty() && isSpace(s.back())) s.remove_suffix(1);
  return s;
}

// Empty parts are kept: "a,,b" gives "a", "" and "b", and empty text gives one empty part. After a
// trailing separator start equals the size, which substr accepts.
std::vector<std::string_view> split(std::string_view s, char separator) {
  std::vector<std::string_view> parts;
  std::size_t start = 0;
  while (true) {
    const std::size_t at = s.find(separator, start);
    if (at == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, at - start));
    start = at + 1;
  }
}

std::string toLower(std::string_view s) {
  std::string out(s);
  for (auto& c : out) c = lower(c);
  return out;
}

bool equalsIgnoringCase(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (std::size_t i = 0; i < a.size(); ++i) {
    if (lower(a[i]) != lower(b[i])) return false;
  }
  return true;
}

std::string quote(std::string_view s) {
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (std::size_t i = 0; i < s.size();) {
    // Plain char may be signed; without the cast, bytes from 0x80 up could be negative, failing
    // the range tests and indexing outside kHex.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c >= 0x80) {
      // A valid sequence is copied whole. Otherwise only this one byte is escaped, so 0xff becomes
      // \xff and scanning resumes at the next byte.
      if (const std::size_t n = utf8::sequenceLength(s, i); n != 0) {
        out.append(s.substr(i, n));
        i += n;
        continue;
      }
    }
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      default:
        if (c < 0x20 || c == 0x7f || c >= 0x80) {
          out += "\\x";
          out += kHex[c >> 4];
          out += kHex[c & 0xF];
        } else {
          out += static_cast<char>(c);
        }
    }
    ++i;
  }
  out += '"';
  return out;
}

}  // namespace wendloft::strings
