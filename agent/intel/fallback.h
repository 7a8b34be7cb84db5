// The built-in intelligence used when no language server answers: a lint for trailing white
// space and unbalanced brackets, and completions from the language's keywords and the file's
// own identifiers. Pure functions of the text; safe to call from any thread at once.
#pragma once

#include <cstddef>
#include <string_view>
#include <vector>

#include "protocol/intel_records.h"

namespace wendloft::intel {

inline constexpr std::string_view kLintSource = "Wendloft lint";
// Findings kept from the lines of one text. A text full of closing brackets would otherwise
// answer with a hundred times its own size; the closing "unclosed brackets" warning is still
// added after the cap, as it is computed over the whole text.
inline constexpr std::size_t kMaxLineDiagnostics = 1000;
// Identifier matches of one text that feed the completions.
inline constexpr std::size_t kMaxIdentifiers = 2000;
inline constexpr std::size_t kMaxCompletions = 40;

// Lint findings line by line (lines split on line feeds, numbered from 1; columns are 1-based
// byte offsets), the unclosed-bracket warning last.
std::vector<protocol::Diagnostic> diagnostics(std::string_view text);

// Keywords of `language` and identifiers of `text` (ASCII, three or more characters) whose
// lower-cased form begins with the lower-cased `prefix`, sorted by label, the first 40.
std::vector<protocol::CompletionItem> completions(std::string_view language, std::string_view text,
                                                  std::string_view prefix);

}  // namespace wendloft::intel
