// Fuzz target: .gitignore patterns and globs. The first line is a pattern, the second a
// workspace-relative path; the rest of the input is a .gitignore file, trimmed and filtered as
// a workspace root reads it. Matching must end (no exponential backtracking trips the fuzzer's
// timeout) and a malformed glob must match nothing.
#include <cstdlib>

#include "common/glob.h"
#include "common/path.h"
#include "common/strings.h"
#include "fuzz_support.h"
#include "workspace/file_rules.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const auto parts = wendloft::fuzz::split(wendloft::fuzz::asText(data, size), '\n');
  const std::string_view pattern = parts[0];
  const std::string_view path = parts.size() > 1 ? parts[1] : std::string_view();
  const std::string name = wendloft::path::baseName(path);

  if (!wendloft::glob::isValid(pattern) && wendloft::glob::match(pattern, path)) std::abort();
  (void)wendloft::workspace::globMatch(pattern, path);
  (void)wendloft::workspace::ignoreMatch(pattern, path, name);

  wendloft::workspace::Root root;
  root.id = "ws_1";
  root.path = "/fuzz";
  for (std::size_t i = 2; i < parts.size(); ++i) {
    const std::string_view line = wendloft::strings::trim(parts[i]);
    if (line.empty() || line.starts_with('#') || line.starts_with('!')) continue;
    root.ignorePatterns.emplace_back(line);
  }
  (void)wendloft::workspace::shouldIgnore(root, path, name);
  return 0;
}
