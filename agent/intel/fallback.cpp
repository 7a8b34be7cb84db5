/*
 * Derives lint findings and completions from the text alone. diagnostics() walks the lines once,
 * carrying a single bracket depth through scanBrackets() and gathering findings in a
 * LintCollector. completions() puts keywords and then identifier matches into a CompletionSet,
 * which filters, sorts and limits them. Working state is local to a call; the compiled pattern is
 * shared, and RE2 allows concurrent matching on it.
 */
#include "intel/fallback.h"

#include <re2/re2.h>

#include <array>
#include <map>
#include <string>

#include "intel/keywords.h"

namespace wendloft::intel {
namespace {

// Has two ways in: add() stops at the cap, while addFinal() goes past it, so a whole-text finding
// survives a flood of line findings.
class LintCollector {
 public:
  void add(std::size_t line, std::size_t column, const char* severity, const char* message) {
    if (lineFindings_ == kMaxLineDiagnostics) return;
    ++lineFindings_;
    push(line, column, severity, message);
  }
  void addFinal(std::size_t line, std::size_t column, const char* severity, const char* message) {
    push(line, column, severity, message);
  }
  // Moves the findings out, so it is meant to be the last call on a collector.
  std::vector<protocol::Diagnostic> take() { return std::move(out_); }

 private:
  void push(std::size_t line, std::size_t column, const char* severity, const char* message) {
    out_.push_back({static_cast<std::int64_t>(line), static_cast<std::int64_t>(column), severity,
                    message, std::string(kLintSource)});
  }
  std::vector<protocol::Diagnostic> out_;
  std::size_t lineFindings_ = 0;
};

// Scans one line with the bracket depth shared by the whole text. A closing bracket with
// nothing open is reported at the first occurrence of that character in its line; those
// offsets are found once per line, so a long line of stray brackets stays linear.
void scanBrackets(std::string_view line, std::size_t lineNumber, std::size_t& depth,
                  LintCollector& out) {
  constexpr std::size_t kUnknown = std::string_view::npos;
  std::array<std::size_t, 3> firstClosing{kUnknown, kUnknown, kUnknown};  // ) ] }
  const std::size_t size = line.size();
  for (std::size_t i = 0; i < size; ++i) {
    const char c = line[i];
    switch (c) {
      case '(':
      case '[':
      case '{':
        ++depth;
        break;
      case ')':
      case ']':
      case '}': {
        // The depth counts all three kinds together: "(]" gives no finding, while ")(" gives an
        // error and leaves depth 1 for the warning at the end.
        if (depth > 0) {
          --depth;
          break;
        }
        std::size_t& first = firstClosing[c == ')' ? 0 : c == ']' ? 1 : 2];
        // The search covers the whole line, including brackets already paired: in "())" the third
        // character is the stray one, but the finding points at column 2.
        if (first == kUnknown) first = line.find(c);
        out.add(lineNumber, first + 1, "error", "Unmatched closing bracket");
        break;
      }
      default:
        break;
    }
  }
}

const re2::RE2& identifierPattern() {
  // One leading character plus at least two more, so "ab" is passed over and "abc" is taken.
  static const re2::RE2 pattern("[A-Za-z_][A-Za-z0-9_]{2,}");
  return pattern;
}

// Changes only A to Z, whatever the locale; bytes of multi-byte characters stay as they are.
char asciiLower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool startsWithIgnoringCase(std::string_view label, std::string_view prefix) {
  if (label.size() < prefix.size()) return false;
  for (std::size_t i = 0; i < prefix.size(); ++i) {
    if (asciiLower(label[i]) != asciiLower(prefix[i])) return false;
  }
  return true;
}

enum class Origin { kKeyword, kIdentifier };

// Labels in byte order, each with where it came from last; every label points into the text or
// the keyword table, so nothing is copied until the answer is built.
class CompletionSet {
 public:
  explicit CompletionSet(std::string_view prefix) : prefix_(prefix) {}

  void add(std::string_view label, Origin origin) {
    // Identifier matches have at least three characters, so this drops only one-letter keywords.
    if (label.size() < 2) return;
    if (!prefix_.empty() && !startsWithIgnoringCase(label, prefix_)) return;
    // The later origin replaces the earlier one, while the label stays single.
    items_.insert_or_assign(label, origin);
  }

  std::vector<protocol::CompletionItem> take(std::string_view language) const {
    std::vector<protocol::CompletionItem> out;
    out.reserve(std::min(items_.size(), kMaxCompletions));
    const std::string keywordDetail = std::string(language) + " keyword";
    for (const auto& [label, origin] : items_) {
      // The map is in byte order, so capitals come before small letters, and the cap keeps the
      // first labels in that order, not the closest matches.
      if (out.size() == kMaxCompletions) break;
      if (origin == Origin::kKeyword) {
        out.push_back({std::string(label), keywordDetail, "keyword", std::string(label)});
      } else {
        out.push_back(
            {std::string(label), "Identifier in current file", "text", std::string(label)});
      }
    }
    return out;
  }

 private:
  std::string_view prefix_;
  std::map<std::string_view, Origin> items_;
};

}  // namespace

std::vector<protocol::Diagnostic> diagnostics(std::string_view text) {
  LintCollector out;
  std::size_t depth = 0;
  std::size_t lineNumber = 0;
  std::size_t start = 0;
  while (true) {
    const std::size_t newline = text.find('\n', start);
    // The last line needs no line feed. A text ending in one yields a further empty line, so "a\n"
    // counts as two, and empty text as one.
    const std::size_t end = newline == std::string_view::npos ? text.size() : newline;
    const std::string_view line = text.substr(start, end - start);
    ++lineNumber;
    if (!line.empty() && (line.back() == ' ' || line.back() == '\t')) {
      // The column is that of the last blank, not the first: "ab" followed by two spaces reports
      // column 4.
      out.add(lineNumber, line.size(), "warning", "Trailing whitespace");
    }
    scanBrackets(line, lineNumber, depth, out);
    if (newline == std::string_view::npos) break;
    start = newline + 1;
  }
  if (depth > 0) out.addFinal(lineNumber, 1, "warning", "File has unclosed brackets");
  return out.take();
}

std::vector<protocol::CompletionItem> completions(std::string_view language, std::string_view text,
                                                  std::string_view prefix) {
  CompletionSet set(prefix);
  // Keywords go in first, so one that also occurs in the text as an identifier match ends up
  // labelled as an identifier.
  for (std::string_view keyword : keywordsFor(language)) set.add(keyword, Origin::kKeyword);

  const re2::RE2& pattern = identifierPattern();
  const re2::StringPiece input(text.data(), text.size());
  std::size_t pos = 0;
  // Counts matches, not distinct or accepted labels: repeats and words that fail the prefix use up
  // the allowance too.
  for (std::size_t found = 0; found < kMaxIdentifiers && pos < text.size(); ++found) {
    re2::StringPiece match;
    if (!pattern.Match(input, pos, text.size(), re2::RE2::UNANCHORED, &match, 1)) break;
    set.add(std::string_view(match.data(), match.size()), Origin::kIdentifier);
    // Resumes just behind the match. A match is never empty, so each round moves forward and the
    // loop ends.
    pos = static_cast<std::size_t>(match.data() - text.data()) + match.size();
  }
  return set.take(language);
}

}  // namespace wendloft::intel
