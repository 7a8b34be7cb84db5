/*
 * Computes on path text alone, so symbolic links are not followed and "a/link/.." becomes "a"
 * wherever the link leads. clean splits a path at its slashes and rebuilds it; join, dirName and
 * absoluteFrom return what it yields, and relative cleans both sides before comparing them.
 * isSameOrDescendant then takes its verdict from the shape of relative's answer.
 */
#include "common/path.h"

#include <algorithm>
#include <vector>

namespace wendloft::path {

std::string clean(std::string_view p) {
  if (p.empty()) return ".";
  const bool rooted = p.front() == '/';
  std::vector<std::string_view> parts;
  std::size_t i = 0;
  while (i < p.size()) {
    std::size_t next = p.find('/', i);
    if (next == std::string_view::npos) next = p.size();
    std::string_view element = p.substr(i, next - i);
    i = next + 1;
    if (element.empty() || element == ".") continue;
    if (element == "..") {
      // For "a/../../b" the first ".." removes "a", the second finds nothing to remove and is
      // kept, giving "../b"; "/a/../../b" gives "/b". A kept ".." must not be popped, or "../.."
      // would shrink to ".".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(element);  // a relative path may climb above its start
      }
      continue;  // ".." at the root stays at the root
    }
    parts.push_back(element);
  }
  std::string out = rooted ? "/" : "";
  for (std::size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out += '/';
    out.append(parts[k]);
  }
  return out.empty() ? "." : out;
}

std::string join(std::string_view a, std::string_view b) {
  // Two empty parts give an empty string here, not the "." that clean would return.
  if (a.empty()) return b.empty() ? std::string() : clean(b);
  if (b.empty()) return clean(a);
  std::string joined(a);
  joined += '/';
  joined.append(b);
  return clean(joined);
}

bool isAbsolute(std::string_view p) { return !p.empty() && p.front() == '/'; }

std::optional<std::string> relative(std::string_view basePath, std::string_view targetPath) {
  std::string base = clean(basePath);
  const std::string target = clean(targetPath);
  if (target == base) return ".";
  // As an empty base, "." has no element to climb out of: from "." to "a" the answer is "a", not
  // "../a".
  if (base == ".") base.clear();
  if (isAbsolute(base) != isAbsolute(target)) return std::nullopt;
  // Walk both paths to the first element where they differ.
  const std::size_t bl = base.size(), tl = target.size();
  std::size_t b0 = 0, bi = 0, t0 = 0, ti = 0;
  // The loop ends because equal paths have already returned: once one path runs out, its empty
  // element differs from the other's next one. b0 and t0 then mark where the differing parts
  // begin.
  while (true) {
    while (bi < bl && base[bi] != '/') ++bi;
    while (ti < tl && target[ti] != '/') ++ti;
    if (std::string_view(target).substr(t0, ti - t0) != std::string_view(base).substr(b0, bi - b0)) {
      break;
    }
    if (bi < bl) ++bi;
    if (ti < tl) ++ti;
    b0 = bi;
    t0 = ti;
  }
  // Leaving a ".." directory would need its name, which the text does not hold.
  if (std::string_view(base).substr(b0, bi - b0) == "..") return std::nullopt;
  // One ".." is needed for each element left in the base. From "/a/b/c" to "/a/d" the base has
  // "b/c" left, with one slash, so the result is "../.." plus "/d".
  if (b0 != bl) {
    const auto seps = std::count(base.begin() + static_cast<std::ptrdiff_t>(b0), base.end(), '/');
    std::string out = "..";
    for (long k = 0; k < seps; ++k) out += "/..";
    if (t0 != tl) {
      out += '/';
      out.append(target, t0);
    }
    return out;
  }
  return target.substr(t0);
}

std::string baseName(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return "/";
  const auto slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

std::string dirName(std::string_view p) {
  const auto slash = p.rfind('/');
  if (slash == std::string_view::npos) return ".";
  // Keeping the slash makes "/a" give "/" instead of an empty prefix, which would clean to ".".
  return clean(p.substr(0, slash + 1));
}

std::string absoluteFrom(std::string_view cwd, std::string_view p) {
  if (isAbsolute(p)) return clean(p);
  return join(cwd, p);
}

bool isSameOrDescendant(std::string_view p, std::string_view root) {
  const auto rel = relative(root, p);
  if (!rel) return false;
  if (*rel == ".") return true;
  // A bare ".." prefix test would be too wide: "..cache" is an ordinary name below the root.
  return !(*rel == ".." || rel->starts_with("../") || rel->starts_with("/"));
}

}  // namespace wendloft::path
