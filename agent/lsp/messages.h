// The JSON-RPC messages of a language-server session: the bodies the agent sends (initialize,
// document notifications, position requests, answers to the server's own requests) and the
// sorting of what a server sends into responses, requests and notifications. Pure functions;
// safe from any thread.
#pragma once

#include <boost/json/value.hpp>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "lsp/wire_records.h"

namespace wendloft::lsp {

// The position a server counts from the client's 1-based line and column: one less, 0 for
// anything below 1, and never past what a server's unsigned 31-bit numbers hold.
Position toServerPosition(std::int64_t line, std::int64_t column);

std::string initializeRequest(std::int64_t id, std::string_view rootUri);
std::string initializedNotification();
std::string didOpenNotification(std::string_view uri, std::string_view languageId,
                                std::int64_t version, std::string_view text);
// The document's whole new text under its next version.
std::string didChangeNotification(std::string_view uri, std::int64_t version,
                                  std::string_view text);
std::string didCloseNotification(std::string_view uri);
// "textDocument/completion", "textDocument/hover" or "textDocument/definition".
std::string positionRequest(std::int64_t id, std::string_view method, std::string_view uri,
                            std::int64_t line, std::int64_t column);
std::string renameRequest(std::int64_t id, std::string_view uri, std::int64_t line,
                          std::int64_t column, std::string_view newName);

struct Incoming {
  enum class Kind {
    kResponse,      // to one of the agent's requests: id with result or error
    kRequest,       // the server asks the agent something: id and method
    kNotification,  // method without id
    kInvalid,       // not JSON, not an object, or none of the above
  };
  Kind kind = Kind::kInvalid;
  boost::json::value id;  // as the server wrote it
  std::string method;
  boost::json::value params;  // of a request or notification
  boost::json::value result;  // of a successful response
  std::optional<ResponseError> error;

  // The id of a response to the agent, whose ids are positive integers.
  std::optional<std::int64_t> responseId() const;
};

Incoming parseIncoming(std::string_view body);

// The answer to a request the server sent, so a server waiting for one is never left hanging:
// neutral results for configuration, registrations and progress, a refusal for edits, and
// "method not found" for anything else.
std::string answerServerRequest(const Incoming& request);

}  // namespace wendloft::lsp
