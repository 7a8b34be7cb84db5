// The rules that describe files to the client: which names are hidden from listings, watches
// and searches, which language a file name stands for, how bytes decode into editable text,
// and the cheap metadata version used by listings and watch events. Pure functions.
#pragma once

#include <sys/stat.h>

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "workspace/manager.h"

namespace wendloft::workspace {

inline constexpr std::int64_t kOpenSizeLimit = 5'000'000;
inline constexpr std::size_t kBinarySniffBytes = 8'000;
inline constexpr std::int64_t kEditableSizeLimit = 1'000'000;
inline constexpr int kEditableLineLimit = 20'000;

std::string languageFor(std::string_view path);
bool shouldIgnore(const Root& root, std::string_view relativePath, std::string_view name);
bool ignoreMatch(std::string_view pattern, std::string_view relativePath, std::string_view name);
// Shell-style match where '*' and '?' never cross '/'; a malformed pattern matches nothing.
bool globMatch(std::string_view pattern, std::string_view text);

struct DecodedText {
  std::string_view text;  // a view into the bytes given
  std::string encoding;   // "utf-8", "utf-8-bom" or "unknown"
  bool ok = false;
};
DecodedText decodeText(std::string_view bytes);
// 0 for empty text, otherwise the number of line feeds plus one.
int lineCount(std::string_view text);
bool hasNulByte(std::string_view bytes);
// "stat:<size>:<mtime in ns>:<permission bits in octal>".
std::string statVersion(const struct stat& st);

}  // namespace wendloft::workspace
