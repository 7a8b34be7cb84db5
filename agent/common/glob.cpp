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
  for (std::size_t k = 1; k < n; ++k)
    cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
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

// Matches the one token at p[pi] ('?', a class, an escaped or plain character) against the one
// character at t[ti]; on success moves both past them.
bool matchOne(std::string_view p, std::size_t& pi, std::string_view t, std::size_t& ti) {
  if (pi >= p.size() || ti >= t.size()) return false;
  std::size_t pNext = pi;
  std::size_t tNext = ti;
  const char32_t ch = nextChar(t, tNext);
  if (p[pNext] == '?') {
    if (ch == '/') return false;
    ++pNext;
  } else if (p[pNext] == '[') {
    ++pNext;
    if (ch == '/' || matchClass(p, pNext, ch) != Result::kMatch) return false;
  } else {
    if (p[pNext] == '\\') ++pNext;
    if (nextChar(p, pNext) != ch) return false;
  }
  pi = pNext;
  ti = tNext;
  return true;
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

// One pass that only ever goes back to the latest '*': every other token matches exactly one
// character, and none of them nor '*' matches '/', so when a later star fails no longer match of
// an earlier one can help (it would have to cover a '/' too). Trying every split of every star
// instead takes time exponential in the number of stars ("*a*a*a*a*b" against a long name).
bool match(std::string_view pattern, std::string_view text) {
  if (!isValid(pattern)) return false;
  constexpr std::size_t kNoStar = std::string_view::npos;
  std::size_t pi = 0, ti = 0;
  std::size_t starP = kNoStar, starT = 0;  // the pattern after the latest '*' and where it began
  while (true) {
    if (pi < pattern.size() && pattern[pi] == '*') {
      while (pi < pattern.size() && pattern[pi] == '*') ++pi;
      starP = pi;
      starT = ti;
      continue;
    }
    if (pi == pattern.size() && ti == text.size()) return true;
    if (matchOne(pattern, pi, text, ti)) continue;
    // The latest star takes one more character, within its path element.
    if (starP == kNoStar || starT >= text.size() || text[starT] == '/') return false;
    nextChar(text, starT);
    pi = starP;
    ti = starT;
  }
}

}  // namespace wendloft::glob
