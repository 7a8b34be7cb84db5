/*
 * Runs one search request: resolves its folder, copies the request into SearchParams and hands
 * them to either ripgrep or the built-in walker.
 */
#include "workspace/search/search.h"

#include "platform/executables.h"
#include "protocol/errors.h"
#include "workspace/errors.h"
#include "workspace/inside_root.h"
#include "workspace/search/backends.h"

namespace wendloft::workspace {

// The range is checked before narrowing, so a huge 64-bit value cannot wrap into a valid limit.
// 250 stays 250, while 251 gives 100.
int searchLimit(std::int64_t requested) {
  if (requested < 1 || requested > kMaxSearchLimit) return kDefaultSearchLimit;
  return static_cast<int>(requested);
}

protocol::SearchResponse search(const Manager& manager, const protocol::SearchRequest& request,
                                SearchBackend backend) {
  const Resolved resolved = manager.resolve(request.workspaceId, request.path);
  protocol::SearchResponse out;
  // Comes after resolve, so a bad workspace or path is still reported for an empty query.
  if (request.query.empty()) return out;
  manager.afterCheck();

  SearchParams params;
  params.folder = resolved.path;
  params.realRoot = resolved.realRoot;
  params.folderInRoot = relativeInRoot(resolved);
  params.query = request.query;
  params.limit = static_cast<std::size_t>(searchLimit(request.limit));
  params.matchCase = request.matchCase;
  params.wholeWord = request.wholeWord;
  params.regex = request.regex;
  params.includeHidden = request.includeHidden;
  params.includeGlobs = request.includeGlobs;
  params.excludeGlobs = request.excludeGlobs;

  if (backend == SearchBackend::builtIn) {
    out.results = walkSearch(params);
    return out;
  }
  // Looked up on every search: ripgrep may be installed or removed while the agent runs.
  const auto rg = platform::findExecutable("rg");
  // Only a missing rg leads to the walker; an error thrown by ripgrep itself reaches the caller.
  if (rg) {
    out.results = ripgrep(*rg, params);
  } else if (backend == SearchBackend::ripgrep) {
    throw errors::ripgrepMissing();
  } else {
    out.results = walkSearch(params);
  }
  return out;
}

}  // namespace wendloft::workspace
