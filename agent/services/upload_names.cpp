#include "services/upload_names.h"

#include <cstdio>
#include <exception>

#include "common/strings.h"
#include "platform/random.h"

namespace wendloft::services {
namespace {

bool isKept(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' ||
         c == '_' || c == '-';
}

bool isEdge(char c) { return c == '.' || c == '_' || c == '-'; }

// What follows the last "/", trailing slashes ignored; "/" when only slashes remain.
std::string_view lastElement(std::string_view p) {
  if (p.empty()) return ".";
  while (p.size() > 1 && p.back() == '/') p.remove_suffix(1);
  if (p == "/") return p;
  const auto slash = p.rfind('/');
  return slash == std::string_view::npos ? p : p.substr(slash + 1);
}

// Steps shared by file names and thread folders: runs of other characters become one "_",
// then ".", "_" and "-" are trimmed from both ends.
std::string cleanCharacters(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inRun = false;
  for (const char c : text) {
    if (isKept(c)) {
      out += c;
      inRun = false;
    } else if (!inRun) {
      out += '_';
      inRun = true;
    }
  }
  std::size_t begin = 0;
  std::size_t end = out.size();
  while (begin < end && isEdge(out[begin])) ++begin;
  while (end > begin && isEdge(out[end - 1])) --end;
  return out.substr(begin, end - begin);
}

}  // namespace

std::string sanitizeAttachmentFilename(std::string_view name) {
  std::string cleaned = cleanCharacters(lastElement(strings::trim(name)));
  if (cleaned.size() <= kMaxAttachmentNameBytes) return cleaned;
  const auto dot = cleaned.rfind('.');
  std::string ext = dot == std::string::npos ? std::string() : cleaned.substr(dot);
  std::string stem = dot == std::string::npos ? cleaned : cleaned.substr(0, dot);
  if (ext.size() > kMaxAttachmentExtensionBytes) ext.clear();
  // Only ASCII is left, so cutting bytes cannot split a character.
  const std::size_t room = kMaxAttachmentNameBytes - ext.size();
  if (stem.size() > room) stem.resize(room);
  return stem + ext;
}

std::string sanitizeAttachmentSegment(std::string_view threadId) {
  std::string cleaned = cleanCharacters(strings::trim(threadId));
  if (cleaned.empty()) return "thread";
  if (cleaned.size() > kMaxThreadFolderBytes) cleaned.resize(kMaxThreadFolderBytes);
  return cleaned;
}

std::string makeUploadId(std::int64_t nowNanos) {
  std::string suffix;
  try {
    suffix = platform::randomHex(8);
  } catch (const std::exception&) {
    // Without randomness the time alone still tells concurrent uploads apart in practice.
    char buf[32];
    std::snprintf(buf, sizeof buf, "%llx", static_cast<unsigned long long>(nowNanos));
    suffix = buf;
  }
  return std::to_string(nowNanos) + "-" + suffix;
}

}  // namespace wendloft::services
