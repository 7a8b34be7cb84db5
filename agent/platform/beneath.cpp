#include "platform/beneath.h"

#include <sys/stat.h>
#include <unistd.h>

#if defined(__linux__)
#include <linux/openat2.h>
#include <sys/syscall.h>
#endif

#include <atomic>
#include <cerrno>
#include <cstdint>

#include "common/path.h"
#include "platform/files.h"

namespace wendloft::platform {
namespace {

// Set once openat2 is known to be missing (or by a test, to run the portable path here).
std::atomic<bool> openat2Unavailable{false};

// The lookup confined by the kernel. Returns the descriptor, or -1 with errno set: ENOSYS
// when the kernel (or a seccomp filter answering E2BIG) offers no openat2, after which it is
// not tried again.
int openat2At(int rootFd, const std::string& relPath, int flags, std::uint64_t resolve) {
#if defined(__linux__) && defined(SYS_openat2)
  if (openat2Unavailable.load(std::memory_order_relaxed)) {
    errno = ENOSYS;
    return -1;
  }
  open_how how{};
  how.flags = static_cast<std::uint64_t>(flags | O_CLOEXEC);
  how.resolve = resolve;
  // The kernel refuses with EAGAIN when a rename elsewhere raced its check of a ".." step;
  // asking again is what it expects of the caller.
  for (int attempt = 0;; ++attempt) {
    const long fd = ::syscall(SYS_openat2, rootFd, relPath.c_str(), &how, sizeof how);
    if (fd >= 0) return static_cast<int>(fd);
    if (errno == EAGAIN && attempt < 16) continue;
    if (errno == ENOSYS || errno == E2BIG) {
      openat2Unavailable.store(true, std::memory_order_relaxed);
      errno = ENOSYS;
    }
    return -1;
  }
#else
  (void)rootFd, (void)relPath, (void)flags, (void)resolve;
  errno = ENOSYS;
  return -1;
#endif
}

#if defined(RESOLVE_BENEATH)
constexpr std::uint64_t kFollowInside = RESOLVE_BENEATH | RESOLVE_NO_MAGICLINKS;
constexpr std::uint64_t kNoLinks = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS;
#else
constexpr std::uint64_t kFollowInside = 0;
constexpr std::uint64_t kNoLinks = 0;
#endif

}  // namespace

void setOpenat2DisabledForTest(bool disabled) { openat2Unavailable.store(disabled); }

UniqueFd openBeneath(int rootFd, const std::string& relPath, int flags) {
  const std::string rel = relPath.empty() ? "." : relPath;
  const int fd = openat2At(rootFd, rel, flags, kFollowInside);
  if (fd >= 0) return UniqueFd(fd);
  // EXDEV is also the answer for an absolute link, even one that leads back below the folder,
  // and EPERM may be a seccomp filter's: both are settled by the check below. Anything else is
  // the file's own answer (not found, a final link refused by O_NOFOLLOW, ...).
  if (errno != ENOSYS && errno != EXDEV && errno != EPERM) throwErrno(errno, "open", rel);
  const int raw = ::openat(rootFd, rel.c_str(), kExamineOnly | O_CLOEXEC | (flags & O_NOFOLLOW));
  if (raw < 0) throwErrno(errno, "open", rel);
  UniqueFd examined(raw);
#if defined(O_PATH)
  // Examined without following a final link, a link shows up as itself: refused as open would.
  struct stat own {};
  if ((flags & O_NOFOLLOW) != 0 && ::fstat(examined.get(), &own) == 0 && S_ISLNK(own.st_mode)) {
    throwErrno(ELOOP, "open", rel);
  }
#endif
  if (!path::isSameOrDescendant(pathOfFd(examined.get()), pathOfFd(rootFd))) {
    throwErrno(EXDEV, "open", rel);
  }
  const int rest = flags & ~O_NOFOLLOW;
  if (rest == kExamineOnly) return examined;
  // A folder is reopened through itself: "." names exactly the folder examined.
  if ((rest & O_DIRECTORY) != 0) return openAt(examined.get(), ".", rest);
  return openToRead(examined.get(), rest);
}

UniqueFd openBeneathNoLinks(int rootFd, const std::string& relPath, int flags) {
  const std::string rel = relPath.empty() ? "." : relPath;
  const int fd = openat2At(rootFd, rel, flags, kNoLinks);
  if (fd >= 0) return UniqueFd(fd);
  if (errno == EXDEV) errno = ELOOP;  // an absolute path: refused like a link
  if (errno != ENOSYS && errno != EPERM) throwErrno(errno, "open", rel);
  // One element at a time, none of them followed if it is a link.
  if (path::isAbsolute(rel)) throwErrno(ELOOP, "open", rel);
  UniqueFd folder;
  int at = rootFd;
  std::size_t start = 0;
  while (true) {
    const std::size_t slash = rel.find('/', start);
    const std::string name = rel.substr(start, slash == std::string::npos ? slash : slash - start);
    if (name == "..") throwErrno(EXDEV, "open", rel);
    if (slash == std::string::npos) return openAt(at, name, flags | O_NOFOLLOW);
    if (!name.empty()) {
      const int next = ::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (next < 0) {
        // A link refused as a folder reads "not a folder" here; say what it is.
        int err = errno;
        struct stat own {};
        if (::fstatat(at, name.c_str(), &own, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(own.st_mode)) {
          err = ELOOP;
        }
        throwErrno(err, "open", rel);
      }
      folder.reset(next);
      at = folder.get();
    }
    start = slash + 1;
  }
}

std::string pathThroughFd(int fd) {
#if defined(__linux__)
  return "/proc/self/fd/" + std::to_string(fd);
#else
  return pathOfFd(fd);
#endif
}

}  // namespace wendloft::platform
