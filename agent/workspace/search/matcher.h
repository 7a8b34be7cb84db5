// The built-in search's matcher: the query turned into one RE2 expression (escaped unless it is
// a regular expression, wrapped in word boundaries, made case-blind) and the byte ranges of
// its matches in a line. Immutable once built; RE2 objects may be shared between threads.
#pragma once

#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/search_records.h"

namespace re2 {
class RE2;
}

namespace wendloft::workspace {

class SearchMatcher {
 public:
  // Throws invalid_search_regex with the compiler's message.
  SearchMatcher(std::string_view query, bool matchCase, bool wholeWord, bool regex);
  ~SearchMatcher();

  // Every non-overlapping match from left to right; an empty match counts, except one that
  // touches the end of the match before it.
  std::vector<protocol::SearchMatchRange> matches(std::string_view line) const;

  // False only when no line of `text` can match, so a whole file can be passed over cheaply.
  // `text` must not hold carriage returns (line ends are then not what the line matcher sees).
  bool mayMatchSomeLine(std::string_view text) const;

 private:
  std::string query_;
  std::unique_ptr<re2::RE2> line_;
  std::unique_ptr<re2::RE2> anyLine_;  // the same pattern with ^ and $ at every line
};

}  // namespace wendloft::workspace
