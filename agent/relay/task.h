// The relay task: keeps one connection to the relay service for the life of the agent, playing
// the "mac" end of one relay session. It makes the codec (counters saved in the background,
// see StateSaver) and the sequence tables once, then dials, serves a connection, and dials
// again with back-off; a handshake refused with 401 or 403 ends it. Runs on the calling thread.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "relay/connection.h"

namespace wendloft::relay {

struct RelayTaskOptions {
  std::string endpoint;  // the normalised relay endpoint to dial
  std::string sessionId;
  std::string relayToken;  // sent as a bearer token when not empty
  std::string hostToken;   // the key material of the codec
  std::string statePath;   // the codec state file; empty for none
  // Reads an environment variable (the proxy settings).
  std::function<std::string(const char*)> env;
};

// Called for every connection before it reads: makes the session that takes its messages
// (Connection::setDeliver) and returns what to call once the connection has ended.
using OnConnected = std::function<std::function<void()>(std::shared_ptr<Connection>)>;

// Runs until a fatal condition; returns its description (a bad endpoint or proxy, no host
// token, "relay dial rejected (status %d): ...").
std::string serveRelay(const RelayTaskOptions& options, const OnConnected& onConnected);

}  // namespace wendloft::relay
