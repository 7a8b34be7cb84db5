// How answers from the built-in fallback are marked when a language server could not give its
// own: diagnostics carry the fallback source (or one note naming the failure), completions
// name the failure in their detail. Pure functions over records; safe from any thread.
#pragma once

#include <string_view>
#include <vector>

#include "protocol/intel_records.h"

namespace wendloft::lsp {

inline constexpr std::string_view kFallbackSource = "Wendloft fallback";
inline constexpr std::string_view kSilentServerSource = "Wendloft LSP";

// Every item's source becomes "Wendloft fallback"; an empty list becomes one "info" item at
// 1:1 saying "Using fallback diagnostics: <error>".
std::vector<protocol::Diagnostic> markFallback(std::vector<protocol::Diagnostic> list,
                                               std::string_view error);

// " (fallback: <error>)" appended to every item's detail.
std::vector<protocol::CompletionItem> markFallbackCompletions(
    std::vector<protocol::CompletionItem> items, std::string_view error);

// The answer when a server published nothing in time: the built-in findings as they are, or
// one "info" item at 1:1 saying so when there are none.
std::vector<protocol::Diagnostic> silentServerDiagnostics(
    std::vector<protocol::Diagnostic> builtIn);

}  // namespace wendloft::lsp
