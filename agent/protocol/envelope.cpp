/*
 * Converts incoming JSON into an Envelope, and results or exceptions into response Envelopes.
 * Parsing reports malformed input by throwing a CodedError, which fromError can then turn into the
 * reply. Both fromError overloads end in fromNested, which picks the code the client sees, and
 * errorResponse builds the final envelope.
 */
#include "protocol/envelope.h"

#include <boost/system/system_error.hpp>

namespace wendloft::protocol {

namespace errors {
CodedError invalidJson() { return {"invalid_json", "Request is not valid JSON."}; }
CodedError unknownMessageType() { return {"unknown_message_type", "Unknown message type."}; }
CodedError invalidHelloPayload() { return {"invalid_payload", "Invalid client hello payload."}; }
// Retryable is spelled out as false only to reach the details argument, which tells the client the
// host's version: {"hostProtocolVersion": 1}.
CodedError protocolVersionUnsupported() {
  return {"protocol_version_unsupported", "Host cannot select a supported protocol version.",
          false, boost::json::object{{"hostProtocolVersion", kProtocolVersion}}};
}
// Shares its code with invalidHelloPayload; only the message tells the two apart.
CodedError invalidPayload() { return {"invalid_payload", "Invalid operation payload."}; }
CodedError unknownOperation() { return {"unknown_operation", "Unknown operation."}; }
}  // namespace errors

Envelope envelopeFromValue(boost::json::value value) {
  Envelope env;
  // JSON null gives an envelope with every member at its default, so its type is empty and the
  // caller has to reject it.
  if (value.is_null()) return env;
  auto* obj = value.if_object();
  if (obj == nullptr) throw errors::invalidJson();
  // Only the keys a client sends are read; `ok` and `error` are ignored on the way in.
  const auto readText = [&](std::string_view key, std::string& out) {
    // A missing key leaves the member empty, while a key of the wrong type, such as "type": 5,
    // fails the whole message.
    if (const auto* v = findMember(*obj, key); v != nullptr && !readValue(*v, out)) {
      throw errors::invalidJson();
    }
  };
  readText("type", env.type);
  readText("requestId", env.requestId);
  readText("operation", env.operation);
  if (auto* v = findMember(*obj, "payload")) env.payload = RawJson::fromValue(std::move(*v));
  return env;
}

Envelope parseEnvelope(std::string_view text) {
  boost::json::value value;
  try {
    value = parseJson(text);
  } catch (const boost::system::system_error&) {
    throw errors::invalidJson();
  }
  return envelopeFromValue(std::move(value));
}

Envelope success(const std::string& requestId, RawJson payload) {
  Envelope env;
  env.type = "response";
  env.requestId = requestId;
  env.ok = true;
  env.payload = std::move(payload);
  // An empty payload would be dropped by omitEmpty, so a success without data carries an empty
  // object instead.
  if (env.payload.empty()) env.payload = RawJson::fromText("{}", true);
  return env;
}

Envelope errorResponse(const std::string& requestId, const CodedError& err) {
  Envelope env;
  env.type = "response";
  env.requestId = requestId;
  env.ok = false;
  env.error = Error{err.code(), err.message(), err.retryable(), err.details()};
  return env;
}

namespace {
// The outermost CodedError wins, and its own message is sent rather than the wrapper's. For a
// runtime_error "save failed" around unknownOperation(), the client gets "unknown_operation" and
// "Unknown operation."; with no CodedError in the chain it gets "internal_error" and "save
// failed".
Envelope fromNested(const std::string& requestId, const std::exception& outer) {
  // A CodedError keeps its code even when another exception wraps it (std::throw_with_nested),
// so walk the chain of nested exceptions looking for one.
  std::exception_ptr current;
  const std::exception* e = &outer;
  while (e != nullptr) {
    if (const auto* coded = dynamic_cast<const CodedError*>(e)) return errorResponse(requestId, *coded);
    const auto* nested = dynamic_cast<const std::nested_exception*>(e);
    if (nested == nullptr || nested->nested_ptr() == nullptr) break;
    current = nested->nested_ptr();
    // Cleared first, so a nested exception not derived from std::exception ends the walk.
    e = nullptr;
    try {
      std::rethrow_exception(current);
    } catch (const std::exception& inner) {
      // `current` keeps the exception object alive after this handler ends.
      e = &inner;
    } catch (...) {
    }
  }
  return errorResponse(requestId, CodedError("internal_error", outer.what()));
}
}  // namespace

Envelope fromError(const std::string& requestId, const std::exception& err) {
  return fromNested(requestId, err);
}

// The pointer must not be null, since rethrowing a null exception_ptr is undefined. Rethrowing is
// how the exception's type is recovered; anything outside std::exception has no text to pass on.
Envelope fromError(const std::string& requestId, const std::exception_ptr& err) {
  try {
    std::rethrow_exception(err);
  } catch (const std::exception& e) {
    return fromError(requestId, e);
  } catch (...) {
    return errorResponse(requestId, CodedError("internal_error", "unknown error"));
  }
}

}  // namespace wendloft::protocol
