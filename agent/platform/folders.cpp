#include "platform/folders.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/path.h"
#include "platform/files.h"
#include "platform/system.h"

namespace wendloft::platform {

void makeFolders(const std::string& path, mode_t mode) {
  const std::string cleaned = path::clean(path);
  struct stat st {};
  if (::stat(cleaned.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return;
    throwErrno(ENOTDIR, "mkdir", cleaned);
  }
  const std::string parent = path::dirName(cleaned);
  if (parent != cleaned) makeFolders(parent, mode);
  // Another thread or process may create it between our check and here; that is success.
  if (::mkdir(cleaned.c_str(), mode) != 0 && errno != EEXIST) throwErrno(errno, "mkdir", cleaned);
}

std::string userCacheFolder() {
#if defined(__APPLE__)
  const std::string home = homeFolder();
  return home.empty() ? std::string() : path::join(home, "Library/Caches");
#else
  // A relative XDG_CACHE_HOME would put the cache wherever the agent happens to run.
  if (const std::string xdg = env("XDG_CACHE_HOME"); path::isAbsolute(xdg)) return xdg;
  const std::string home = homeFolder();
  return home.empty() ? std::string() : path::join(home, ".cache");
#endif
}

}  // namespace wendloft::platform
