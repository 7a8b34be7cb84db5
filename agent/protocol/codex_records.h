// Records of the coding-agent operations: requests the client sends to a coding agent, its
// replies to requests a coding agent sent it, the answers, and the Codex bridge's status.
#pragma once

#include <optional>
#include <string>

#include "protocol/raw_json.h"
#include "protocol/record.h"

namespace wendloft::protocol {

struct CodexRequest {
  std::string id;
  std::string method;
  RawJson params;
  std::string harness;
  static constexpr auto fields() {
    return std::tuple{omitEmpty("id", &CodexRequest::id), field("method", &CodexRequest::method),
                      omitEmpty("params", &CodexRequest::params),
                      omitEmpty("harness", &CodexRequest::harness)};
  }
};

struct CodexReplyError {
  std::int64_t code = 0;
  std::string message;
  static constexpr auto fields() {
    return std::tuple{field("code", &CodexReplyError::code),
                      field("message", &CodexReplyError::message)};
  }
};

struct CodexReply {
  RawJson id;
  RawJson result;
  std::optional<CodexReplyError> error;
  static constexpr auto fields() {
    return std::tuple{field("id", &CodexReply::id), omitEmpty("result", &CodexReply::result),
                      omitEmpty("error", &CodexReply::error)};
  }
};

struct CodexResponse {
  RawJson message;
  static constexpr auto fields() { return std::tuple{field("message", &CodexResponse::message)}; }
};

// The answer to "codex/status".
struct CodexStatus {
  bool running = false;
  bool ready = false;
  int pending = 0;
  std::string stderrTail;
  static constexpr auto fields() {
    return std::tuple{field("running", &CodexStatus::running), field("ready", &CodexStatus::ready),
                      field("pending", &CodexStatus::pending),
                      omitEmpty("stderrTail", &CodexStatus::stderrTail)};
  }
};

// The answer to "codex/status" for the Claude Code harness.
struct ClaudeStatus {
  bool running = false;
  bool ready = true;
  int threads = 0;
  static constexpr auto fields() {
    return std::tuple{field("running", &ClaudeStatus::running), field("ready", &ClaudeStatus::ready),
                      field("threads", &ClaudeStatus::threads)};
  }
};

}  // namespace wendloft::protocol
