/*
 * Gives the facts a client is shown about a file: a language label, whether the entry is hidden,
 * how the bytes decode, how many lines they hold, and a version string built from metadata. Hiding
 * starts in shouldIgnore, which tries fixed names first and then hands the root's patterns one by
 * one to ignoreMatch, which turns to globMatch for patterns holding '*'. The other functions stand
 * alone. Nothing here opens a file or keeps state between calls; callers pass in names, bytes or a
 * filled stat.
 */
#include "workspace/file_rules.h"

#include <algorithm>
#include <array>
#include <charconv>
#include <cstring>
#include <utility>

#include "common/glob.h"
#include "common/path.h"
#include "common/strings.h"
#include "common/utf8.h"
#include "platform/stat_time.h"

namespace wendloft::workspace {

// Both tables hold lower-case keys, so the base name is lowered once up front: "src/Makefile"
// becomes "makefile" and gives "shell". Whole names are tried before extensions.
std::string languageFor(std::string_view p) {
  const std::string name = strings::toLower(path::baseName(p));
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 8> kWholeNames{{
      {"gemfile", "shell"}, {"podfile", "shell"}, {"makefile", "shell"}, {"rakefile", "shell"},
      {"dockerfile", "shell"}, {"package.json", "json"}, {"composer.json", "json"},
      {"tsconfig.json", "json"},
  }};
  for (const auto& [whole, language] : kWholeNames) {
    if (name == whole) return std::string(language);
  }
  // The last dot decides: "a.test.ts" is looked up as ".ts". A name that starts with its only dot
  // is all extension, which is how ".env" finds its entry.
  const auto dot = name.rfind('.');
  if (dot == std::string::npos) return "text";
  const std::string_view ext = std::string_view(name).substr(dot);
  static constexpr std::array<std::pair<std::string_view, std::string_view>, 45> kExtensions{{
      {".c", "c"},           {".h", "c"},          {".cc", "cpp"},         {".cpp", "cpp"},
      {".cxx", "cpp"},       {".hh", "cpp"},       {".hpp", "cpp"},        {".hxx", "cpp"},
      {".cs", "csharp"},     {".css", "css"},      {".less", "css"},       {".sass", "css"},
      {".scss", "css"},      {".go", "go"},        {".htm", "html"},       {".html", "html"},
      {".java", "java"},     {".js", "javascript"}, {".cjs", "javascript"}, {".mjs", "javascript"},
      {".jsx", "javascript"}, {".json", "json"},   {".jsonc", "json"},     {".ipynb", "json"},
      {".kt", "kotlin"},     {".kts", "kotlin"},   {".md", "markdown"},    {".mdx", "markdown"},
      {".markdown", "markdown"}, {".php", "php"},  {".py", "python"},      {".pyw", "python"},
      {".rb", "ruby"},       {".rs", "rust"},      {".sh", "shell"},       {".bash", "shell"},
      {".zsh", "shell"},     {".fish", "shell"},   {".env", "shell"},      {".sql", "sql"},
      {".swift", "swift"},   {".ts", "typescript"}, {".tsx", "typescript"}, {".yml", "yaml"},
      {".yaml", "yaml"},
  }};
  for (const auto& [extension, language] : kExtensions) {
    if (ext == extension) return std::string(language);
  }
  return "text";
}

bool globMatch(std::string_view pattern, std::string_view text) { return glob::match(pattern, text); }

bool ignoreMatch(std::string_view pattern, std::string_view relativePath, std::string_view name) {
  bool folderOnly = false;
  if (pattern.ends_with('/')) {
    folderOnly = true;
    pattern.remove_suffix(1);
  }
  if (pattern.starts_with('/')) pattern.remove_prefix(1);
  // Both "" and "/" come down to nothing here and must hide nothing.
  if (pattern.empty()) return false;
  const std::string withSlash = std::string(pattern) + "/";
  // Only an early way out, looser than the final test: for "logs/", the path "mylogs/a.txt" gets
  // past this line because it contains "logs/", and is turned down at the end.
  if (folderOnly && name != pattern && relativePath.find(withSlash) == std::string_view::npos) {
    return false;
  }
  if (name == pattern || relativePath == pattern) return true;
  if (pattern.find('*') != std::string_view::npos &&
      (globMatch(pattern, name) || globMatch(pattern, relativePath))) {
    return true;
  }
  // The slashes on both sides make the pattern a whole folder: "out" hides "out/a" and "src/out/a"
  // but not "layout/a".
  return relativePath.find("/" + withSlash) != std::string_view::npos ||
         relativePath.starts_with(withSlash);
}

bool shouldIgnore(const Root& root, std::string_view relativePath, std::string_view name) {
  static constexpr std::array<std::string_view, 8> kIgnoredNames{
      ".git", "node_modules", "DerivedData", ".build", "build", "dist", "target", ".next"};
  if (std::find(kIgnoredNames.begin(), kIgnoredNames.end(), name) != kIgnoredNames.end()) return true;
  // Catches entries deep under a nested folder, such as "app/node_modules/x/index.js", whose own
  // name is not on the list.
  if (relativePath.find("/.git/") != std::string_view::npos ||
      relativePath.find("/node_modules/") != std::string_view::npos) {
    return true;
  }
  for (const auto& pattern : root.ignorePatterns) {
    if (ignoreMatch(pattern, relativePath, name)) return true;
  }
  return false;
}

DecodedText decodeText(std::string_view bytes) {
  // The mark is itself valid UTF-8, so it must be tested before the general check, or it would
  // stay in the text.
  if (bytes.starts_with("\xEF\xBB\xBF")) return {bytes.substr(3), "utf-8-bom", true};
  if (utf8::isValid(bytes)) return {bytes, "utf-8", true};
  return {{}, "unknown", false};
}

// A closing line feed counts as starting one more line: "a\nb" and "a\n" both give 2.
int lineCount(std::string_view text) {
  if (text.empty()) return 0;
  // Counted in blocks small enough for one-byte counters per lane, a shape the compiler turns
  // into wide vector compares: several times faster than std::count on a 1 MB text.
  constexpr std::size_t kLanes = 16;
  // 16 lanes of 255 rows make 4080 bytes. A lane gains at most one per row, so it can reach 255
  // but not wrap to 0.
  constexpr std::size_t kBlock = kLanes * 255;
  std::size_t feeds = 0;
  const char* p = text.data();
  std::size_t left = text.size();
  while (left >= kLanes) {
    // Rounds down to whole rows. For 5000 bytes the passes take 4080 and then 912, leaving 8 for
    // the byte loop below.
    const std::size_t n = std::min(left, kBlock) / kLanes * kLanes;
    unsigned char lanes[kLanes] = {};
    for (std::size_t k = 0; k < n; k += kLanes) {
      for (std::size_t j = 0; j < kLanes; ++j) lanes[j] += p[k + j] == '\n' ? 1 : 0;
    }
    for (const unsigned char count : lanes) feeds += count;
    p += n;
    left -= n;
  }
  for (std::size_t k = 0; k < left; ++k) feeds += p[k] == '\n' ? 1 : 0;
  return static_cast<int>(feeds) + 1;
}

bool hasNulByte(std::string_view bytes) {
  return std::memchr(bytes.data(), 0, bytes.size()) != nullptr;
}

std::string statVersion(const struct stat& st) {
  // Formatted by hand: listings make one per entry, and printf-style formatting was the
  // largest single cost of listing a big folder.
  std::string out = "stat:";
  // A 19-digit size and a 19-digit time need 5 + 19 + 1 + 19 + 1 + 3 = 48 characters, so the
  // appends need not reallocate.
  out.reserve(48);
  const auto append = [&out](auto value, int base) {
    char digits[32];
    out.append(digits, std::to_chars(digits, digits + sizeof digits, value, base).ptr);
  };
  append(static_cast<long long>(st.st_size), 10);
  out += ':';
  append(static_cast<long long>(platform::modificationTimeNanos(st)), 10);
  out += ':';
  // The mask drops the file type and set-id bits: mode 0100644 is written as "644".
  append(static_cast<unsigned>(st.st_mode & 0777), 8);
  return out;
}

}  // namespace wendloft::workspace
