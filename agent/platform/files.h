// File-system calls the workspace code needs, as small functions that report failures as
// std::system_error carrying the errno (so callers can map "not found" and "permission
// denied"), plus the one atomic-write helper for every file the agent writes.
// All functions are safe to call from any thread.
#pragma once

#include <sys/stat.h>
#include <sys/types.h>

#include <functional>
#include <string>
#include <string_view>
#include <system_error>

#include "platform/fd.h"

namespace wendloft::platform {

class TempFileJournal;

[[noreturn]] void throwErrno(int err, std::string_view op, std::string_view path);
// Writes all of `bytes` to `fd`, going on after short writes and interruptions; throws
// std::system_error naming `path` for a failed write.
void writeFully(int fd, std::string_view bytes, std::string_view path = "");

// The path with every symbolic link resolved (realpath); throws std::system_error.
std::string realPath(const std::string& path);
// The absolute path of what an open descriptor refers to, as the kernel sees it now.
std::string pathOfFd(int fd);
struct stat statPath(const std::string& path);   // follows links
struct stat lstatPath(const std::string& path);  // does not follow a final link
// Opens close-on-exec; throws std::system_error.
UniqueFd openPath(const std::string& path, int flags, mode_t mode = 0);
UniqueFd openAt(int dirFd, const std::string& name, int flags, mode_t mode = 0);
// Opens what `name` in `dirFd` leads to, following links, only to examine it through the
// descriptor (fstat, pathOfFd): on Linux without reading access, so a device is never opened
// for real. Throws std::system_error.
UniqueFd openToExamine(int dirFd, const std::string& name);
// A readable descriptor for the same file as `examined` (from openToExamine): the file itself,
// not whatever its path names by now. Throws std::system_error.
UniqueFd openToRead(int examined, int flags);
// Reads the whole file behind an open descriptor.
std::string readAll(int fd);
// Reads up to `limit` bytes with one read call (0 on error).
std::size_t readSome(int fd, char* buffer, std::size_t limit);
bool isNotFound(const std::system_error& e);

struct Pipe {
  UniqueFd read, write;
};
// A pipe whose two ends are close-on-exec; throws std::system_error.
Pipe makePipe();
// Marks a descriptor that some library opened without O_CLOEXEC.
void setCloseOnExec(int fd);
// A duplicate of `fd` that is close-on-exec (dup() would not be); -1 with errno on failure.
int dupCloseOnExec(int fd);
// Closes every descriptor from `from` upwards except `keep` (below `maxFd` where the system
// cannot close a range at once). Async-signal-safe: for a forked child before it execs.
void closeDescriptorsFrom(int from, int keep, int maxFd);
// The `maxFd` for closeDescriptorsFrom: the limit on open descriptors, at most 2^20 (1024 when
// it cannot be read). Called before the fork.
int descriptorCeiling();
bool isPermissionDenied(const std::system_error& e);

struct AtomicWriteOptions {
  // Permission bits of the written file.
  mode_t mode = 0600;
  // Called after the data is flushed and before the rename; a test throws here to prove that
  // a failed write leaves the original file as it was.
  std::function<void()> beforeRenameForTest;
  // Where the temporary file is noted while it has a name, so that one left by a crash is
  // removed at the next start; none for files the agent writes in its own folders.
  TempFileJournal* journal = nullptr;
};

// Replaces `name` inside the open folder `dirFd` with `bytes` so that a crash leaves either the
// old file or the new one: temporary file in the same folder (written unnamed where the system
// allows, so a crash mid-write leaves no stray file), flushed, renamed over the name, folder
// flushed. The temporary file is removed on every failure. Throws std::system_error.
void atomicWriteAt(int dirFd, const std::string& name, std::string_view bytes,
                   const AtomicWriteOptions& options = {});
// The same for a path: opens its folder first.
void atomicWrite(const std::string& path, std::string_view bytes,
                 const AtomicWriteOptions& options = {});

// The process's file-creation mask applied to 0666: the mode a new file would get anyway.
mode_t defaultFileMode();

}  // namespace wendloft::platform
