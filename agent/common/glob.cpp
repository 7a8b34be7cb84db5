#include "common/glob.h"

#include <optional>

#include "common/utf8.h"

namespace wendloft::glob {
namespace {

// Reads one code point at s[i] (an invalid byte counts as one character); advances i.
char32_t nextChar(std::string_view s, std::size_t& i) {
  const auto c = static_cast<unsigned char>(s[i]);
  const std::size_t n = c < 0x80 ? 0 : utf8::sequenceLength(s, i);
  if (n == 0) {
    ++i;
    return c;
  }
  char32_t cp = c & (n == 2 ? 0x1F : n == 3 ? 0x0F : 0x07);
  for (std::size_t k = 1; k < n; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += n;
  return cp;
}

enum class Result { kMatch, kNoMatch, kBad };

// Matches a class starting after '[' at p[pi]; on success pi is past the closing ']'.
Result matchClass(std::string_view p, std::size_t& pi, char32_t ch) {
  bool negated = false;
  if (pi < p.size() && p[pi] == '^') {
    negated = true;
    ++pi;
  }
  bool matched = false;
  bool first = true;
  while (true) {
    if (pi >= p.size()) return Result::kBad;
    if (p[pi] == ']' && !first) {
      ++pi;
      break;
    }
    first = false;
    const auto readOne = [&](char32_t& out) {
      if (pi >= p.size() || p[pi] == '-' || p[pi] == ']') return false;
      if (p[pi] == '\\') {
        if (++pi >= p.size()) return false;
      }
      out = nextChar(p, pi);
      return true;
    };
    char32_t lo = 0, hi = 0;
    if (!readOne(lo)) return Result::kBad;
    hi = lo;
    if (pi < p.size() && p[pi] == '-') {
      ++pi;
      if (!readOne(hi)) return Result::kBad;
    }
    if (lo <= ch && ch <= hi) matched = true;
  }
  return matched != negated ? Result::kMatch : Result::kNoMatch;
}

Result matchFrom(std::string_view p, std::size_t pi, std::string_view t, std::size_t ti) {
  while (pi < p.size()) {
    const char pc = p[pi];
    if (pc == '*') {
      while (pi < p.size() && p[pi] == '*') ++pi;
      // Try every split that stays within one path element.
      std::size_t k = ti;
      while (true) {
        const Result r = matchFrom(p, pi, t, k);
        if (r != Result::kNoMatch) return r;
        if (k >= t.size() || t[k] == '/') return Result::kNoMatch;
        nextChar(t, k);
      }
    }
    if (ti >= t.size()) {
      // Still report a malformed remainder as such.
      return isValid(p.substr(pi)) ? Result::kNoMatch : Result::kBad;
    }
    if (pc == '?') {
      if (t[ti] == '/') return Result::kNoMatch;
      ++pi;
      nextChar(t, ti);
      continue;
    }
    if (pc == '[') {
      ++pi;
      std::size_t save = ti;
      const char32_t ch = nextChar(t, save);
      if (ch == '/') return isValid(p.substr(pi - 1)) ? Result::kNoMatch : Result::kBad;
      const Result r = matchClass(p, pi, ch);
      if (r != Result::kMatch) return r;
      ti = save;
      continue;
    }
    if (pc == '\\') {
      if (++pi >= p.size()) return Result::kBad;
    }
    std::size_t pNext = pi;
    std::size_t tNext = ti;
    if (nextChar(p, pNext) != nextChar(t, tNext)) return Result::kNoMatch;
    pi = pNext;
    ti = tNext;
  }
  return ti == t.size() ? Result::kMatch : Result::kNoMatch;
}

}  // namespace

bool isValid(std::string_view p) {
  std::size_t i = 0;
  while (i < p.size()) {
    if (p[i] == '\\') {
      if (i + 1 >= p.size()) return false;
      i += 2;
    } else if (p[i] == '[') {
      ++i;
      if (matchClass(p, i, 0) == Result::kBad) return false;
    } else {
      ++i;
    }
  }
  return true;
}

bool match(std::string_view pattern, std::string_view text) {
  return matchFrom(pattern, 0, text, 0) == Result::kMatch;
}

}  // namespace wendloft::glob
