// Lexical path rules shared by every subsystem: cleaning, joining and relative paths with "/"
// separators, with the same results on macOS and Linux. No disk access, no state.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wendloft::path {

// Shortest equivalent path: doubled separators, "." and resolvable ".." removed; "" is ".".
std::string clean(std::string_view p);
// `a` and `b` joined with one separator and cleaned; an empty part is skipped.
std::string join(std::string_view a, std::string_view b);
// The path of `target` relative to `base` (both cleaned first), or nothing when one is
// absolute and the other is not, or when `base` has ".." elements that cannot be undone.
std::optional<std::string> relative(std::string_view base, std::string_view target);
bool isAbsolute(std::string_view p);
// The last element ("/" for the root, "." for an empty path).
std::string baseName(std::string_view p);
// Everything but the last element, cleaned.
std::string dirName(std::string_view p);
// `p` made absolute against `cwd` and cleaned.
std::string absoluteFrom(std::string_view cwd, std::string_view p);
// True when `p` equals `root` or lies below it, judged lexically.
bool isSameOrDescendant(std::string_view p, std::string_view root);

}  // namespace wendloft::path
