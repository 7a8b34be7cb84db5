// Attachment uploads: a client sends a file in Base64 chunks, the agent assembles it under
// ~/.wendloft/uploads/<thread>/<upload ID>/, checks its SHA-256 and hands back its path.
// Every member may be called from any thread at once; the chunks of one upload are written one
// at a time, whatever order they arrive in.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "protocol/service_records.h"

namespace wendloft::services {

inline constexpr std::int64_t kMaxAttachmentBytes = 10 * 1024 * 1024;
inline constexpr std::int64_t kMaxThreadAttachmentBytes = 30 * 1024 * 1024;
inline constexpr std::int64_t kUploadChunkBytes = 512 * 1024;
inline constexpr std::chrono::minutes kUploadExpiry{30};

struct UploadOptions {
  // The home folder (empty when unknown); uploads go below its ".wendloft/uploads".
  std::function<std::string()> homeFolder;
  std::function<std::chrono::system_clock::time_point()> now = std::chrono::system_clock::now;
};

class AttachmentUploads {
 public:
  explicit AttachmentUploads(UploadOptions options = {});
  AttachmentUploads(const AttachmentUploads&) = delete;
  AttachmentUploads& operator=(const AttachmentUploads&) = delete;

  // Each returns its answer or throws std::runtime_error (or std::system_error) whose text is
  // the refusal the client sees.
  protocol::AttachmentUploadStartResponse startAttachmentUpload(
      const protocol::AttachmentUploadStartRequest& request);
  protocol::AttachmentUploadChunkResponse writeAttachmentUploadChunk(
      const protocol::AttachmentUploadChunkRequest& request);
  protocol::AttachmentUploadFinishResponse finishAttachmentUpload(
      const protocol::AttachmentUploadFinishRequest& request);
  protocol::AttachmentUploadCancelResponse cancelAttachmentUpload(
      const protocol::AttachmentUploadCancelRequest& request);

  // Removes the folders of uploads that ended without a finished file (a refused finish, an
  // agent restart): upload folders not in progress here that hold nothing or only a partial
  // file last written longer ago than the expiry. Runs at every start; call it once at
  // start-up too. Never throws.
  void removeAbandonedFolders();

  // The folder the uploads go in; throws when the home folder is unknown.
  std::string uploadsRoot() const;

 private:
  struct Upload;
  using UploadPtr = std::shared_ptr<Upload>;

  std::int64_t nowNanos() const;
  UploadPtr find(const std::string& id) const;
  UploadPtr take(const std::string& id);
  // Removes expired uploads from the table and returns them; their folders are removed later,
  // outside the table's lock.
  std::vector<UploadPtr> takeExpiredLocked() WL_REQUIRES(uploadsMu_);
  static void discard(Upload& upload);
  void removeAbandonedFolders(const std::string& root);

  // Constant after construction.
  const UploadOptions options_;

  mutable Mutex uploadsMu_;
  std::map<std::string, UploadPtr> uploads_ WL_GUARDED_BY(uploadsMu_);
};

}  // namespace wendloft::services
