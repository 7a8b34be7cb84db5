/*
 * Carries messages between a session and a relay link. Outgoing text is sealed, wrapped for the
 * protocol version and queued on the link under one lock. Incoming text is parsed, opened and
 * offered to the session, and a message the session refuses is parked until the link offers its
 * text again. Malformed input raises std::invalid_argument, which closes the link, whereas an
 * envelope that merely fails to open is logged and dropped.
 */
#include "relay/connection.h"

#include <stdexcept>

#include "common/log.h"
#include "protocol/json_reader.h"

namespace wendloft::relay {

namespace {

constexpr std::string_view kRole = "mac";

// The exception type matters: onMessage catches std::invalid_argument and closes the link with its
// text.
secure::Envelope envelopeFrom(const boost::json::value& value) {
  secure::Envelope envelope;
  if (!value.is_object() || !protocol::decode(value, envelope)) {
    throw std::invalid_argument("relay message is not a secure envelope");
  }
  return envelope;
}

}  // namespace

Connection::Connection(std::shared_ptr<Link> link, std::shared_ptr<secure::Codec> codec,
                       std::shared_ptr<SequenceTables> tables, int version, std::string sessionId,
                       std::string connectionId)
    : link_(std::move(link)),
      codec_(std::move(codec)),
      tables_(std::move(tables)),
      version_(version),
      sessionId_(std::move(sessionId)),
      connectionId_(std::move(connectionId)) {}

V2Frame Connection::frameHead(std::string type) const {
  V2Frame f;
  f.sessionId = sessionId_;
  f.connectionId = connectionId_;
  f.role = std::string(kRole);
  f.type = std::move(type);
  return f;
}

void Connection::sendResume() {
  V2Frame frame = frameHead("resume");
  frame.stream = std::string(kControlStream);
  frame.resumeFrom = tables_->resumeFrom();
  // A resume that cannot be written ends the connection; the next one sends it again.
  sendControl(std::move(frame), [link = link_](const boost::system::error_code& ec) {
    // The callback holds the link itself, not this connection, so it stays valid if the connection
    // is destroyed before the write completes.
    if (ec) link->close("write resume: " + ec.message());
  });
}

void Connection::send(std::string_view json, Link::Done done) {
  MutexLock lock(writeMu_);
  // Sealing comes before numbering, so a seal that throws uses up no sequence number.
  const secure::Envelope sealed = codec_->seal(json);
  std::string bytes;
  if (version_ == 2) {
    V2Frame frame = frameHead("data");
    frame.stream = std::string(streamForMessage(json));
    frame.seq = tables_->nextSend(frame.stream);
    frame.body = protocol::RawJson::fromText(protocol::encode(sealed), true);
    bytes = encodeFrame(frame);
  } else {
    // Version 1 has no frame around the envelope; a newline ends each message.
    bytes = protocol::encode(sealed) + "\n";
  }
  link_->send(std::make_shared<const std::string>(std::move(bytes)), std::move(done));
}

void Connection::sendControl(V2Frame frame, Link::Done done) {
  if (frame.stream.empty()) frame.stream = std::string(kControlStream);
  MutexLock lock(writeMu_);
  link_->send(std::make_shared<const std::string>(encodeFrame(frame)), std::move(done));
}

// Goes through sendControl, which takes the write lock, so it must not be called with that lock
// held.
void Connection::sendAck(const std::string& stream, std::uint64_t seq) {
  V2Frame frame = frameHead("ack");
  frame.stream = stream;
  frame.ack[stream] = seq;
  sendControl(std::move(frame), nullptr);  // a lost acknowledgement only means a repeat
}

bool Connection::onMessage(std::string& text) {
  // The text passed in is the one already opened, so it is ignored: opening it again would be
  // refused as a replay. False keeps the message parked for another try.
  if (parked_) {
    if (!offer(std::move(*parked_))) return false;
    parked_.reset();
    return true;  // this message was handled when it was parked
  }
  try {
    return version_ == 2 ? onV2(text) : onV1(text);
  } catch (const std::invalid_argument& e) {
    link_->close(e.what());
    return true;
  }
}

// Turns the codec's exceptions into a reason for the log, so that one bad envelope does not end
// the connection.
std::optional<std::string> Connection::open(const secure::Envelope& envelope, std::string& error) {
  try {
    return codec_->openOrRecover(envelope.type, envelope.nonce, envelope.body).plaintext;
  } catch (const std::exception& e) {
    error = e.what();
    return std::nullopt;
  }
}

// The deliver callback gets a mutable reference and must leave the plaintext intact when it
// refuses, since that same string is then parked.
bool Connection::offer(Parked parked) {
  if (!deliver_(parked.stream, parked.plaintext)) {
    parked_ = std::move(parked);
    return false;
  }
  // Recording and acknowledging wait for delivery, so a parked message is not reported to the peer
  // as received.
  if (parked.seq != 0) {
    tables_->accept(parked.stream, parked.seq);
    sendAck(parked.stream, parked.seq);
  }
  return true;
}

bool Connection::onV1(std::string_view text) {
  boost::json::value value;
  try {
    value = protocol::parseJson(text);
  } catch (const std::exception& e) {
    throw std::invalid_argument(std::string("relay v1 message is not JSON: ") + e.what());
  }
  const secure::Envelope envelope = envelopeFrom(value);
  std::string error;
  auto plaintext = open(envelope, error);
  if (!plaintext) {
    log::line("relay v1 dropped undecryptable frame: " + error);
    return true;
  }
  // Version 1 has no sequence numbers; the 0 makes offer skip the tables and the acknowledgement.
  const bool taken = offer({std::string(kControlStream), std::move(*plaintext), 0});
  // A parked message is already opened: the link offers this text again, which only retries it.
  return taken;
}

bool Connection::onV2(std::string_view text) {
  V2Frame frame = decodeFrame(text);
  if (frame.stream.empty()) frame.stream = std::string(kControlStream);
  if (frame.type == "data") return onData(frame);
  if (frame.type == "keyShare") {
    if (frame.keyShare.empty()) return true;
    try {
      // The codec throws a CodecError, which onMessage does not catch, so it is rethrown as
      // std::invalid_argument to close the link.
      codec_->applyPeerRatchetKeyShare(frame.keyShare);
    } catch (const std::exception& e) {
      throw std::invalid_argument(std::string("relay key share: ") + e.what());
    }
    return true;
  }
  // A gap notice with `to` at 0 is ignored, and the name limit applies here too because this path
  // bypasses the checks in onData.
  if (frame.type == "resumeGap" && frame.to > 0 &&
      frame.stream.size() <= SequenceTables::kMaxStreamName) {
    tables_->skipTo(frame.stream, frame.to);
  }
  return true;  // acknowledgements and resumes from the peer, and unknown types: nothing to do
}

bool Connection::onData(V2Frame& frame) {
  const std::string& stream = frame.stream;
  // Every stream gets a worker thread and a table entry: the relay may not make up without end.
  if (stream.size() > SequenceTables::kMaxStreamName) {
    throw std::invalid_argument("relay v2 stream name too long");
  }
  // The set covers this connection, while the tables are shared with others, so a new name must
  // pass both limits. A name already in the set skips them.
  if (!streams_.contains(stream)) {
    if (streams_.size() >= SequenceTables::kMaxStreams || !tables_->hasRoomFor(stream)) {
      throw std::invalid_argument("relay v2 frames name too many streams");
    }
    streams_.insert(stream);
  }
  const auto arrival = tables_->classify(stream, frame.seq);
  // Neither case is opened, so the codec's replay window stays untouched. The answer names the
  // last accepted number: if that is 5 and frame 8 is classed as a gap, the peer is told 5.
  if (arrival == SequenceTables::Arrival::kRepeat || arrival == SequenceTables::Arrival::kGap) {
    sendAck(stream, tables_->lastAccepted(stream));
    return true;
  }
  // An empty body becomes JSON null, which envelopeFrom rejects, closing the link.
  const boost::json::value body = frame.body.empty() ? boost::json::value() : frame.body.parsed();
  const secure::Envelope envelope = envelopeFrom(body);
  std::string error;
  auto plaintext = open(envelope, error);
  if (!plaintext) {
    log::line("relay v2 dropped undecryptable frame stream=" + stream +
              " seq=" + std::to_string(frame.seq) + ": " + error);
    // Only the next frame in order advances the table; an arrival of another kind is dropped
    // without an acknowledgement.
    if (arrival == SequenceTables::Arrival::kNext) {
      // Skipped for good, so that the peer does not send it again.
      tables_->accept(stream, frame.seq);
      sendAck(stream, frame.seq);
    }
    return true;
  }
  // An arrival that is not the next in order is still delivered, but with 0, so offer neither
  // records nor acknowledges it.
  return offer(
      {stream, std::move(*plaintext), arrival == SequenceTables::Arrival::kNext ? frame.seq : 0});
}

}  // namespace wendloft::relay
