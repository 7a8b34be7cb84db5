#include "platform/executables.h"

#include <sys/stat.h>
#include <unistd.h>

#include "common/path.h"
#include "common/strings.h"
#include "platform/system.h"

namespace wendloft::platform {

std::optional<std::string> findExecutable(std::string_view name) {
  if (name.empty()) return std::nullopt;
  const auto isExecutableFile = [](const std::string& p) {
    struct stat st {};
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

}  // namespace wendloft::platform
