/*
 * Decides whether a host path may be browsed or opened as a project. A path is trimmed, expanded
 * and cleaned, then compared with the allowed locations, which are read from the environment or
 * derived from the home folder on each check. validateProjectPath makes that comparison twice, on
 * the path as written and on its link-resolved form, so both must be allowed. This is why each
 * location is stored under both names.
 */
#include "workspace/project_locations.h"

#include <sys/stat.h>

#include <algorithm>

#include "common/path.h"
#include "common/strings.h"
#include "platform/files.h"
#include "platform/system.h"
#include "workspace/errors.h"
#include "workspace/manager.h"

namespace wendloft::workspace {
namespace {

// "~" and "~/..." become the home folder; an unknown home leaves the text as it is.
std::string expandHome(std::string_view p, const std::string& home) {
  if (home.empty()) return std::string(p);
  if (p == "~") return home;
  if (p.starts_with("~/")) return path::join(home, p.substr(2));
  return std::string(p);
}

// A location that does not exist yet stays in the list under its own name.
std::string resolvedOr(const std::string& abs) {
  try {
    return platform::realPath(abs);
  } catch (const std::system_error&) {
    return abs;
  }
}

void addUnique(std::vector<std::string>& list, std::string_view entry) {
  entry = strings::trim(entry);
  if (entry.empty()) return;
  if (std::find(list.begin(), list.end(), entry) == list.end()) list.emplace_back(entry);
}

}  // namespace

std::string normalizeProjectPath(std::string_view p) {
  const std::string_view trimmed = strings::trim(p);
  if (trimmed.empty()) throw errors::missingPath();
  std::string expanded(trimmed);
  if (trimmed == "~" || trimmed.starts_with("~/")) {
    const std::string home = platform::homeFolder();
    // With no known home the text becomes empty, so the next check refuses it as an invalid path.
    expanded = home.empty() ? std::string() : expandHome(trimmed, home);
  }
  if (!path::isAbsolute(expanded)) throw errors::invalidPath();
  return path::clean(expanded);
}

std::vector<std::string> parseAllowedRootsEnv() {
  std::vector<std::string> out;
  const std::string raw = platform::env("VANTREL_ALLOWED_ROOTS");
  const std::string_view value = strings::trim(raw);
  if (value.empty()) return out;
  // One semicolon anywhere makes colons ordinary characters: "/a:b;/c" gives "/a:b" and "/c".
  const char separator = value.find(';') != std::string_view::npos ? ';' : ':';
  const std::string home = platform::homeFolder();
  for (std::string_view piece : strings::split(value, separator)) {
    piece = strings::trim(piece);
    if (piece.empty()) continue;
    std::string expanded(piece);
    if (piece == "~" || piece.starts_with("~/")) expanded = expandHome(piece, home);
    const std::string abs = absolutePath(expanded);
    if (abs.empty()) continue;
    addUnique(out, abs);
    addUnique(out, resolvedOr(abs));
  }
  return out;
}

std::vector<std::string> projectAllowedRoots() {
  auto fromEnv = parseAllowedRootsEnv();
  // A usable list replaces the defaults entirely; a variable with no usable entry falls back to
  // them.
  if (!fromEnv.empty()) return fromEnv;
  std::vector<std::string> out;
  const std::string home = platform::homeFolder();
  if (home.empty()) return out;
  for (const char* sub : {"", "Developer", "Documents", "Desktop"}) {
    const std::string abs = absolutePath(path::join(home, sub));
    addUnique(out, abs);
    addUnique(out, resolvedOr(abs));
  }
  return out;
}

// Looks only below the location: /srv/.work/app is not hidden under /srv/.work, but is under /srv.
bool hasHiddenProjectSegment(std::string_view location, std::string_view p) {
  const auto rel = path::relative(location, p);
  if (!rel || *rel == ".") return false;
  for (std::string_view element : strings::split(*rel, '/')) {
    if (element.empty() || element == ".") continue;
    if (element.starts_with('.') || element == "Library") return true;
  }
  return false;
}

// One location that accepts the path is enough, even if another finds a hidden segment in it.
bool isProjectPathAllowed(std::string_view p) {
  const std::string abs = absolutePath(p);
  for (const auto& location : projectAllowedRoots()) {
    if (path::isSameOrDescendant(abs, location) && !hasHiddenProjectSegment(location, abs)) {
      return true;
    }
  }
  return false;
}

protocol::ProjectValidatePathResponse validateProjectPath(std::string_view p) {
  const std::string normalized = normalizeProjectPath(p);
  if (!isProjectPathAllowed(normalized)) return {normalized, false, false, false};
  std::string resolved;
  try {
    resolved = platform::realPath(normalized);
  } catch (const std::system_error&) {
    // Still allowed but not existing, so callers can report a missing folder and not a forbidden
    // one.
    return {normalized, false, false, true};
  }
  protocol::ProjectValidatePathResponse out{resolved, false, false, false};
  struct stat st {};
  if (::stat(resolved.c_str(), &st) == 0) {
    out.exists = true;
    out.isDirectory = S_ISDIR(st.st_mode);
  }
  // Repeated on the resolved path, or a link inside a location could lead out of it.
  out.isAllowed = isProjectPathAllowed(resolved);
  return out;
}

}  // namespace wendloft::workspace
