// Text search below a workspace folder: delegated to ripgrep when `rg` is on the search path,
// otherwise done by a built-in walker; both answer the same records. Safe to call from any
// number of dispatcher workers at once: a search shares no state.
#pragma once

#include "protocol/search_records.h"
#include "workspace/manager.h"

namespace wendloft::workspace {

enum class SearchBackend {
  automatic,  // ripgrep when `rg` is found on the search path at this call, else built-in
  ripgrep,    // ripgrep; search_failed when there is no `rg`
  builtIn,
};

inline constexpr int kDefaultSearchLimit = 100;
inline constexpr int kMaxSearchLimit = 250;

// The result limit a request asks for, clamped: 1 to 250, anything else gives 100.
int searchLimit(std::int64_t requested);

// Throws CodedError: the errors of resolve, search_failed, invalid_search_regex.
protocol::SearchResponse search(const Manager& manager, const protocol::SearchRequest& request,
                                SearchBackend backend = SearchBackend::automatic);

}  // namespace wendloft::workspace
