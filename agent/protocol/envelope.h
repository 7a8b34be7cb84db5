// The one message shape of the protocol (Envelope), its error object, the functions that turn
// a result or an exception into a response, and the event envelopes. Pure values and pure
// functions: callable from any thread.
#pragma once

#include <exception>
#include <optional>
#include <string>

#include <boost/json/object.hpp>

#include "protocol/errors.h"
#include "protocol/raw_json.h"
#include "protocol/record.h"

namespace wendloft::protocol {

inline constexpr int kProtocolVersion = 1;
inline constexpr std::string_view kAgentBuild = "14";

struct Error {
  std::string code;
  std::string message;
  bool retryable = false;
  boost::json::object details;

  static constexpr auto fields() {
    return std::tuple{field("code", &Error::code), field("message", &Error::message),
                      field("retryable", &Error::retryable),
                      omitEmpty("details", &Error::details)};
  }
};

struct Envelope {
  std::string type;
  std::string requestId;
  std::string operation;
  std::optional<bool> ok;
  RawJson payload;
  std::optional<Error> error;

  static constexpr auto fields() {
    return std::tuple{field("type", &Envelope::type), omitEmpty("requestId", &Envelope::requestId),
                      omitEmpty("operation", &Envelope::operation), omitEmpty("ok", &Envelope::ok),
                      omitEmpty("payload", &Envelope::payload),
                      omitEmpty("error", &Envelope::error)};
  }
};

// Parses an incoming message. Throws errors::invalidJson() when the text is not JSON, is a
// value other than an object or null, or holds a wrong type under an envelope key.
Envelope parseEnvelope(std::string_view text);
Envelope envelopeFromValue(boost::json::value value);

Envelope success(const std::string& requestId, RawJson payload);
template <class T>
Envelope success(const std::string& requestId, const T& value);
Envelope fromError(const std::string& requestId, const std::exception_ptr& err);
Envelope fromError(const std::string& requestId, const std::exception& err);
Envelope errorResponse(const std::string& requestId, const CodedError& err);

// Encodes a value as a payload; EncodeError when it has no JSON form.
template <class T>
RawJson encodePayload(const T& value) {
  return RawJson::fromText(encode(value), /*canonical=*/true);
}

template <class T>
Envelope success(const std::string& requestId, const T& value) {
  RawJson payload;
  try {
    payload = encodePayload(value);
  } catch (const EncodeError&) {
    return errorResponse(requestId, CodedError("internal_error", "Could not encode response."));
  }
  return success(requestId, std::move(payload));
}

// Runs `produce` and answers with its value, or with the error it threw.
template <class F>
Envelope result(const std::string& requestId, F&& produce) {
  try {
    return success(requestId, produce());
  } catch (...) {
    return fromError(requestId, std::current_exception());
  }
}

struct HostCapabilities {
  bool codex = true;
  bool claudeCode = false;
  bool terminal = true;
  bool git = true;
  bool projectBrowser = true;
  bool clientLogs = true;

  static constexpr auto fields() {
    return std::tuple{field("codex", &HostCapabilities::codex),
                      omitEmpty("claudeCode", &HostCapabilities::claudeCode),
                      field("terminal", &HostCapabilities::terminal),
                      field("git", &HostCapabilities::git),
                      field("projectBrowser", &HostCapabilities::projectBrowser),
                      omitEmpty("clientLogs", &HostCapabilities::clientLogs)};
  }
};

struct CodexEventEnvelope {
  std::string type = "codexEvent";
  RawJson message;
  std::string harness;
  static constexpr auto fields() {
    return std::tuple{field("type", &CodexEventEnvelope::type),
                      field("message", &CodexEventEnvelope::message),
                      omitEmpty("harness", &CodexEventEnvelope::harness)};
  }
};

}  // namespace wendloft::protocol
