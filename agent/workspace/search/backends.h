// The two search backends behind search(): ripgrep run as a child process, and the built-in
// walker with its path filters. Each call stands alone; any thread may call them.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>
#include <vector>

#include "protocol/search_records.h"

namespace wendloft::workspace {

struct SearchParams {
  std::string folder;        // the folder searched, absolute; result paths are relative to it
  std::string realRoot;      // the workspace root with links resolved: links must stay inside it
  std::string folderInRoot;  // the search folder below the root ("." for the root itself)
  std::string query;
  std::size_t limit = 100;
  bool matchCase = false;
  bool wholeWord = false;
  bool regex = false;
  bool includeHidden = false;
  std::vector<std::string> includeGlobs;
  std::vector<std::string> excludeGlobs;
};

// The arguments given to `rg` after the program name.
std::vector<std::string> ripgrepArguments(const SearchParams& params);
// Runs `rg` (at `program`) in the search folder. Throws search_failed.
std::vector<protocol::SearchResult> ripgrep(const std::string& program, const SearchParams& params);
// Translates one line of `rg --json` output; false when it is not a match event.
bool ripgrepMatch(std::string_view line, const std::string& folder, protocol::SearchResult& out);

// Walks the search folder itself. Throws invalid_search_regex.
std::vector<protocol::SearchResult> walkSearch(const SearchParams& params);

// Shell-style match of a trimmed glob against the whole relative path, or, for a glob without
// "/", against its last element. A blank glob matches nothing.
bool globMatches(std::string_view relativePath, std::string_view glob);
// Excluded by any exclude glob: no; otherwise included when no include glob is usable or one
// of them matches.
bool searchPathIncluded(std::string_view relativePath, const std::vector<std::string>& includeGlobs,
                        const std::vector<std::string>& excludeGlobs);

}  // namespace wendloft::workspace
