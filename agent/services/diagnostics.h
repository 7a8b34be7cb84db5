// The client diagnostics log: batches of the client's events, cleaned of secrets and cut to
// size, appended one JSON object per line to ~/.wendloft/ipad-diagnostics.jsonl, which is
// rotated to one older file at 16 MiB. Any thread may write; one batch's lines stay together.
#pragma once

#include <chrono>
#include <functional>
#include <string>

#include "common/mutex.h"
#include "protocol/service_records.h"

namespace wendloft::services {

inline constexpr std::size_t kMaxDiagnosticEventsPerBatch = 200;
inline constexpr std::size_t kMaxBatchIdBytes = 120;
inline constexpr std::int64_t kDiagnosticsRotateBytes = 16 * 1024 * 1024;

struct DiagnosticsOptions {
  // The home folder (empty when unknown); the file goes in its ".wendloft".
  std::function<std::string()> homeFolder;
  std::function<std::chrono::system_clock::time_point()> now;
};

class ClientDiagnostics {
 public:
  ClientDiagnostics(std::string hostId, DiagnosticsOptions options = {});
  ClientDiagnostics(const ClientDiagnostics&) = delete;
  ClientDiagnostics& operator=(const ClientDiagnostics&) = delete;

  // Appends the first 200 events; answers how many were written and the file's path. Throws
  // (the text is what the client sees) when the file cannot be made or written; lines written
  // before a failure stay.
  protocol::ClientDiagnosticsResponse writeClientDiagnostics(
      const protocol::ClientDiagnosticsRequest& request);
  // ~/.wendloft/ipad-diagnostics.jsonl; throws when the home folder is unknown.
  std::string clientDiagnosticsPath() const;

 private:
  // Constant after construction.
  const std::string hostId_;
  const DiagnosticsOptions options_;

  // Serialises the writes of whole batches (and the rotation) to the file.
  Mutex logsMu_;
};

// UTC in RFC 3339 with up to nine fractional digits, trailing zeros (and a bare point) left
// out: 2024-05-01T09:30:00.123Z.
std::string rfc3339Nano(std::chrono::system_clock::time_point t);

}  // namespace wendloft::services
