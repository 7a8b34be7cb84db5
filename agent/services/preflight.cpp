/*
 * Checks each folder a client names by trying real operations on it instead of reading its mode
 * bits. permissionPreflight trims, resolves and de-duplicates the paths, then hands each to
 * permissionPreflightItem, which goes from stat to a listing to a probe file and turns the
 * resulting errno values into one status and message. The helpers return 0 or an errno value, so
 * the decision about what an error means sits in one place. No state is kept between calls.
 */
#include "services/preflight.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>
#include <exception>
#include <set>

#include "common/path.h"
#include "common/strings.h"
#include "platform/random.h"
#include "platform/system.h"

namespace wendloft::services {
namespace {

constexpr char kMissing[] = "Folder does not exist.";
constexpr char kNotDirectory[] = "Path is not a folder.";
constexpr char kReady[] = "Folder is ready for remote Codex work.";
constexpr char kReadOnly[] = "Folder is readable but not writable.";
constexpr char kDenied[] =
    "macOS denied access. Open Wendloft Host on the Mac and grant this folder before working "
    "remotely.";
constexpr char kDeniedRead[] =
    "macOS denied read access. Grant this folder in Wendloft Host before leaving the Mac.";
constexpr char kDeniedWrite[] =
    "macOS denied write access. Grant this folder in Wendloft Host before leaving the Mac.";
constexpr char kNotAccessible[] = "Folder is not accessible from the Host process.";

// Ordinary mode bits give EACCES, while the macOS privacy protection commonly answers EPERM; both
// count as a refusal that someone at the Mac may be able to lift.
bool isPermissionRefusal(int err) { return err == EACCES || err == EPERM; }

// 0 when the folder could be listed (or gave some entries before failing), else the error.
int listFolder(const std::string& folder) {
  // readdir returns null both at the end and on an error, and only errno tells them apart. It is
  // therefore cleared before each call and saved before closedir can change it.
  DIR* dir = ::opendir(folder.c_str());
  if (dir == nullptr) return errno;
  bool any = false;
  errno = 0;
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) any = true;
    errno = 0;
  }
  const int err = errno;
  ::closedir(dir);
  // One real entry proves that listing works, so a later error is dropped. An empty folder read to
  // its end gives 0 as well.
  return any ? 0 : err;
}

// A failing random source must not fail the check, so the time mixed with the process ID stands
// in. A name that still collides is caught by O_EXCL in checkDirectoryWrite and reported as an
// error.
std::string probeName() {
  std::uint64_t n = 0;
  try {
    const std::string bytes = platform::randomBytes(sizeof n);
    std::memcpy(&n, bytes.data(), sizeof n);
  } catch (const std::exception&) {
    n = static_cast<std::uint64_t>(platform::nowUnixMillis()) ^
        static_cast<std::uint64_t>(::getpid());
  }
  return ".wendloft-preflight-" + std::to_string(n);
}

// 0 when a new file could be created, closed and removed in the folder; else the error of the
// close, else of the removal, else of the creation. O_EXCL: the probe never opens or truncates
// a file that was already there.
int checkDirectoryWrite(const std::string& folder) {
  const std::string probe = path::join(folder, probeName());
  const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
  if (fd < 0) return errno;
  const int closeErr = ::close(fd) == 0 ? 0 : errno;
  // The removal is tried even when the close failed, so that the probe file is not left in the
  // client's folder.
  const int removeErr = ::unlink(probe.c_str()) == 0 ? 0 : errno;
  return closeErr != 0 ? closeErr : removeErr;
}

// Expects item.path to be set already, because the Full Disk Access hint is worked out from it.
// The exists and canRead fields keep whatever the caller found.
void markBlocked(protocol::PermissionPreflightItem& item, const char* message,
                 const std::string& home) {
  item.status = "blocked";
  item.message = message;
  item.permissionSource = "nativeMacPermissionRequired";
  item.requiresMacPreflight = true;
  item.needsFullDiskAccess = likelyFullDiskAccessPath(item.path, home);
}

std::string homeOf(const PreflightOptions& options) {
  return options.homeFolder ? options.homeFolder() : platform::homeFolder();
}

}  // namespace

// A plain prefix test: with home "/Users/a", both "/Users/a/Documents/x" and
// "/Users/a/Documents-old" match. The answer fills only a hint in the item and has no influence on
// its status.
bool likelyFullDiskAccessPath(std::string_view path, const std::string& home) {
  if (home.empty()) return false;
  for (const char* name : {"Desktop", "Documents", "Downloads"}) {
    if (path.starts_with(path::join(home, name))) return true;
  }
  return false;
}

protocol::PermissionPreflightItem permissionPreflightItem(const std::string& path,
                                                          const PreflightOptions& options) {
  protocol::PermissionPreflightItem item;
  item.path = path;
  // The system would read such a path only up to its NUL and check a different folder.
  if (path.find('\0') != std::string::npos) {
    item.status = "missing";
    item.message = kMissing;
    return item;
  }
  // stat follows links, so a link to a folder is judged as the folder it points to.
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    // A refusal here means the folder may well exist, so it is reported as blocked and not as
    // missing. Other errors, such as ENOENT or ENOTDIR, become "missing".
    if (isPermissionRefusal(errno)) {
      markBlocked(item, kDenied, homeOf(options));
    } else {
      item.status = "missing";
      item.message = kMissing;
    }
    return item;
  }
  item.exists = true;
  item.isDirectory = S_ISDIR(st.st_mode);
  if (!item.isDirectory) {
    item.status = "notDirectory";
    item.message = kNotDirectory;
    return item;
  }
  const int listErr = listFolder(path);
  item.canRead = listErr == 0;
  // Runs even when the listing failed, so that canRead and canWrite are each measured on their
  // own.
  const int writeErr = checkDirectoryWrite(path);
  item.canWrite = writeErr == 0;
  if (item.canRead && item.canWrite) {
    item.status = "ready";
    item.message = kReady;
  } else if (!item.canRead && isPermissionRefusal(listErr)) {
    // The order of these branches matters: a refused read is reported ahead of a refused write. A
    // listing that works with a write error of EACCES gives "blocked", but with EROFS it falls
    // through to "readOnly". A listing that fails with EIO ends in the last branch, even if the
    // probe file could be written.
    markBlocked(item, kDeniedRead, homeOf(options));
  } else if (!item.canWrite && isPermissionRefusal(writeErr)) {
    markBlocked(item, kDeniedWrite, homeOf(options));
  } else if (item.canRead) {
    item.status = "readOnly";
    item.message = kReadOnly;
  } else {
    markBlocked(item, kNotAccessible, homeOf(options));
  }
  return item;
}

protocol::PermissionPreflightResponse permissionPreflight(const std::vector<std::string>& paths,
                                                          const PreflightOptions& options) {
  protocol::PermissionPreflightResponse out;
  const std::string cwd =
      options.currentFolder ? options.currentFolder() : platform::currentFolder();
  std::set<std::string> seen;
  for (const auto& given : paths) {
    const std::string_view trimmed = strings::trim(given);
    if (trimmed.empty()) continue;
    const std::string absolute =
        cwd.empty() ? std::string(trimmed) : path::absoluteFrom(cwd, trimmed);
    // Duplicates are judged on the absolute form, so "src" and " src " give one item, at the place
    // of the first.
    if (!seen.insert(absolute).second) continue;
    out.items.push_back(permissionPreflightItem(absolute, options));
  }
  return out;
}

}  // namespace wendloft::services
