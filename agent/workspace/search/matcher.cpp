/*
 * Turns a query into two RE2 expressions at construction, or throws if the pattern does not
 * compile. mayMatchSomeLine then tests a whole text in one go, and matches finds the byte ranges
 * within a single line. An empty query matches nothing in either.
 */
#include "workspace/search/matcher.h"

#include <re2/re2.h>

#include "common/utf8.h"
#include "protocol/errors.h"
#include "workspace/errors.h"

namespace wendloft::workspace {
namespace {

std::unique_ptr<re2::RE2> compile(const std::string& pattern) {
  re2::RE2::Options options;
  options.set_log_errors(false);  // a client's bad pattern is answered, not logged
  auto re = std::make_unique<re2::RE2>(pattern, options);
  if (!re->ok()) throw errors::invalidSearchRegex(re->error());
  return re;
}

// Bytes taken by the character at `at` (1 for a byte that starts no valid sequence).
std::size_t characterWidth(std::string_view s, std::size_t at) {
  const std::size_t n = utf8::sequenceLength(s, at);
  return n == 0 ? 1 : n;
}

}  // namespace

SearchMatcher::SearchMatcher(std::string_view query, bool matchCase, bool wholeWord, bool regex)
    : query_(query) {
  std::string pattern = regex ? std::string(query) : re2::RE2::QuoteMeta(query);
  // The group makes both boundaries apply to every alternative: without it, a|b would become
  // \ba|b\b.
  if (wholeWord) pattern = "\\b(?:" + pattern + ")\\b";
  if (!matchCase) pattern = "(?i)" + pattern;
  line_ = compile(pattern);
  anyLine_ = compile("(?m)" + pattern);
}

// Defined here because destroying the unique_ptr members needs the complete RE2 type, which the
// header only forward-declares.
SearchMatcher::~SearchMatcher() = default;

std::vector<protocol::SearchMatchRange> SearchMatcher::matches(std::string_view line) const {
  std::vector<protocol::SearchMatchRange> out;
  if (query_.empty()) return out;
  const re2::StringPiece text(line.data(), line.size());
  std::size_t pos = 0;
  std::ptrdiff_t previousEnd = -1;
  // Reaching line.size() lets a pattern such as $ match at the end.
  while (pos <= line.size()) {
    re2::StringPiece m;
    if (!line_->Match(text, pos, line.size(), re2::RE2::UNANCHORED, &m, 1)) break;
    const auto start = static_cast<std::size_t>(m.data() - line.data());
    const std::size_t end = start + m.size();
    bool accept = true;
    // True only for an empty match at pos, where the scan must be pushed forward or it would loop
    // forever. With a* on "baac", the ranges kept are (0,0), (1,2) and (4,0); the empty match at 3
    // is dropped.
    if (end == pos) {
      // An empty match right where the previous one ended is the same place seen twice.
      if (static_cast<std::ptrdiff_t>(start) == previousEnd) accept = false;
      pos += pos < line.size() ? characterWidth(line, pos) : 1;
    } else {
      pos = end;
    }
    previousEnd = static_cast<std::ptrdiff_t>(end);
    if (accept) out.push_back({static_cast<int>(start), static_cast<int>(end - start)});
  }
  return out;
}

bool SearchMatcher::mayMatchSomeLine(std::string_view text) const {
  if (query_.empty()) return false;
  return re2::RE2::PartialMatch(re2::StringPiece(text.data(), text.size()), *anyLine_);
}

}  // namespace wendloft::workspace
