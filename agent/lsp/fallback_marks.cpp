/*
 * Takes lists by value, marks them as built-in results or fills an empty diagnostics list with one
 * explanatory item, and returns them.
 */
#include "lsp/fallback_marks.h"

#include <string>

namespace wendloft::lsp {

std::vector<protocol::Diagnostic> markFallback(std::vector<protocol::Diagnostic> list,
                                               std::string_view error) {
  if (list.empty()) {
    list.push_back({1, 1, "info", "Using fallback diagnostics: " + std::string(error),
                    std::string(kFallbackSource)});
    return list;
  }
  // Replaces whatever source the item had; position, severity and message stay.
  for (auto& item : list) item.source = kFallbackSource;
  return list;
}

std::vector<protocol::CompletionItem> markFallbackCompletions(
    std::vector<protocol::CompletionItem> items, std::string_view error) {
  const std::string note = " (fallback: " + std::string(error) + ")";
  // An item without a detail ends up with the note alone, its leading blank included.
  for (auto& item : items) item.detail += note;
  return items;
}

std::vector<protocol::Diagnostic> silentServerDiagnostics(
    std::vector<protocol::Diagnostic> builtIn) {
  if (!builtIn.empty()) return builtIn;
  builtIn.push_back({1, 1, "info", "Language server did not publish diagnostics before timeout.",
                     std::string(kSilentServerSource)});
  return builtIn;
}

}  // namespace wendloft::lsp
