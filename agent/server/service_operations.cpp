/*
 * Binds operation names to handlers that pass the typed request to one service call and return its
 * result unchanged, so the work and its checks stay in the services.
 */
#include "server/service_operations.h"

#include "protocol/service_records.h"
#include "services/preflight.h"

namespace wendloft::server {

void registerServiceOperations(Dispatcher& dispatcher, services::Services& services) {
  // The handlers capture the object behind this local reference, not the reference itself, so they
  // stay valid after this function returns, but only while `services` lives.
  auto& uploads = services.uploads;
  dispatcher.add<protocol::AttachmentUploadStartRequest>(
      "attachment/upload/start",
      [&uploads](const auto& req) { return uploads.startAttachmentUpload(req); });
  dispatcher.add<protocol::AttachmentUploadChunkRequest>(
      "attachment/upload/chunk",
      [&uploads](const auto& req) { return uploads.writeAttachmentUploadChunk(req); });
  dispatcher.add<protocol::AttachmentUploadFinishRequest>(
      "attachment/upload/finish",
      [&uploads](const auto& req) { return uploads.finishAttachmentUpload(req); });
  dispatcher.add<protocol::AttachmentUploadCancelRequest>(
      "attachment/upload/cancel",
      [&uploads](const auto& req) { return uploads.cancelAttachmentUpload(req); });
  auto& diagnostics = services.diagnostics;
  dispatcher.add<protocol::ClientDiagnosticsRequest>(
      "clientDiagnostics",
      [&diagnostics](const auto& req) { return diagnostics.writeClientDiagnostics(req); });
  // Captures nothing: this handler needs only the paths in the request, so it doesn't depend on
  // the lifetime of `services`.
  dispatcher.add<protocol::PermissionPreflightRequest>("permission/preflight", [](const auto& req) {
    return services::permissionPreflight(req.paths);
  });
}

}  // namespace wendloft::server
