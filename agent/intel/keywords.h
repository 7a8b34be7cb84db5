// The common keywords of each language the built-in completions know, keyed by the language id
// a request names. Read-only after its first use; safe from any thread.
#pragma once

#include <span>
#include <string_view>

namespace wendloft::intel {

// The keywords of `language` (exact name, e.g. "go", "shell"); empty for any other language.
std::span<const std::string_view> keywordsFor(std::string_view language);

}  // namespace wendloft::intel
