// The secure codec's persisted state and its file: one JSON object on one line, the counters
// and key schedule first (what every agent version reads), then the remembered nonces, which
// older agents ignore. Pure functions plus file I/O; safe from any thread, but concurrent
// saves to one path must be ordered by the caller (the codec does so).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <tuple>

#include "protocol/record.h"

namespace wendloft::relay::secure {

struct State {
  // The counter of the next message to send. The codec saves a counter reserved ahead of what
  // it has used, so that after a crash it never sends a counter twice.
  std::uint64_t send = 0;
  // The lowest counter that will still be accepted.
  std::uint64_t recv = 0;
  std::string keySchedule;
  // URL-safe Base64 without padding of 12-byte nonces concatenated, oldest first: envelopes
  // accepted recently, and first envelopes (counter 0) of recent peer runs.
  std::string acceptedNonces;
  std::string acceptedFirstNonces;

  static constexpr auto fields() {
    return std::make_tuple(protocol::field("send", &State::send),
                           protocol::field("recv", &State::recv),
                           protocol::omitEmpty("keySchedule", &State::keySchedule),
                           protocol::omitEmpty("acceptedNonces", &State::acceptedNonces),
                           protocol::omitEmpty("acceptedFirstNonces", &State::acceptedFirstNonces));
  }
  bool operator==(const State&) const = default;
};

std::string encodeState(const State& state);
// The state in `text`, or the zero state when it does not decode.
State decodeState(std::string_view text);

// Reads the state file: an empty path, a missing or unreadable file, or content that does not
// decode all give the zero state.
State loadState(const std::string& path);
// Replaces the state file atomically (owner-only file in a 0700 folder). With an empty path,
// nothing. Returns false on any failure, which callers may ignore: a lost save only means
// counters reserved again and nonces remembered since the last good save forgotten.
bool saveState(const std::string& path, const State& state);

}  // namespace wendloft::relay::secure
