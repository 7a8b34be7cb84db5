/*
 * Confines the folders in a coding-agent request to a list of approved roots. Roots and request
 * paths go through the same normalisation, so links are resolved before anything is compared and
 * the containment test can work on plain text. The sanitiser treats a working directory and a
 * folder list differently: a directory outside the roots fails the whole request, while a list
 * merely loses the entries that do not fit. Nothing is cached, so each call asks the file system
 * again.
 */
#include "server/agent_context.h"

#include <algorithm>
#include <array>

#include <boost/json/object.hpp>

#include "common/path.h"
#include "common/strings.h"
#include "platform/files.h"
#include "platform/system.h"
#include "protocol/errors.h"
#include "protocol/json_writer.h"

namespace wendloft::server {
namespace {

using namespace std::chrono_literals;

constexpr std::array<std::string_view, 4> kFolderListKeys = {"workspaceRoots", "workspace_roots",
                                                            "addDirs", "add_dirs"};

std::optional<std::string> tryRealPath(const std::string& p) {
  try {
    return platform::realPath(p);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// The path with its longest resolvable ancestor resolved and the missing names put back.
std::string evalExistingParent(const std::string& absolute) {
  std::vector<std::string> missing;
  std::string current = absolute;
  // Climbs one name at a time until a folder resolves. If /w links to /data and only /data/a
  // exists, /w/a/new/x collects "x" then "new", resolves /w/a to /data/a, and joins the names in
  // reverse to give /data/a/new/x.
  while (true) {
    const std::string parent = path::dirName(current);
    // A path that is its own parent is the top, so the climb ends here; without this test it would
    // never stop when nothing resolves.
    if (parent == current) return absolute;
    missing.push_back(path::baseName(current));
    current = parent;
    if (auto real = tryRealPath(current)) {
      std::string out = *real;
      for (auto it = missing.rbegin(); it != missing.rend(); ++it) out = path::join(out, *it);
      return out;
    }
  }
}

bool inApprovedRoot(const std::string& normalized, const std::vector<std::string>& roots) {
  return std::any_of(roots.begin(), roots.end(),
                     [&](const std::string& root) { return sameOrDescendantPath(normalized, root); });
}

// Folds every way of failing into nullopt: blank text, a path outside the roots, and an exception
// while normalising. Callers thus treat a path that cannot be checked as one that is not approved.
std::optional<std::string> approvedForm(std::string_view candidate,
                                        const std::vector<std::string>& roots) {
  const auto trimmed = strings::trim(candidate);
  if (trimmed.empty()) return std::nullopt;
  try {
    std::string normalized = normalizeAgentPath(trimmed);
    if (normalized.empty() || !inApprovedRoot(normalized, roots)) return std::nullopt;
    return normalized;
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

boost::json::array approvedEntries(const boost::json::array& entries,
                                   const std::vector<std::string>& roots) {
  boost::json::array out;
  std::vector<std::string> seen;
  for (const auto& entry : entries) {
    const auto* text = entry.if_string();
    if (text == nullptr) continue;
    auto normalized = approvedForm(std::string_view(*text), roots);
    // Duplicates are judged after normalisation, so two spellings of one folder leave a single
    // entry, at the place of the first.
    if (!normalized || std::find(seen.begin(), seen.end(), *normalized) != seen.end()) continue;
    out.emplace_back(boost::json::string(*normalized));
    seen.push_back(std::move(*normalized));
  }
  return out;
}

}  // namespace

std::string normalizeAgentPath(std::string_view raw) {
  const auto trimmed = strings::trim(raw);
  if (trimmed.empty()) return "";
  const std::string absolute = path::absoluteFrom(platform::currentFolder(), trimmed);
  if (auto real = tryRealPath(absolute)) return path::clean(*real);
  return path::clean(evalExistingParent(absolute));
}

// Compares by path components rather than by text prefix. With root /w/app, /w/app/src gives "src"
// and passes, while /w/application gives "../application" and fails. Testing for "../" with its
// slash still admits a child whose own name starts with two dots, such as "..cache".
bool sameOrDescendantPath(std::string_view p, std::string_view root) {
  if (p == root) return true;
  const auto rel = path::relative(root, p);
  if (!rel || rel->empty() || *rel == "..") return false;
  return !rel->starts_with("../") && !rel->starts_with("/");
}

std::vector<std::string> approvedAgentRoots(const workspace::Manager& manager) {
  std::vector<std::string> roots;
  for (const auto& ws : manager.workspaces()) {
    std::string normalized;
    try {
      normalized = normalizeAgentPath(ws.path);
    } catch (const std::exception&) {
      continue;
    }
    if (normalized.empty() || std::find(roots.begin(), roots.end(), normalized) != roots.end()) {
      continue;
    }
    roots.push_back(std::move(normalized));
  }
  return roots;
}

protocol::RawJson sanitizeAgentContextParams(std::string_view method, const protocol::RawJson& params,
                                             const std::vector<std::string>& roots) {
  const auto m = strings::trim(method);
  if (m != "turn/start" && m != "thread/start" && m != "thread/resume") return params;
  if (params.empty() || roots.empty()) return params;
  boost::json::value value;
  if (const auto* tree = params.tree()) {
    value = *tree;
  } else {
    try {
      value = params.parsed();
    } catch (const std::exception&) {
      return params;
    }
  }
  auto* object = value.if_object();
  if (object == nullptr) return params;

  bool changed = false;
  if (auto* cwd = object->if_contains("cwd"); cwd != nullptr && cwd->is_string()) {
    const std::string trimmed(strings::trim(std::string_view(cwd->get_string())));
    if (!trimmed.empty()) {
      const auto normalized = approvedForm(trimmed, roots);
      if (!normalized) {
        throw protocol::CodedError("path_not_allowed",
                                   "Agent working directory is outside the host-approved workspaces.",
                                   false, {{"path", trimmed}});
      }
      // An already normalised directory leaves the flag alone, so a request with nothing else to
      // rewrite goes back with its original bytes.
      if (*normalized != trimmed) {
        *cwd = boost::json::string(*normalized);
        changed = true;
      }
    }
  }
  // A list that is present counts as a change even if every entry survives, so the params are then
  // encoded anew. A key that is missing or not an array is left as it is.
  const auto filterList = [&](boost::json::object& owner, std::string_view key) {
    auto* list = owner.if_contains(key);
    if (list == nullptr || !list->is_array()) return;
    *list = approvedEntries(list->get_array(), roots);
    changed = true;
  };
  for (const auto key : kFolderListKeys) filterList(*object, key);
  if (auto* policy = object->if_contains("sandboxPolicy"); policy != nullptr && policy->is_object()) {
    filterList(policy->get_object(), "writableRoots");
  }
  if (!changed) return params;
  return protocol::RawJson::fromText(protocol::toJson(value), /*canonical=*/true);
}

std::chrono::milliseconds codexMethodTimeout(std::string_view method) {
  const auto m = strings::trim(method);
  if (m == "model/list" || m == "thread/list" || m == "codex/status") return 30s;
  if (m == "thread/read" || m == "thread/start" || m == "thread/resume") return 60s;
  if (m == "turn/start" || m == "turn/steer" || m == "turn/interrupt") return 120s;
  return 45s;
}

}  // namespace wendloft::server
