/*
 * Finds one member by walking the text with a cursor that only moves forward, stepping over
 * strings and whole values without decoding them. topLevelMember drives the Scanner through key,
 * colon, value and comma, and stops at the first match, so text after that member is never looked
 * at. The result is a view into the caller's text and is valid only as long as that text.
 */
#include "protocol/json_scan.h"

#include <cstddef>

namespace wendloft::protocol {
namespace {

class Scanner {
 public:
  explicit Scanner(std::string_view text) : text_(text) {}

  bool atEnd() const { return pos_ >= text_.size(); }
  // The '\0' at the end matches none of the characters passed to take(), so take() fails there
  // without a bounds check of its own.
  char peek() const { return atEnd() ? '\0' : text_[pos_]; }
  std::size_t pos() const { return pos_; }
  std::string_view slice(std::size_t from) const { return text_.substr(from, pos_ - from); }

  void skipSpace() {
    while (!atEnd() && (peek() == ' ' || peek() == '\t' || peek() == '\n' || peek() == '\r')) {
      ++pos_;
    }
  }
  bool take(char c) {
    if (peek() != c) return false;
    ++pos_;
    return true;
  }
  // At an opening quote: moves past the closing one.
  bool skipString() {
    if (!take('"')) return false;
    while (!atEnd()) {
      const char c = text_[pos_++];
      if (c == '\\') {
        // Steps over the escaped character so that \" does not close the string. After a trailing
        // backslash pos_ ends one past the size; the loop then stops and returns false, so no
        // slice is taken from there.
        ++pos_;
      } else if (c == '"') {
        return true;
      }
    }
    return false;
  }
  // Moves past one value of any kind; nested containers are skipped by counting brackets.
  bool skipValue() {
    if (peek() == '"') return skipString();
    if (peek() == '{' || peek() == '[') {
      int depth = 0;
      while (!atEnd()) {
        const char c = peek();
        if (c == '"') {
          if (!skipString()) return false;
          continue;
        }
        ++pos_;
        if (c == '{' || c == '[') ++depth;
        // Bracket kinds are not matched against each other. In [{"a":1}] depth goes 1, 2, 1, 0 and
        // the scan ends after the last bracket.
        if ((c == '}' || c == ']') && --depth == 0) return true;
      }
      return false;
    }
    const std::size_t start = pos_;
    while (!atEnd() && peek() != ',' && peek() != '}' && peek() != ']' && peek() != ' ' &&
           peek() != '\t' && peek() != '\n' && peek() != '\r') {
      ++pos_;
    }
    // An empty scalar, as in {"a":}, is a failure.
    return pos_ > start;
  }

 private:
  std::string_view text_;
  std::size_t pos_ = 0;
};

}  // namespace

std::optional<std::string_view> topLevelMember(std::string_view text, std::string_view key) {
  Scanner s(text);
  s.skipSpace();
  if (!s.take('{')) return std::nullopt;
  s.skipSpace();
  if (s.take('}')) return std::nullopt;
  for (;;) {
    s.skipSpace();
    const std::size_t keyStart = s.pos();
    if (!s.skipString()) return std::nullopt;
    const std::string_view name = s.slice(keyStart);
    s.skipSpace();
    if (!s.take(':')) return std::nullopt;
    s.skipSpace();
    const std::size_t valueStart = s.pos();
    if (!s.skipValue()) return std::nullopt;
    // A name written with escapes is never one of the plain keys callers look for.
    if (name.size() == key.size() + 2 && name.substr(1, key.size()) == key) {
      return s.slice(valueStart);
    }
    s.skipSpace();
    if (s.take('}')) return std::nullopt;
    if (!s.take(',')) return std::nullopt;
  }
}

}  // namespace wendloft::protocol
