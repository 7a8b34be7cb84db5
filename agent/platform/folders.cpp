#include "platform/folders.h"

#include <sys/stat.h>

#include <cerrno>

#include "common/path.h"
#include "platform/files.h"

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

}  // namespace wendloft::platform
