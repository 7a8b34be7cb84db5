#include "platform/files.h"

#include <fcntl.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/syscall.h>
#endif

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdlib>

#include "common/path.h"
#include "platform/random.h"
#include "platform/temp_journal.h"

namespace wendloft::platform {

void throwErrno(int err, std::string_view op, std::string_view path) {
  std::string what(op);
  if (!path.empty()) {
    what += ' ';
    what.append(path);
  }
  throw std::system_error(err, std::generic_category(), what);
}

std::string realPath(const std::string& path) {
  char* resolved = ::realpath(path.c_str(), nullptr);
  if (resolved == nullptr) throwErrno(errno, "realpath", path);
  std::string out(resolved);
  std::free(resolved);
  return out;
}

std::string pathOfFd(int fd) {
#if defined(__APPLE__)
  char buf[PATH_MAX];
  if (::fcntl(fd, F_GETPATH, buf) != 0) throwErrno(errno, "fcntl F_GETPATH", "");
  return buf;
#else
  char buf[PATH_MAX];
  const std::string link = "/proc/self/fd/" + std::to_string(fd);
  const ssize_t n = ::readlink(link.c_str(), buf, sizeof buf);
  if (n < 0) throwErrno(errno, "readlink", link);
  return std::string(buf, static_cast<std::size_t>(n));
#endif
}

struct stat statPath(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) throwErrno(errno, "stat", path);
  return st;
}

struct stat lstatPath(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) throwErrno(errno, "lstat", path);
  return st;
}

UniqueFd openToExamine(int dirFd, const std::string& name) {
#if defined(O_PATH)
  const int fd = ::openat(dirFd, name.c_str(), O_PATH | O_CLOEXEC);
#else
  const int fd = ::openat(dirFd, name.c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC);
#endif
  if (fd < 0) throwErrno(errno, "open", name);
  return UniqueFd(fd);
}

UniqueFd openToRead(int examined, int flags) {
#if defined(O_PATH)
  // An O_PATH descriptor cannot be read; its /proc link reopens the very file it holds.
  return openPath("/proc/self/fd/" + std::to_string(examined), flags);
#else
  const int fd = ::fcntl(examined, F_DUPFD_CLOEXEC, 0);
  if (fd < 0) throwErrno(errno, "dup", "");
  (void)flags;
  return UniqueFd(fd);
#endif
}

UniqueFd openPath(const std::string& path, int flags, mode_t mode) {
  const int fd = ::open(path.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) throwErrno(errno, "open", path);
  return UniqueFd(fd);
}

UniqueFd openAt(int dirFd, const std::string& name, int flags, mode_t mode) {
  const int fd = ::openat(dirFd, name.c_str(), flags | O_CLOEXEC, mode);
  if (fd < 0) throwErrno(errno, "open", name);
  return UniqueFd(fd);
}

std::string readAll(int fd) {
  // Read straight into the result, sized from the file's length plus one byte, so that the
  // usual file needs one buffer, no copy and a last read that finds the end without growing.
  // Whatever gives no length (a pipe) or grew meanwhile doubles the buffer as it comes.
  constexpr std::size_t kUnsizedStart = 16384;
  struct stat st {};
  const bool sized = ::fstat(fd, &st) == 0 && S_ISREG(st.st_mode) && st.st_size > 0;
  std::string out(sized ? static_cast<std::size_t>(st.st_size) + 1 : kUnsizedStart, '\0');
  std::size_t done = 0;
  while (true) {
    if (done == out.size()) out.resize(out.size() * 2);
    const ssize_t n = ::read(fd, out.data() + done, out.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno(errno, "read", "");
    }
    if (n == 0) break;
    done += static_cast<std::size_t>(n);
  }
  out.resize(done);
  return out;
}

std::size_t readSome(int fd, char* buffer, std::size_t limit) {
  ssize_t n;
  do {
    n = ::read(fd, buffer, limit);
  } while (n < 0 && errno == EINTR);
  return n < 0 ? 0 : static_cast<std::size_t>(n);
}

bool isNotFound(const std::system_error& e) { return e.code() == std::errc::no_such_file_or_directory; }

bool isPermissionDenied(const std::system_error& e) {
  return e.code() == std::errc::permission_denied || e.code() == std::errc::operation_not_permitted;
}

Pipe makePipe() {
  int fds[2];
#if defined(__APPLE__)
  if (::pipe(fds) != 0) throwErrno(errno, "pipe", "");
  setCloseOnExec(fds[0]);
  setCloseOnExec(fds[1]);
#else
  if (::pipe2(fds, O_CLOEXEC) != 0) throwErrno(errno, "pipe", "");
#endif
  return {UniqueFd(fds[0]), UniqueFd(fds[1])};
}

void setCloseOnExec(int fd) {
  const int flags = ::fcntl(fd, F_GETFD);
  if (flags >= 0 && (flags & FD_CLOEXEC) == 0) ::fcntl(fd, F_SETFD, flags | FD_CLOEXEC);
}

int dupCloseOnExec(int fd) { return ::fcntl(fd, F_DUPFD_CLOEXEC, 0); }

void closeDescriptorsFrom(int from, int keep, int maxFd) {
#if defined(__linux__) && defined(SYS_close_range)
  const auto closeRange = [](int first, unsigned last) {
    return ::syscall(SYS_close_range, first, last, 0) == 0;
  };
  if (keep < from) {
    if (closeRange(from, ~0U)) return;
  } else if ((keep == from || closeRange(from, static_cast<unsigned>(keep - 1))) &&
             closeRange(keep + 1, ~0U)) {
    return;
  }
#endif
  for (int fd = from; fd < maxFd; ++fd) {
    if (fd != keep) ::close(fd);
  }
}

int descriptorCeiling() {
  const long openMax = ::sysconf(_SC_OPEN_MAX);
  if (openMax <= 0) return 1024;
  return static_cast<int>(std::min<long>(openMax, 1L << 20));
}

void writeFully(int fd, std::string_view bytes, std::string_view path) {
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd, bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      throwErrno(errno, "write", path);
    }
    done += static_cast<std::size_t>(n);
  }
}

namespace {

// Writes `bytes` into `fd` with `mode`, flushed.
void fillTemp(int fd, std::string_view bytes, mode_t mode, const std::string& tempName) {
  writeFully(fd, bytes);
  if (::fchmod(fd, mode) != 0) throwErrno(errno, "chmod", tempName);
  // A flush that the file system does not support is not worth failing the save for.
  (void)::fsync(fd);
}

// The data goes into a file with no name where the system can make one (Linux O_TMPFILE), so
// that a crash while it is written leaves nothing behind; it gets `tempName` once complete, two
// system calls before it replaces the target. Returns the open file, named, or an invalid one
// when unnamed files cannot be made or named here (nothing is left behind then).
UniqueFd writeUnnamed(int dirFd, const std::string& tempName, std::string_view bytes, mode_t mode) {
#if defined(O_TMPFILE)
  const int raw = ::openat(dirFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600);
  if (raw < 0) return UniqueFd();
  UniqueFd fd(raw);
  fillTemp(fd.get(), bytes, mode, tempName);
  const std::string self = "/proc/self/fd/" + std::to_string(fd.get());
  if (::linkat(AT_FDCWD, self.c_str(), dirFd, tempName.c_str(), AT_SYMLINK_FOLLOW) != 0) {
    return UniqueFd();
  }
  return fd;
#else
  (void)dirFd, (void)tempName, (void)bytes, (void)mode;
  return UniqueFd();
#endif
}

}  // namespace

void atomicWriteAt(int dirFd, const std::string& name, std::string_view bytes,
                   const AtomicWriteOptions& options) {
  const std::string tempName = "." + name + ".tmp-" + randomHex(8);
  const TempFileJournal::Entry noted =
      options.journal ? options.journal->record(dirFd, tempName) : TempFileJournal::Entry();
  UniqueFd tmp = writeUnnamed(dirFd, tempName, bytes, options.mode);
  const bool written = tmp.valid();
  if (!written) tmp = openAt(dirFd, tempName, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, 0600);
  const auto removeTemp = [&] { ::unlinkat(dirFd, tempName.c_str(), 0); };
  try {
    if (!written) fillTemp(tmp.get(), bytes, options.mode, tempName);
    if (::close(tmp.release()) != 0) throwErrno(errno, "close", tempName);
    if (options.beforeRenameForTest) options.beforeRenameForTest();
    if (::renameat(dirFd, tempName.c_str(), dirFd, name.c_str()) != 0) {
      throwErrno(errno, "rename", name);
    }
  } catch (...) {
    removeTemp();
    throw;
  }
  (void)::fsync(dirFd);
}

void atomicWrite(const std::string& path, std::string_view bytes, const AtomicWriteOptions& options) {
  UniqueFd dir = openPath(path::dirName(path), O_RDONLY | O_DIRECTORY);
  atomicWriteAt(dir.get(), path::baseName(path), bytes, options);
}

mode_t defaultFileMode() {
  // umask can only be read by setting it; do it once, before any other thread could race.
  static const mode_t mode = [] {
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return static_cast<mode_t>(0666 & ~mask);
  }();
  return mode;
}

}  // namespace wendloft::platform
