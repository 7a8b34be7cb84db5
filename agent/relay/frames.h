// The relay's version 2 frame: one per WebSocket text message, naming a stream and carrying a
// per-stream sequence number, acknowledgements, resumption points or an encrypted envelope.
// Also which stream each outgoing message travels on. Pure functions; any thread.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <tuple>

#include "protocol/raw_json.h"
#include "protocol/record.h"

namespace wendloft::relay {

struct V2Frame {
  std::int64_t version = 2;
  std::string sessionId;
  std::string connectionId;
  std::string role;
  std::string stream;
  std::uint64_t seq = 0;
  std::map<std::string, std::uint64_t> ack;
  std::map<std::string, std::uint64_t> resumeFrom;
  std::string type;
  protocol::RawJson body;
  std::string keyShare;
  std::uint64_t from = 0;
  std::uint64_t to = 0;

  static constexpr auto fields() {
    using protocol::field;
    using protocol::omitEmpty;
    return std::make_tuple(
        field("version", &V2Frame::version), field("sessionId", &V2Frame::sessionId),
        omitEmpty("connectionId", &V2Frame::connectionId), omitEmpty("role", &V2Frame::role),
        omitEmpty("stream", &V2Frame::stream), omitEmpty("seq", &V2Frame::seq),
        omitEmpty("ack", &V2Frame::ack), omitEmpty("resumeFrom", &V2Frame::resumeFrom),
        field("type", &V2Frame::type), omitEmpty("body", &V2Frame::body),
        omitEmpty("keyShare", &V2Frame::keyShare), omitEmpty("from", &V2Frame::from),
        omitEmpty("to", &V2Frame::to));
  }
};

inline constexpr std::string_view kControlStream = "control";

// The frame in `text`. Throws std::invalid_argument when it is not a JSON object of this shape.
V2Frame decodeFrame(std::string_view text);
// The frame's JSON text followed by a line feed, as it goes on the wire.
std::string encodeFrame(const V2Frame& frame);

// The stream of an outgoing message (the agent's own JSON text): events by their type
// ("terminalEvent", "codexEvent", "watchEvent"), protocol envelopes by their operation, anything
// else on "control".
std::string_view streamForMessage(std::string_view json);
std::string_view streamForOperation(std::string_view operation);

}  // namespace wendloft::relay
