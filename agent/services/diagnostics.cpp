/*
 * Appends client diagnostic events to a log in the home folder, one encoded record per line.
 * writeClientDiagnostics() builds all lines first, then takes the lock and opens, if needed
 * rotates, and writes the file. The lock keeps the size check, the rename and the write of one
 * batch together among threads that share the object.
 */
#include "services/diagnostics.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <ctime>
#include <stdexcept>

#include "common/path.h"
#include "platform/files.h"
#include "platform/folders.h"
#include "platform/system.h"
#include "protocol/record.h"
#include "services/diagnostic_redaction.h"

namespace wendloft::services {
namespace {

constexpr char kFileName[] = "ipad-diagnostics.jsonl";
// Each rotation renames over this file, so only one older log is kept.
constexpr char kOlderFileName[] = "ipad-diagnostics.jsonl.1";
// O_APPEND puts each write at the current end of the file; O_NOFOLLOW makes the open fail if the
// file name is a symbolic link.
constexpr int kAppendFlags = O_WRONLY | O_APPEND | O_CREAT | O_NOFOLLOW;

}  // namespace

// Gives UTC with trailing zeros of the fraction dropped: 1.5 s after the epoch is
// 1970-01-01T00:00:01.5Z, and a whole second has no fraction.
std::string rfc3339Nano(std::chrono::system_clock::time_point t) {
  using namespace std::chrono;
  const auto ns = duration_cast<nanoseconds>(t.time_since_epoch()).count();
  std::time_t secs = static_cast<std::time_t>(ns / 1'000'000'000);
  long frac = static_cast<long>(ns % 1'000'000'000);
  // Division rounds toward zero, so half a second before the epoch gives secs 0 and frac
  // -500000000; this makes them -1 and 500000000.
  if (frac < 0) {
    frac += 1'000'000'000;
    --secs;
  }
  std::tm tm{};
  ::gmtime_r(&secs, &tm);
  char buf[64];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%S", &tm);
  std::string out(buf);
  if (frac != 0) {
    char digits[16];
    std::snprintf(digits, sizeof digits, ".%09ld", frac);
    std::string f(digits);
    while (f.back() == '0') f.pop_back();
    out += f;
  }
  return out + "Z";
}

ClientDiagnostics::ClientDiagnostics(std::string hostId, DiagnosticsOptions options)
    : hostId_(std::move(hostId)), options_([&] {
        if (!options.homeFolder) options.homeFolder = platform::homeFolder;
        if (!options.now) options.now = std::chrono::system_clock::now;
        return std::move(options);
      }()) {}

std::string ClientDiagnostics::clientDiagnosticsPath() const {
  const std::string home = options_.homeFolder();
  if (home.empty()) throw std::runtime_error("home folder is unknown");
  return path::join(path::join(home, ".wendloft"), kFileName);
}

protocol::ClientDiagnosticsResponse ClientDiagnostics::writeClientDiagnostics(
    const protocol::ClientDiagnosticsRequest& request) {
  const std::string filePath = clientDiagnosticsPath();
  if (request.events.empty()) return {0, filePath};
  // Events beyond the batch limit are dropped; the returned count covers only those written.
  const std::size_t count = std::min(request.events.size(), kMaxDiagnosticEventsPerBatch);

  // The lines are built before the lock is taken: cleaning is the slow part.
  protocol::ClientDiagnosticRecord record;
  record.hostId = hostId_;
  record.batchId = truncateDiagnosticString(request.batchId, kMaxBatchIdBytes);
  record.receivedAt = rfc3339Nano(options_.now());
  std::string lines;
  for (std::size_t i = 0; i < count; ++i) {
    record.event = sanitizeClientDiagnosticEvent(request.events[i]);
    lines += protocol::encode(record);
    lines += '\n';
  }

  const std::string folder = path::dirName(filePath);
  platform::makeFolders(folder, 0700);
  MutexLock lock(logsMu_);
  auto dir = platform::openPath(folder, O_RDONLY | O_DIRECTORY);
  auto file = platform::openAt(dir.get(), kFileName, kAppendFlags, 0600);
  // An empty file is not rotated even if the batch alone exceeds the limit, as that would replace
  // the older log with nothing.
  struct stat st {};
  if (::fstat(file.get(), &st) != 0) platform::throwErrno(errno, "stat", filePath);
  // Rotating before the batch keeps each file near 16 MiB and a batch's lines in one file.
  if (st.st_size > 0 &&
      st.st_size + static_cast<std::int64_t>(lines.size()) > kDiagnosticsRotateBytes) {
    if (::renameat(dir.get(), kFileName, dir.get(), kOlderFileName) != 0) {
      platform::throwErrno(errno, "rename", filePath);
    }
    // The old descriptor still refers to the renamed file, so the name is opened again.
    file = platform::openAt(dir.get(), kFileName, kAppendFlags, 0600);
  }
  // One write for the whole batch: its lines stay together even beside other writers.
  platform::writeFully(file.get(), lines, kFileName);
  // release() gives up ownership, so the descriptor is closed once and a close error can be
  // reported.
  if (::close(file.release()) != 0) platform::throwErrno(errno, "close", filePath);
  return {static_cast<int>(count), filePath};
}

}  // namespace wendloft::services
