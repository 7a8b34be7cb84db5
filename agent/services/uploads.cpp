/*
 * Runs attachment uploads from start to finish or cancel, with a table of those in progress. Start
 * reserves room for the declared size and creates a partial file, chunks extend it strictly in
 * order, and finish checks size and hash before renaming it. uploadsMu_ guards the table and each
 * upload's own mutex guards its progress; the two are never held together, so a slow chunk does
 * not hold up other uploads. Finish, cancel and expiry first take an upload out of the table, then
 * lock it and mark it closed. Folders that no table entry claims are removed later by age.
 */
#include "services/uploads.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstring>
#include <set>
#include <stdexcept>
#include <system_error>

#include "common/encoding.h"
#include "common/path.h"
#include "common/strings.h"
#include "platform/files.h"
#include "platform/remove_tree.h"
#include "platform/system.h"
#include "services/upload_files.h"
#include "services/upload_names.h"

namespace wendloft::services {

// Shared between the table and the calls working on it, so it outlives its removal from the table
// until the last such call returns.
struct AttachmentUploads::Upload {
  // Constant after start.
  std::string id;
  std::string threadId;
  std::string filename;  // the cleaned name the client gets back
  std::string contentType;
  std::int64_t byteCount = 0;
  std::string sha256;
  std::string root;
  // Different thread IDs can share a folder: "a/b" and "a b" both become "a_b". Size totals
  // therefore compare threadId, and the upload ID keeps the files apart.
  std::string threadFolder;
  std::string diskName;  // the file's name on disk: the cleaned name, or "attachment"
  std::string dir;
  std::chrono::system_clock::time_point createdAt;

  std::string partName() const { return diskName + ".part"; }
  platform::UniqueFd openFolder() const { return openUploadFolder(root, threadFolder, id, false); }
  void removeFolder() const { removeUploadFolder(root, threadFolder, id); }

  // Serialises the chunks of this upload with each other and with its finish or cancel.
  Mutex mu;
  // Equals the length of the partial file between chunks, which is what lets it serve as the next
  // expected offset.
  std::int64_t received WL_GUARDED_BY(mu) = 0;
  // Set once the table has let go of the upload; a chunk that was already on its way then
  // finds nothing to write to.
  bool closed WL_GUARDED_BY(mu) = false;
};

namespace {

// The format must hold only %lld conversions, at most two; with one, the second argument is
// ignored. Text beyond the buffer is cut.
std::runtime_error refusal(const char* format, long long a, long long b = 0) {
  char buf[160];
  std::snprintf(buf, sizeof buf, format, a, b);
  return std::runtime_error(buf);
}

// The name must be longer than the suffix, so a bare ".part" does not count.
bool isPartialFileName(std::string_view name) {
  constexpr std::string_view kSuffix = ".part";
  return name.size() > kSuffix.size() && name.substr(name.size() - kSuffix.size()) == kSuffix;
}

// The names in a folder open as `fd` (which is consumed), without "." and "..".
std::vector<std::string> folderEntries(platform::UniqueFd fd) {
  std::vector<std::string> names;
  DIR* dir = ::fdopendir(fd.get());
  // fdopendir takes over the descriptor only on success. On failure `fd` still owns it and closes
  // it, and the caller sees an empty list.
  if (dir == nullptr) return names;
  fd.release();
  while (const dirent* entry = ::readdir(dir)) {
    if (std::strcmp(entry->d_name, ".") != 0 && std::strcmp(entry->d_name, "..") != 0) {
      names.emplace_back(entry->d_name);
    }
  }
  ::closedir(dir);
  return names;
}

std::chrono::system_clock::time_point modifiedAt(const struct stat& st) {
  using namespace std::chrono;
#if defined(__APPLE__)
  const auto& ts = st.st_mtimespec;
#else
  const auto& ts = st.st_mtim;
#endif
  return system_clock::time_point(
      duration_cast<system_clock::duration>(seconds(ts.tv_sec) + nanoseconds(ts.tv_nsec)));
}

}  // namespace

AttachmentUploads::AttachmentUploads(UploadOptions options)
    : options_([&] {
        // Defaults are filled in before options_ is initialised, so the other methods can call
        // both functions without testing them.
        if (!options.homeFolder) options.homeFolder = platform::homeFolder;
        if (!options.now) options.now = std::chrono::system_clock::now;
        return std::move(options);
      }()) {}

std::string AttachmentUploads::uploadsRoot() const {
  const std::string home = options_.homeFolder();
  if (home.empty()) throw std::runtime_error("home folder is unknown");
  return path::join(home, ".wendloft/uploads");
}

std::int64_t AttachmentUploads::nowNanos() const {
  using namespace std::chrono;
  return duration_cast<nanoseconds>(options_.now().time_since_epoch()).count();
}

protocol::AttachmentUploadStartResponse AttachmentUploads::startAttachmentUpload(
    const protocol::AttachmentUploadStartRequest& request) {
  const std::string threadId(strings::trim(request.threadId));
  if (threadId.empty()) throw std::runtime_error("threadId is required");
  if (request.byteCount <= 0) throw std::runtime_error("attachment is empty");
  if (request.byteCount > kMaxAttachmentBytes) {
    throw refusal("attachment exceeds %lld byte limit", kMaxAttachmentBytes);
  }
  const std::string digest = strings::toLower(strings::trim(request.sha256));
  // Only the length is checked here. Lower case matters because finish compares this text with a
  // digest in lower-case hexadecimal.
  if (digest.size() != 64) throw std::runtime_error("sha256 is required");

  auto upload = std::make_shared<Upload>();
  upload->threadId = threadId;
  upload->filename = sanitizeAttachmentFilename(request.filename);
  upload->diskName = upload->filename.empty() ? "attachment" : upload->filename;
  upload->contentType = std::string(strings::trim(request.contentType));
  upload->byteCount = request.byteCount;
  upload->sha256 = digest;
  upload->root = uploadsRoot();
  upload->threadFolder = sanitizeAttachmentSegment(threadId);

  // Must come before the lock below, since it takes uploadsMu_ itself.
  removeAbandonedFolders(upload->root);
  std::vector<UploadPtr> expired;
  try {
    // Held from the thread total's check until the upload is recorded, so that starts racing
    // each other cannot pass the limit together.
    MutexLock lock(uploadsMu_);
    // Taken out before the sum so that expired uploads do not count towards it. Their folders are
    // removed only after the lock is released, because discard may wait for a chunk in progress.
    expired = takeExpiredLocked();
    std::int64_t threadTotal = request.byteCount;
    for (const auto& [id, other] : uploads_) {
      // Counts declared sizes, not received bytes: two 4 MiB uploads with 1 MiB received each
      // count as 8 MiB. Finished uploads have left the table and no longer count.
      if (other->threadId == threadId) threadTotal += other->byteCount;
    }
    if (threadTotal > kMaxThreadAttachmentBytes) {
      throw refusal("thread attachment total exceeds %lld byte limit", kMaxThreadAttachmentBytes);
    }
    upload->createdAt = options_.now();
    upload->id = makeUploadId(nowNanos());
    upload->dir = path::join(path::join(upload->root, upload->threadFolder), upload->id);
    auto folder = openUploadFolder(upload->root, upload->threadFolder, upload->id, true);
    try {
      createPartialFile(folder.get(), upload->partName());
    } catch (...) {
      // A refused start leaves nothing behind but the shared thread folder.
      try {
        upload->removeFolder();
      } catch (const std::exception&) {
      }
      throw;
    }
    // Recorded last, so a failure in any earlier step leaves no entry without a file.
    uploads_[upload->id] = upload;
  } catch (...) {
    // The lock went out of scope with the try block. The expired uploads are already out of the
    // table, so they have to be discarded on this path too.
    for (const auto& u : expired) discard(*u);
    throw;
  }
  for (const auto& u : expired) discard(*u);
  return {upload->id, static_cast<int>(kUploadChunkBytes)};
}

protocol::AttachmentUploadChunkResponse AttachmentUploads::writeAttachmentUploadChunk(
    const protocol::AttachmentUploadChunkRequest& request) {
  const UploadPtr upload = find(std::string(strings::trim(request.uploadId)));
  if (!upload) throw std::runtime_error("upload not found");
  MutexLock lock(upload->mu);
  // Finish, cancel or expiry may have run between the lookup and this lock.
  if (upload->closed) throw std::runtime_error("upload not found");
  // Chunks must arrive in order without gaps or overlap. After 100 bytes, a chunk resent at offset
  // 0 is refused, and the message tells the client to go on from 100.
  if (request.offset != upload->received) {
    throw refusal("unexpected upload offset %lld, expected %lld", request.offset, upload->received);
  }
  const auto bytes = encoding::base64Decode(request.data);
  if (!bytes) throw std::runtime_error("invalid upload chunk");
  if (bytes->empty()) return {upload->received};
  const auto length = static_cast<std::int64_t>(bytes->size());
  // The limit applies to the decoded bytes, not to the longer base64 text.
  if (length > kUploadChunkBytes) throw std::runtime_error("upload chunk is too large");
  // With 100 bytes declared and 90 received, a chunk of 10 is accepted and one of 11 is refused.
  if (upload->received + length > upload->byteCount) {
    throw std::runtime_error("upload exceeds declared byte count");
  }
  appendToPartialFile(upload->openFolder().get(), upload->partName(), upload->received, *bytes);
  // Advanced only after the append succeeded, so the client can repeat a failed chunk at the same
  // offset.
  upload->received += length;
  return {upload->received};
}

protocol::AttachmentUploadFinishResponse AttachmentUploads::finishAttachmentUpload(
    const protocol::AttachmentUploadFinishRequest& request) {
  // The upload leaves the table whatever the outcome, so a second finish gets "upload not found"
  // and a refused one has to begin again with a new start.
  const UploadPtr upload = take(std::string(strings::trim(request.uploadId)));
  if (!upload) throw std::runtime_error("upload not found");
  // Waits for a chunk still being written, and keeps later ones out.
  MutexLock lock(upload->mu);
  upload->closed = true;
  if (upload->received != upload->byteCount) {
    throw refusal("upload incomplete: received %lld of %lld bytes", upload->received,
                  upload->byteCount);
  }
  // One descriptor serves both the digest and the rename, so both act on the same folder even if
  // its path changes in between.
  const auto folder = upload->openFolder();
  if (partialFileDigest(folder.get(), upload->partName()) != upload->sha256) {
    try {
      upload->removeFolder();
    } catch (const std::exception&) {
      // The refusal matters more; the folder is an abandoned one now and goes later.
    }
    throw std::runtime_error("upload checksum mismatch");
  }
  // The final name appears only once size and hash have matched, so unverified bytes are never
  // found under it.
  if (::renameat(folder.get(), upload->partName().c_str(), folder.get(),
                 upload->diskName.c_str()) != 0) {
    platform::throwErrno(errno, "rename", upload->partName());
  }
  protocol::AttachmentUploadFinishResponse r;
  r.uploadId = upload->id;
  r.path = path::join(upload->dir, upload->diskName);
  r.filename = upload->filename;
  r.contentType = upload->contentType;
  r.byteCount = upload->byteCount;
  r.sha256 = upload->sha256;
  r.isImage = strings::toLower(upload->contentType).starts_with("image/");
  return r;
}

protocol::AttachmentUploadCancelResponse AttachmentUploads::cancelAttachmentUpload(
    const protocol::AttachmentUploadCancelRequest& request) {
  // An unknown or already finished ID is no error, which lets a client repeat a cancel.
  if (const UploadPtr upload = take(std::string(strings::trim(request.uploadId)))) discard(*upload);
  return {true};
}

AttachmentUploads::UploadPtr AttachmentUploads::find(const std::string& id) const {
  MutexLock lock(uploadsMu_);
  const auto it = uploads_.find(id);
  return it == uploads_.end() ? nullptr : it->second;
}

// Erasing under the lock means that just one caller gets the upload, so finish, cancel and expiry
// cannot both claim it.
AttachmentUploads::UploadPtr AttachmentUploads::take(const std::string& id) {
  MutexLock lock(uploadsMu_);
  const auto it = uploads_.find(id);
  if (it == uploads_.end()) return nullptr;
  UploadPtr upload = std::move(it->second);
  uploads_.erase(it);
  return upload;
}

// The caller holds uploadsMu_ and must discard what it gets back. Age counts from the start of the
// upload, so later chunks do not extend it.
std::vector<AttachmentUploads::UploadPtr> AttachmentUploads::takeExpiredLocked() {
  const auto cutoff = options_.now() - kUploadExpiry;
  std::vector<UploadPtr> expired;
  for (auto it = uploads_.begin(); it != uploads_.end();) {
    if (it->second->createdAt < cutoff) {
      expired.push_back(std::move(it->second));
      it = uploads_.erase(it);
    } else {
      ++it;
    }
  }
  return expired;
}

// Call it only for an upload already out of the table. The lock waits for a chunk being written,
// and `closed` stops later ones before the folder goes.
void AttachmentUploads::discard(Upload& upload) {
  MutexLock lock(upload.mu);
  upload.closed = true;
  try {
    upload.removeFolder();
  } catch (const std::exception&) {
    // Left for the clean-up of abandoned folders.
  }
}

void AttachmentUploads::removeAbandonedFolders() {
  try {
    removeAbandonedFolders(uploadsRoot());
  } catch (const std::exception&) {
    // No home folder: nothing to clean.
  }
}

void AttachmentUploads::removeAbandonedFolders(const std::string& root) {
  // A snapshot, so that the table is not locked during the walk over the disk. An upload started
  // after it is protected by its fresh modification time.
  std::set<std::string> inProgress;
  {
    MutexLock lock(uploadsMu_);
    for (const auto& [id, upload] : uploads_) inProgress.insert(id);
  }
  const auto cutoff = options_.now() - kUploadExpiry;
  constexpr int kFolderFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW;
  try {
    auto rootFd = platform::openPath(root, O_RDONLY | O_DIRECTORY);
    // Listing consumes its descriptor, so the root is opened a second time and rootFd stays usable
    // for the openat calls below. The "." opens further down serve the same purpose.
    for (const auto& thread : folderEntries(platform::openPath(root, O_RDONLY | O_DIRECTORY))) {
      platform::UniqueFd threadFd(::openat(rootFd.get(), thread.c_str(), kFolderFlags | O_CLOEXEC));
      // A stray file or a link is skipped here and does not end the walk.
      if (!threadFd.valid()) continue;
      for (const auto& id : folderEntries(platform::openAt(threadFd.get(), ".", kFolderFlags))) {
        if (inProgress.contains(id)) continue;
        platform::UniqueFd uploadFd(::openat(threadFd.get(), id.c_str(), kFolderFlags | O_CLOEXEC));
        if (!uploadFd.valid()) continue;
        struct stat st {};
        const auto entries = folderEntries(platform::openAt(uploadFd.get(), ".", kFolderFlags));
        // A start creates exactly one file, so a folder holding more is left alone.
        if (entries.size() > 1) continue;
        if (entries.empty()) {
          // An empty folder can come from a start cut short before its file was made; its own
          // modification time gives the age.
          if (::fstat(uploadFd.get(), &st) != 0) continue;
        } else if (!isPartialFileName(entries[0]) ||
                   ::fstatat(uploadFd.get(), entries[0].c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
                   !S_ISREG(st.st_mode)) {
          continue;
        }
        // For a partial file this is the time of its last write, so age here runs from the latest
        // chunk. A time exactly at the cutoff is kept.
        if (modifiedAt(st) >= cutoff) continue;
        // Caught for each folder, so one that cannot be removed does not keep the others from
        // being cleaned.
        try {
          platform::removeTreeAt(threadFd.get(), id);
        } catch (const std::exception&) {
        }
      }
    }
  } catch (const std::exception&) {
    // No uploads folder yet, or one that cannot be read: nothing to clean.
  }
}

}  // namespace wendloft::services
