// Benchmarks of the built-in fallback intelligence on a 1 MB source file: its lint and its
// completions, each against a plain loop doing the same scan and building the same answer (a
// hand-written identifier scanner in place of RE2). Both sides are checked to agree before
// anything is timed. Goal: the fallback takes at most 1.5 times its plain loop.
// The identifiers must be found with RE2 and its pattern, which costs far more per match than a
// hand scanner, so the completions are also timed against the floor of that rule: the plain
// loop with RE2 in place of its scanner.
#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include <re2/re2.h>

#include "intel/fallback.h"
#include "intel/keywords.h"

namespace {

constexpr std::size_t kFileBytes = 1'000'000;

// TypeScript-like lines with many distinct identifiers, a little trailing white space, a few
// stray closing brackets and one bracket left open at the end.
const std::string& sourceFile() {
  static const std::string text = [] {
    std::string out;
    out.reserve(kFileBytes + 200);
    for (int i = 0; out.size() < kFileBytes; ++i) {
      const std::string n = std::to_string(i);
      switch (i % 4) {
        case 0:
          out += "export function handler" + n + "(request: Request" + n + ", items: Item[]) {";
          break;
        case 1:
          out +=
              "  const value" + n + " = compute(items[" + n + "], { key: \"name\", limit: 40 });";
          break;
        case 2:
          out += "  if (value" + n + " > " + n + ") return [value, other].map((x) => x * 2);";
          break;
        default:
          out += "}";
      }
      if (i % 50 == 0) out += "  ";
      if (i % 333 == 0) out += ")";
      out += "\n";
    }
    out += "const tail = open(\n";
    return out;
  }();
  return text;
}

// ---- plain loops -------------------------------------------------------------------------

std::vector<wendloft::protocol::Diagnostic> plainDiagnostics(std::string_view text) {
  std::vector<wendloft::protocol::Diagnostic> out;
  const auto add = [&](std::size_t line, std::size_t column, const char* severity,
                       const char* message) {
    out.push_back({static_cast<std::int64_t>(line), static_cast<std::int64_t>(column), severity,
                   message, "Wendloft lint"});
  };
  std::size_t depth = 0;
  std::size_t lineNumber = 0;
  std::size_t start = 0;
  while (true) {
    std::size_t end = text.find('\n', start);
    const bool last = end == std::string_view::npos;
    if (last) end = text.size();
    ++lineNumber;
    if (end > start && (text[end - 1] == ' ' || text[end - 1] == '\t')) {
      add(lineNumber, end - start, "warning", "Trailing whitespace");
    }
    for (std::size_t i = start; i < end; ++i) {
      const char c = text[i];
      if (c == '(' || c == '[' || c == '{') {
        ++depth;
      } else if (c == ')' || c == ']' || c == '}') {
        if (depth > 0) {
          --depth;
        } else {
          add(lineNumber, text.find(c, start) - start + 1, "error", "Unmatched closing bracket");
        }
      }
    }
    if (last) break;
    start = end + 1;
  }
  if (depth > 0) add(lineNumber, 1, "warning", "File has unclosed brackets");
  return out;
}

bool isIdentifierStart(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || c == '_';
}
bool isIdentifierPart(char c) { return isIdentifierStart(c) || (c >= '0' && c <= '9'); }

using Labels = std::map<std::string_view, bool>;  // true for identifiers

void scanByHand(std::string_view text, Labels& labels) {
  std::size_t found = 0;
  for (std::size_t i = 0; i < text.size() && found < wendloft::intel::kMaxIdentifiers;) {
    if (!isIdentifierStart(text[i])) {
      ++i;
      continue;
    }
    std::size_t end = i + 1;
    while (end < text.size() && isIdentifierPart(text[end])) ++end;
    if (end - i >= 3) {
      labels[text.substr(i, end - i)] = true;
      ++found;
    }
    i = end;
  }
}

void scanWithRe2(std::string_view text, Labels& labels) {
  static const re2::RE2 pattern("[A-Za-z_][A-Za-z0-9_]{2,}");
  const re2::StringPiece input(text.data(), text.size());
  std::size_t pos = 0;
  for (std::size_t found = 0; found < wendloft::intel::kMaxIdentifiers && pos < text.size();
       ++found) {
    re2::StringPiece match;
    if (!pattern.Match(input, pos, text.size(), re2::RE2::UNANCHORED, &match, 1)) break;
    labels[std::string_view(match.data(), match.size())] = true;
    pos = static_cast<std::size_t>(match.data() - text.data()) + match.size();
  }
}

std::vector<wendloft::protocol::CompletionItem> plainCompletions(std::string_view language,
                                                                 std::string_view text,
                                                                 bool withRe2 = false) {
  Labels labels;
  for (std::string_view keyword : wendloft::intel::keywordsFor(language)) labels[keyword] = false;
  if (withRe2) {
    scanWithRe2(text, labels);
  } else {
    scanByHand(text, labels);
  }
  std::vector<wendloft::protocol::CompletionItem> out;
  const std::string keywordDetail = std::string(language) + " keyword";
  for (const auto& [label, isIdentifier] : labels) {
    if (out.size() == wendloft::intel::kMaxCompletions) break;
    out.push_back({std::string(label), isIdentifier ? "Identifier in current file" : keywordDetail,
                   isIdentifier ? "text" : "keyword", std::string(label)});
  }
  return out;
}

// ---- benchmarks ----------------------------------------------------------------------------

// Exits the program when the two sides disagree: a faster wrong answer proves nothing.
void checkAgreement() {
  const std::string& text = sourceFile();
  const auto diagnostics = wendloft::intel::diagnostics(text);
  if (diagnostics != plainDiagnostics(text) || diagnostics.empty()) {
    std::fprintf(stderr, "fallback and plain diagnostics differ\n");
    std::exit(1);
  }
  const auto completions = wendloft::intel::completions("typescript", text, "");
  if (completions != plainCompletions("typescript", text) ||
      completions != plainCompletions("typescript", text, /*withRe2=*/true)) {
    std::fprintf(stderr, "fallback and plain completions differ\n");
    std::exit(1);
  }
}

const bool kAgreed = (checkAgreement(), true);

void BM_FallbackDiagnostics(benchmark::State& state) {
  const std::string& text = sourceFile();
  for (auto _ : state) benchmark::DoNotOptimize(wendloft::intel::diagnostics(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_FallbackDiagnostics)->Unit(benchmark::kMicrosecond);

void BM_PlainDiagnostics(benchmark::State& state) {
  const std::string& text = sourceFile();
  for (auto _ : state) benchmark::DoNotOptimize(plainDiagnostics(text));
  state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
}
BENCHMARK(BM_PlainDiagnostics)->Unit(benchmark::kMicrosecond);

void BM_FallbackCompletions(benchmark::State& state) {
  const std::string& text = sourceFile();
  for (auto _ : state)
    benchmark::DoNotOptimize(wendloft::intel::completions("typescript", text, ""));
}
BENCHMARK(BM_FallbackCompletions)->Unit(benchmark::kMicrosecond);

void BM_PlainCompletions(benchmark::State& state) {
  const std::string& text = sourceFile();
  for (auto _ : state) benchmark::DoNotOptimize(plainCompletions("typescript", text));
}
BENCHMARK(BM_PlainCompletions)->Unit(benchmark::kMicrosecond);

void BM_PlainCompletionsWithRe2(benchmark::State& state) {
  const std::string& text = sourceFile();
  for (auto _ : state) {
    benchmark::DoNotOptimize(plainCompletions("typescript", text, /*withRe2=*/true));
  }
}
BENCHMARK(BM_PlainCompletionsWithRe2)->Unit(benchmark::kMicrosecond);

}  // namespace
