/*
 * Looks a program name up in the PATH folders in order, and asks the system for the running
 * binary's own path. Neither function keeps state; failure comes back as an empty result.
 */
#include "platform/executables.h"

#include <sys/stat.h>
#include <unistd.h>

#include <climits>
#include <cstdint>
#include <vector>

#if defined(__APPLE__)
#include <mach-o/dyld.h>
#endif

#include "common/path.h"
#include "common/strings.h"
#include "platform/system.h"

namespace wendloft::platform {

std::optional<std::string> findExecutable(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const auto isExecutableFile = [](const std::string& p) {
    struct stat st {};
    // A folder that may be searched passes access(X_OK) too, hence the regular-file test; stat
    // follows symlinks, so a link to a program counts.
    return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode) && ::access(p.c_str(), X_OK) == 0;
  };
  if (name.find('/') != std::string_view::npos) {
    std::string p(name);
    if (isExecutableFile(p)) return p;
    return std::nullopt;
  }
  const std::string searchPath = env("PATH");
  for (std::string_view folder : strings::split(searchPath, ':')) {
    if (folder.empty()) folder = ".";
    std::string candidate = path::join(folder, name);
    if (isExecutableFile(candidate)) return candidate;
  }
  return std::nullopt;
}

std::string ownExecutablePath() {
#if defined(__APPLE__)
  std::uint32_t size = 0;
  ::_NSGetExecutablePath(nullptr, &size);
  std::vector<char> buf(size + 1, '\0');
  if (::_NSGetExecutablePath(buf.data(), &size) != 0) return {};
  return std::string(buf.data());
#else
  // argv[0] may be a bare name found through PATH; the kernel's link is always the real file.
  char buf[PATH_MAX];
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf);
  // readlink cuts a long path silently and adds no terminator, so a completely filled buffer
  // counts as failure.
  if (n <= 0 || static_cast<std::size_t>(n) >= sizeof buf) return {};
  return std::string(buf, static_cast<std::size_t>(n));
#endif
}

}  // namespace wendloft::platform
