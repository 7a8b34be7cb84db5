/*
 * Turns received text or a ready JSON value into an object that holds either an envelope or the
 * CodedError that parsing threw, at once or on the first envelope() call.
 */
#include "server/incoming_message.h"

namespace wendloft::server {

IncomingMessage IncomingMessage::parse(std::string_view text) {
  IncomingMessage m;
  try {
    m.envelope_ = protocol::parseEnvelope(text);
  } catch (const protocol::CodedError& e) {
    m.error_ = e;
  }
  return m;
}

IncomingMessage IncomingMessage::fromValue(boost::json::value value) {
  IncomingMessage m;
  try {
    m.envelope_ = protocol::envelopeFromValue(std::move(value));
  } catch (const protocol::CodedError& e) {
    m.error_ = e;
  }
  return m;
}

IncomingMessage IncomingMessage::deferred(std::string text) {
  IncomingMessage m;
  m.text_ = std::move(text);
  m.pending_ = true;
  return m;
}

IncomingMessage IncomingMessage::read(std::string text) {
  // A text of exactly 65536 bytes is still parsed here; one byte more is deferred.
  if (text.size() <= kParseOnReaderBytes) return parse(text);
  return deferred(std::move(text));
}

// The text taken out is a temporary that lives until the assignment ends, so the view given to
// parse() stays valid while this object is overwritten.
void IncomingMessage::parseDeferred() {
  pending_ = false;
  *this = parse(std::exchange(text_, {}));
}

const protocol::Envelope* IncomingMessage::envelope() {
  if (pending_) parseDeferred();
  return envelope_ ? &*envelope_ : nullptr;
}

bool IncomingMessage::answersAtOnce() const {
  if (!envelope_) return false;
  const auto& e = *envelope_;
  if (e.type == "clientHello") return true;
  return e.type == "request" && e.operation == "ping";
}

}  // namespace wendloft::server
