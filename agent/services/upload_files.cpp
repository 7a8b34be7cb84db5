/*
 * Carries out the disk steps of an upload by walking from the root to the thread folder to the
 * upload folder, one descriptor per level. An upload's folder and empty partial file are created
 * first, chunks are then appended, and the digest is read back at the end. Functions that take a
 * folder descriptor borrow it and leave it open. Errors are thrown with the errno value of the
 * failing call.
 */
#include "services/upload_files.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "common/encoding.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/remove_tree.h"

namespace wendloft::services {
namespace {

// O_NOFOLLOW guards only the last component of a path, which is why each level below the root is
// opened by its single name.
constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
constexpr mode_t kFolderMode = 0700;
constexpr mode_t kFileMode = 0600;

void makeFolderAt(int parentFd, const std::string& name, bool mayExist) {
  if (::mkdirat(parentFd, name.c_str(), kFolderMode) == 0) return;
  // The existing name may be a file or a link; the caller's next open with kFolderFlags refuses
  // both.
  if (errno == EEXIST && mayExist) return;
  platform::throwErrno(errno, "mkdir", name);
}

// The partial file, refusing anything but a plain file with one name: not a link, not a
// folder, not a hard link to a file elsewhere.
platform::UniqueFd openPartial(int folderFd, const std::string& name, int flags) {
  auto fd = platform::openAt(folderFd, name, flags | O_NOFOLLOW);
  struct stat st {};
  // The check runs on the open descriptor, so the file that was checked is the one that gets used,
  // even if the name is replaced meanwhile.
  if (::fstat(fd.get(), &st) != 0) platform::throwErrno(errno, "stat", name);
  if (!S_ISREG(st.st_mode) || st.st_nlink != 1) platform::throwErrno(EPERM, "open", name);
  return fd;
}

}  // namespace

platform::UniqueFd openUploadFolder(const std::string& root, const std::string& thread,
                                    const std::string& uploadId, bool create) {
  if (create) platform::makeFolders(root, kFolderMode);
  auto rootFd = platform::openPath(root, O_RDONLY | O_DIRECTORY);
  if (create) makeFolderAt(rootFd.get(), thread, true);
  auto threadFd = platform::openAt(rootFd.get(), thread, kFolderFlags);
  // The thread folder is shared between uploads and may exist, but an upload folder that is
  // already there is an error, so two uploads never share one.
  if (create) makeFolderAt(threadFd.get(), uploadId, false);
  return platform::openAt(threadFd.get(), uploadId, kFolderFlags);
}

void removeUploadFolder(const std::string& root, const std::string& thread,
                        const std::string& uploadId) {
  const auto rootFd = platform::openPath(root, O_RDONLY | O_DIRECTORY);
  platform::UniqueFd threadFd(::openat(rootFd.get(), thread.c_str(), kFolderFlags | O_CLOEXEC));
  if (!threadFd.valid()) {
    // With no thread folder there is nothing to remove, which counts as success. A missing root
    // still throws.
    if (errno == ENOENT) return;
    platform::throwErrno(errno, "open", thread);
  }
  platform::removeTreeAt(threadFd.get(), uploadId);
}

void createPartialFile(int folderFd, const std::string& name) {
  platform::openAt(folderFd, name, O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW, kFileMode);
}

void appendToPartialFile(int folderFd, const std::string& name, std::int64_t offset,
                         std::string_view bytes) {
  auto fd = openPartial(folderFd, name, O_WRONLY | O_APPEND);
  // O_APPEND puts the bytes at the end of the file, so the offset serves only for this cut. If 30
  // of 50 bytes were written at offset 100 before an error, the file goes back to 100 bytes.
  const auto restore = [&] { (void)::ftruncate(fd.get(), static_cast<off_t>(offset)); };
  std::size_t done = 0;
  while (done < bytes.size()) {
    const ssize_t n = ::write(fd.get(), bytes.data() + done, bytes.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      // Saved first, because ftruncate may overwrite errno.
      const int err = errno;
      restore();
      platform::throwErrno(err, "write", name);
    }
    done += static_cast<std::size_t>(n);
  }
  // Closed by hand because some write errors surface only at close; release keeps the descriptor
  // from being closed twice.
  if (::close(fd.release()) != 0) platform::throwErrno(errno, "close", name);
}

std::string partialFileDigest(int folderFd, const std::string& name) {
  auto fd = openPartial(folderFd, name, O_RDONLY);
  // In blocks: a whole file of 10 MiB held at once costs more in fresh pages than the hash.
  encoding::Sha256 hash;
  std::string block(256 * 1024, '\0');
  while (true) {
    const ssize_t n = ::read(fd.get(), block.data(), block.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      platform::throwErrno(errno, "read", name);
    }
    if (n == 0) break;
    hash.update(std::string_view(block.data(), static_cast<std::size_t>(n)));
  }
  return encoding::hex(hash.finish());
}

}  // namespace wendloft::services
