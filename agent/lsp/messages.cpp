/*
 * Builds the JSON bodies a session writes to a language server and sorts the bodies it reads back.
 * Each outgoing builder fills a params record and hands it to one of two templates, which wrap it
 * in the JSON-RPC envelope and encode it; Session::send adds the frame header afterwards. Incoming
 * bodies go through parseIncoming, whose result Session::handle either matches to a waiting
 * request by responseId or passes to answerServerRequest. Nothing is remembered between calls, so
 * request ids and document versions must come from the caller.
 */
#include "lsp/messages.h"

#include <algorithm>

#include "protocol/json_reader.h"

namespace wendloft::lsp {
namespace {

constexpr std::int64_t kMaxServerNumber = 2147483647;  // servers' positions are 31-bit
constexpr std::int64_t kMethodNotFound = -32601;
// Configuration sections answered for one request; a server asking for more gets the first.
constexpr std::size_t kMaxConfigurationItems = 4096;

// What the agent can use: plain-text completions, definitions, hover in either format,
// published diagnostics and rename.
constexpr std::string_view kClientCapabilities =
    R"({"textDocument":{"completion":{"completionItem":{"snippetSupport":false}},"definition":{},)"
    R"("hover":{"contentFormat":["markdown","plaintext"]},"publishDiagnostics":{},"rename":{}}})";

// The check for values below 1 comes before the subtraction, so even the smallest int64 cannot
// overflow. Examples: 10 gives 9, 0 and -5 give 0, and 2147483649 is capped at 2147483647.
std::int64_t toServerNumber(std::int64_t oneBased) {
  return oneBased < 1 ? 0 : std::min(oneBased - 1, kMaxServerNumber);
}

template <class Params>
std::string request(std::int64_t id, std::string_view method, Params params) {
  return protocol::encode(
      RequestMessage<Params>{"2.0", id, std::string(method), std::move(params)});
}

// Carries no id, so the server sends no reply and a caller must not wait for one.
template <class Params>
std::string notification(std::string_view method, Params params) {
  return protocol::encode(
      NotificationMessage<Params>{"2.0", std::string(method), std::move(params)});
}

// Points into `o`, so the result is valid only while that object lives unchanged. An absent key
// gives nullptr, while a key holding JSON null gives a pointer to a null value; parseIncoming
// relies on that difference.
const boost::json::value* member(const boost::json::object& o, std::string_view key) {
  const auto it = o.find(key);
  return it == o.end() ? nullptr : &it->value();
}

// `resultJson` is placed in the message as JSON, not quoted as a string, so callers must pass
// complete JSON text. The id goes back as the value received, so a string id stays a string.
std::string response(const boost::json::value& id, std::string_view resultJson) {
  ResponseMessage m;
  m.id = id;
  m.result = protocol::RawJson::fromText(std::string(resultJson), true);
  return protocol::encode(m);
}

// Requests whose null answer means "nothing to add": registrations, progress tokens, refresh
// requests, a message the user did not pick an action for, no workspace folders.
bool answeredWithNull(std::string_view method) {
  constexpr std::string_view kMethods[] = {
      "client/registerCapability", "client/unregisterCapability", "window/workDoneProgress/create",
      "window/showMessageRequest", "workspace/workspaceFolders",
  };
  for (std::string_view known : kMethods) {
    if (method == known) return true;
  }
  // Matching both ends covers names such as "workspace/codeLens/refresh" without listing each in
  // the table.
  return method.starts_with("workspace/") && method.ends_with("/refresh");
}

}  // namespace

Position toServerPosition(std::int64_t line, std::int64_t column) {
  return {toServerNumber(line), toServerNumber(column)};
}

std::string initializeRequest(std::int64_t id, std::string_view rootUri) {
  return request(
      id, "initialize",
      InitializeParams{std::nullopt, std::string(rootUri),
                       protocol::RawJson::fromText(std::string(kClientCapabilities), true)});
}

std::string initializedNotification() { return notification("initialized", EmptyParams{}); }

std::string didOpenNotification(std::string_view uri, std::string_view languageId,
                                std::int64_t version, std::string_view text) {
  return notification(
      "textDocument/didOpen",
      DidOpenParams{{std::string(uri), std::string(languageId), version, std::string(text)}});
}

// The single change entry carries only text and no range, which the protocol reads as replacing
// the whole document.
std::string didChangeNotification(std::string_view uri, std::int64_t version,
                                  std::string_view text) {
  return notification(
      "textDocument/didChange",
      DidChangeParams{{std::string(uri), version}, {ContentChange{std::string(text)}}});
}

std::string didCloseNotification(std::string_view uri) {
  return notification("textDocument/didClose", DidCloseParams{{std::string(uri)}});
}

std::string positionRequest(std::int64_t id, std::string_view method, std::string_view uri,
                            std::int64_t line, std::int64_t column) {
  return request(id, method,
                 TextDocumentPositionParams{{std::string(uri)}, toServerPosition(line, column)});
}

std::string renameRequest(std::int64_t id, std::string_view uri, std::int64_t line,
                          std::int64_t column, std::string_view newName) {
  return request(
      id, "textDocument/rename",
      RenameParams{{std::string(uri)}, toServerPosition(line, column), std::string(newName)});
}

std::optional<std::int64_t> Incoming::responseId() const {
  if (kind != Kind::kResponse) return std::nullopt;
  // A string or floating-point id matches neither branch and yields nullopt, and Session::handle
  // then drops the response.
  if (const auto* i = id.if_int64(); i != nullptr && *i > 0) return *i;
  if (const auto* u = id.if_uint64(); u != nullptr && *u <= static_cast<std::uint64_t>(INT64_MAX)) {
    return static_cast<std::int64_t>(*u);
  }
  return std::nullopt;
}

// `kind` stays kInvalid until the message has proved its shape, so every early return reports an
// invalid message, even when some fields are already filled.
Incoming parseIncoming(std::string_view body) {
  Incoming in;
  boost::json::value parsed;
  try {
    parsed = protocol::parseJson(body);
  } catch (const std::exception&) {
    return in;
  }
  const auto* object = parsed.if_object();
  if (object == nullptr) return in;
  const auto* id = member(*object, "id");
  // An id of null or another type counts as absent: with a method the message becomes a
  // notification, without one it is invalid.
  const bool hasId = id != nullptr && (id->is_number() || id->is_string());
  if (const auto* method = member(*object, "method")) {
    if (!method->is_string()) return in;
    in.method = std::string(method->get_string());
    if (const auto* params = member(*object, "params")) in.params = *params;
    in.kind = hasId ? Incoming::Kind::kRequest : Incoming::Kind::kNotification;
    if (hasId) in.id = *id;
    return in;
  }
  if (!hasId) return in;
  in.id = *id;
  // A null error counts as none, so a reply with "error":null and a result succeeds. A non-null
  // error wins over a result.
  if (const auto* error = member(*object, "error"); error != nullptr && !error->is_null()) {
    ResponseError decoded;
    // An undecodable error still counts as a response, so the waiting request fails at once
    // instead of running to its deadline.
    if (!protocol::decode(*error, decoded))
      decoded.message = "language server answered with a malformed error";
    if (decoded.message.empty())
      decoded.message = "language server error " + std::to_string(decoded.code);
    in.error = std::move(decoded);
  } else if (const auto* result = member(*object, "result")) {
    in.result = *result;
  } else {
    return in;
  }
  in.kind = Incoming::Kind::kResponse;
  return in;
}

std::string answerServerRequest(const Incoming& request) {
  const std::string& method = request.method;
  if (method == "workspace/configuration") {
    // One null per item asked for: "use your defaults".
    std::size_t items = 0;
    // Missing or misshapen params leave the count at 0, and the answer is an empty array.
    if (const auto* params = request.params.if_object()) {
      if (const auto* list = member(*params, "items"); list != nullptr && list->is_array()) {
        items = list->get_array().size();
      }
    }
    std::string nulls = "[";
    // Two items give [null,null]; 5000 items give 4096 nulls.
    for (std::size_t i = 0; i < std::min(items, kMaxConfigurationItems); ++i)
      nulls += i == 0 ? "null" : ",null";
    return response(request.id, nulls + "]");
  }
  if (method == "window/showDocument") return response(request.id, R"({"success":false})");
  if (answeredWithNull(method)) return response(request.id, "null");
  // Refused through a normal result rather than a JSON-RPC error, so the server learns that its
  // edit was not applied.
  if (method == "workspace/applyEdit") {
    return response(request.id,
                    R"({"applied":false,"failureReason":"edits are applied by the client"})");
  }
  ResponseMessage refusal;
  refusal.id = request.id;
  refusal.error = ResponseError{kMethodNotFound, "method not supported: " + method};
  return protocol::encode(refusal);
}

}  // namespace wendloft::lsp
