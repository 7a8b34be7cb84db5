// Request and answer records of the auxiliary host services: attachment uploads, the client
// diagnostics log and the folder permission preflight. Plain values; no thread concerns.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "protocol/record.h"

namespace wendloft::protocol {

// ---- attachment uploads ----------------------------------------------------------------

struct AttachmentUploadStartRequest {
  std::string threadId;
  std::string filename;
  std::string contentType;
  // 64 bits wide, so a file of 3 GiB (3221225472 bytes) decodes where an int would fail the whole
  // record above 2147483647. A whole number written as 1e3 decodes to 1000 and 1.5 is refused, but
  // a negative count passes: decoding sets no lower bound.
  std::int64_t byteCount = 0;
  std::string sha256;
  // No field here is omitEmpty, so an encoded request carries all five keys. A key missing from
  // the input keeps its default, so a handler sees an absent sha256 and an empty one as the same
  // empty text.
  static constexpr auto fields() {
    return std::tuple{field("threadId", &AttachmentUploadStartRequest::threadId),
                      field("filename", &AttachmentUploadStartRequest::filename),
                      field("contentType", &AttachmentUploadStartRequest::contentType),
                      field("byteCount", &AttachmentUploadStartRequest::byteCount),
                      field("sha256", &AttachmentUploadStartRequest::sha256)};
  }
};

struct AttachmentUploadStartResponse {
  std::string uploadId;
  // An int, so decoding a number above 2147483647 fails the whole record.
  int chunkSize = 0;
  static constexpr auto fields() {
    return std::tuple{field("uploadId", &AttachmentUploadStartResponse::uploadId),
                      field("chunkSize", &AttachmentUploadStartResponse::chunkSize)};
  }
};

// Decoding checks only that data is a JSON string and copies it as it stands; turning the Base64
// into bytes is a separate step. Base64 takes 4 characters for 3 bytes, so a 3000-byte chunk
// travels as 4000 characters and the text's length is not the chunk's size.
struct AttachmentUploadChunkRequest {
  std::string uploadId;
  std::int64_t offset = 0;
  std::string data;  // standard Base64
  static constexpr auto fields() {
    return std::tuple{field("uploadId", &AttachmentUploadChunkRequest::uploadId),
                      field("offset", &AttachmentUploadChunkRequest::offset),
                      field("data", &AttachmentUploadChunkRequest::data)};
  }
};

struct AttachmentUploadChunkResponse {
  std::int64_t received = 0;
  static constexpr auto fields() {
    return std::tuple{field("received", &AttachmentUploadChunkResponse::received)};
  }
};

struct AttachmentUploadFinishRequest {
  std::string uploadId;
  static constexpr auto fields() {
    return std::tuple{field("uploadId", &AttachmentUploadFinishRequest::uploadId)};
  }
};

struct AttachmentUploadFinishResponse {
  std::string uploadId;
  std::string path;
  std::string filename;
  std::string contentType;
  std::int64_t byteCount = 0;
  std::string sha256;
  bool isImage = false;
  // isImage goes out even when false, so a reader can tell a plain file from an answer that lacks
  // the flag.
  static constexpr auto fields() {
    return std::tuple{field("uploadId", &AttachmentUploadFinishResponse::uploadId),
                      field("path", &AttachmentUploadFinishResponse::path),
                      field("filename", &AttachmentUploadFinishResponse::filename),
                      field("contentType", &AttachmentUploadFinishResponse::contentType),
                      field("byteCount", &AttachmentUploadFinishResponse::byteCount),
                      field("sha256", &AttachmentUploadFinishResponse::sha256),
                      field("isImage", &AttachmentUploadFinishResponse::isImage)};
  }
};

struct AttachmentUploadCancelRequest {
  std::string uploadId;
  static constexpr auto fields() {
    return std::tuple{field("uploadId", &AttachmentUploadCancelRequest::uploadId)};
  }
};

struct AttachmentUploadCancelResponse {
  // Written in both cases: false encodes as {"cancelled":false}, not as an empty object.
  bool cancelled = false;
  static constexpr auto fields() {
    return std::tuple{field("cancelled", &AttachmentUploadCancelResponse::cancelled)};
  }
};

// ---- client diagnostics ----------------------------------------------------------------

struct ClientDiagnosticEvent {
  std::string id;
  std::string timestamp;  // as the client wrote it
  std::string level;
  std::string category;
  std::string name;
  std::string message;
  // Values must be JSON strings: {"retries":3} fails the event and with it the whole batch, while
  // {"retries":null} keeps the key with empty text. The map sorts its keys, so context sent as b,
  // a is written back as a, b.
  std::map<std::string, std::string> context;
  static constexpr auto fields() {
    return std::tuple{field("id", &ClientDiagnosticEvent::id),
                      field("timestamp", &ClientDiagnosticEvent::timestamp),
                      field("level", &ClientDiagnosticEvent::level),
                      field("category", &ClientDiagnosticEvent::category),
                      field("name", &ClientDiagnosticEvent::name),
                      omitEmpty("message", &ClientDiagnosticEvent::message),
                      omitEmpty("context", &ClientDiagnosticEvent::context)};
  }
  bool operator==(const ClientDiagnosticEvent&) const = default;
};

struct ClientDiagnosticsRequest {
  std::string batchId;
  // All or nothing: readValue stops at the first entry of a wrong type, so one bad event fails the
  // request. A null entry is accepted and becomes an event with empty fields.
  std::vector<ClientDiagnosticEvent> events;
  static constexpr auto fields() {
    return std::tuple{field("batchId", &ClientDiagnosticsRequest::batchId),
                      field("events", &ClientDiagnosticsRequest::events)};
  }
};

struct ClientDiagnosticsResponse {
  int accepted = 0;
  std::string path;
  // accepted is written even at 0 and path disappears when empty, so {"accepted":0} is a complete
  // answer.
  static constexpr auto fields() {
    return std::tuple{field("accepted", &ClientDiagnosticsResponse::accepted),
                      omitEmpty("path", &ClientDiagnosticsResponse::path)};
  }
};

// One line of the diagnostics file.
struct ClientDiagnosticRecord {
  std::string receivedAt;
  std::string hostId;
  // Repeated in each line because a line holds a single event, while the request names the batch
  // once for its whole list.
  std::string batchId;
  ClientDiagnosticEvent event;
  static constexpr auto fields() {
    return std::tuple{field("receivedAt", &ClientDiagnosticRecord::receivedAt),
                      field("hostId", &ClientDiagnosticRecord::hostId),
                      field("batchId", &ClientDiagnosticRecord::batchId),
                      field("event", &ClientDiagnosticRecord::event)};
  }
};

// ---- permission preflight --------------------------------------------------------------

struct PermissionPreflightRequest {
  std::vector<std::string> paths;
  static constexpr auto fields() {
    return std::tuple{field("paths", &PermissionPreflightRequest::paths)};
  }
};

struct PermissionPreflightItem {
  std::string path;
  bool exists = false;
  bool isDirectory = false;
  bool canRead = false;
  bool canWrite = false;
  std::string status;
  std::string message;
  std::string permissionSource;
  bool needsFullDiskAccess = false;
  bool requiresMacPreflight = false;
  // The first six keys are present in every encoded item, the last four just when set. An absent
  // key leaves its member untouched on decoding, so decode into a fresh item: a reused one would
  // keep, say, an old needsFullDiskAccess of true.
  static constexpr auto fields() {
    return std::tuple{
        field("path", &PermissionPreflightItem::path),
        field("exists", &PermissionPreflightItem::exists),
        field("isDirectory", &PermissionPreflightItem::isDirectory),
        field("canRead", &PermissionPreflightItem::canRead),
        field("canWrite", &PermissionPreflightItem::canWrite),
        field("status", &PermissionPreflightItem::status),
        omitEmpty("message", &PermissionPreflightItem::message),
        omitEmpty("permissionSource", &PermissionPreflightItem::permissionSource),
        omitEmpty("needsFullDiskAccess", &PermissionPreflightItem::needsFullDiskAccess),
        omitEmpty("requiresMacPreflight", &PermissionPreflightItem::requiresMacPreflight)};
  }
  bool operator==(const PermissionPreflightItem&) const = default;
};

struct PermissionPreflightResponse {
  std::vector<PermissionPreflightItem> items;
  static constexpr auto fields() {
    return std::tuple{field("items", &PermissionPreflightResponse::items)};
  }
};

}  // namespace wendloft::protocol
