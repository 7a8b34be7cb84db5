// Dispatcher: the operation table. The wiring registers every operation by exact name with the
// record its payload decodes into; the dispatcher decodes, calls, and turns the result or the
// thrown error into one answer. Registration happens at start-up; lookups are then read-only and
// safe from any number of workers at once.
#pragma once

#include <functional>
#include <string>
#include <type_traits>
#include <unordered_map>

#include "protocol/envelope.h"
#include "protocol/record.h"
#include "server/session.h"

namespace wendloft::server {

// Work a handler leaves for after its answer has been written to the session (starting a watch,
// whose first event must not overtake the answer). Runs on the thread that wrote the answer.
using AfterAnswer = std::function<void(ProtocolSession& session)>;

// One answer to one message, with the work that waits for it to be written.
struct Answer {
  protocol::Envelope response;
  AfterAnswer after;  // empty when nothing waits; set only on success

  // Runs the after-answer work once the response is written; never throws.
  void finish(ProtocolSession& session);
};

struct RequestContext {
  ProtocolSession& session;
  const protocol::Envelope& envelope;
  // A handler that must act once its answer is out sets this.
  AfterAnswer* afterAnswer;
};

class Dispatcher {
 public:
  // Handlers return the encoded answer or throw (CodedError for a client-facing code).
  using Handler = std::function<protocol::RawJson(const RequestContext&)>;

  void addRaw(std::string name, Handler handler);

  // An operation whose payload decodes into `Req`; fn(const Req&) returns the answer record.
  template <protocol::Record Req, class Fn>
  void add(std::string name, Fn fn) {
    addRaw(std::move(name), [fn = std::move(fn)](const RequestContext& ctx) {
      return protocol::encodePayload(fn(decodePayload<Req>(ctx.envelope.payload)));
    });
  }

  // Like add(), for handlers that need the session or leave work for after the answer:
  // fn(const Req&, const RequestContext&).
  template <protocol::Record Req, class Fn>
  void addWithContext(std::string name, Fn fn) {
    addRaw(std::move(name), [fn = std::move(fn)](const RequestContext& ctx) {
      return protocol::encodePayload(fn(decodePayload<Req>(ctx.envelope.payload), ctx));
    });
  }

  // An operation that reads no payload; fn() returns the answer record.
  template <class Fn>
  void addWithoutPayload(std::string name, Fn fn) {
    addRaw(std::move(name),
           [fn = std::move(fn)](const RequestContext&) { return protocol::encodePayload(fn()); });
  }

  bool has(std::string_view name) const { return handlers_.contains(std::string(name)); }

  // Answers one admitted request envelope.
  Answer request(ProtocolSession& session, const protocol::Envelope& envelope) const;

  // Decodes a request payload: absent is a failure, null is the zero record. Throws
  // invalid_payload.
  template <protocol::Record Req>
  static Req decodePayload(const protocol::RawJson& payload) {
    if (payload.empty()) throw protocol::errors::invalidPayload();
    Req req{};
    bool ok = false;
    if (const auto* tree = payload.tree()) {
      ok = protocol::decode(*tree, req);
    } else {
      try {
        ok = protocol::decode(payload.parsed(), req);
      } catch (const std::exception&) {
        ok = false;
      }
    }
    if (!ok) throw protocol::errors::invalidPayload();
    return req;
  }

 private:
  std::unordered_map<std::string, Handler> handlers_;
};

}  // namespace wendloft::server
