// Records of the terminal operations: open, input, resize, clear, close and snapshot requests,
// the terminal snapshot every one of them answers with, and the list answer.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "protocol/record.h"

namespace wendloft::protocol {

struct TerminalSnapshot {
  std::string terminalId;
  std::string status;
  std::string cwd;
  int cols = 0;
  int rows = 0;
  std::string history;  // always written, may be empty
  std::string data;
  std::string error;
  static constexpr auto fields() {
    return std::tuple{field("terminalId", &TerminalSnapshot::terminalId),
                      field("status", &TerminalSnapshot::status),
                      field("cwd", &TerminalSnapshot::cwd),
                      field("cols", &TerminalSnapshot::cols),
                      field("rows", &TerminalSnapshot::rows),
                      field("history", &TerminalSnapshot::history),
                      omitEmpty("data", &TerminalSnapshot::data),
                      omitEmpty("error", &TerminalSnapshot::error)};
  }
};

// A terminal's snapshot as it goes out to every session.
struct TerminalEventEnvelope {
  std::string type = "terminalEvent";
  TerminalSnapshot event;
  static constexpr auto fields() {
    return std::tuple{field("type", &TerminalEventEnvelope::type),
                      field("event", &TerminalEventEnvelope::event)};
  }
};

struct TerminalOpenRequest {
  std::string workspaceId;
  std::string terminalId;
  // Wide, so that any size a client sends is clamped rather than refused.
  std::int64_t cols = 0;
  std::int64_t rows = 0;
  std::string shell;
  static constexpr auto fields() {
    return std::tuple{field("workspaceId", &TerminalOpenRequest::workspaceId),
                      omitEmpty("terminalId", &TerminalOpenRequest::terminalId),
                      omitEmpty("cols", &TerminalOpenRequest::cols),
                      omitEmpty("rows", &TerminalOpenRequest::rows),
                      omitEmpty("shell", &TerminalOpenRequest::shell)};
  }
};

struct TerminalInputRequest {
  std::string terminalId;
  std::string data;
  static constexpr auto fields() {
    return std::tuple{field("terminalId", &TerminalInputRequest::terminalId),
                      field("data", &TerminalInputRequest::data)};
  }
};

struct TerminalResizeRequest {
  std::string terminalId;
  std::int64_t cols = 0;
  std::int64_t rows = 0;
  static constexpr auto fields() {
    return std::tuple{field("terminalId", &TerminalResizeRequest::terminalId),
                      field("cols", &TerminalResizeRequest::cols),
                      field("rows", &TerminalResizeRequest::rows)};
  }
};

// Close, clear and snapshot name only the terminal.
struct TerminalIdRequest {
  std::string terminalId;
  static constexpr auto fields() {
    return std::tuple{field("terminalId", &TerminalIdRequest::terminalId)};
  }
};
using TerminalCloseRequest = TerminalIdRequest;
using TerminalClearRequest = TerminalIdRequest;
using TerminalSnapshotRequest = TerminalIdRequest;

struct TerminalListResponse {
  std::vector<TerminalSnapshot> terminals;
  static constexpr auto fields() {
    return std::tuple{field("terminals", &TerminalListResponse::terminals)};
  }
};

}  // namespace wendloft::protocol
