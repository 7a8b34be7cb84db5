// IncomingMessage: one client message as a transport read it, parsed exactly once: by the
// transport's reader when the message is small (so it can route on the operation), or later by
// the worker that answers it when it is large (so the I/O thread never parses megabytes).
// A value; one thread at a time.
#pragma once

#include <boost/json/value.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "protocol/envelope.h"

namespace wendloft::server {

class IncomingMessage {
 public:
  IncomingMessage() = default;
  static IncomingMessage parse(std::string_view text);
  static IncomingMessage fromValue(boost::json::value value);
  // Keeps `text` to be parsed by whoever answers it (parse() on first use of envelope()).
  static IncomingMessage deferred(std::string text);
  // Parses now what is small enough to be parsed on the reading thread, defers the rest.
  static IncomingMessage read(std::string text);

  // The parsed envelope, or null when the text was not a valid message; then error() says why.
  const protocol::Envelope* envelope();
  const protocol::CodedError& error() const { return *error_; }
  protocol::Envelope takeEnvelope() { return std::move(*envelope_); }

  // Messages cheap enough to answer on a network thread: no disk, no child process, no wait
  // ("clientHello", "ping"; not "hostInfo", which looks for language servers on the PATH).
  // False for a message not parsed yet.
  bool answersAtOnce() const;

 private:
  void parseDeferred();

  std::string text_;  // until parsed
  bool pending_ = false;
  std::optional<protocol::Envelope> envelope_;
  std::optional<protocol::CodedError> error_;
};

// Messages up to this size are parsed by the reader itself.
inline constexpr std::size_t kParseOnReaderBytes = 64 * 1024;

}  // namespace wendloft::server
