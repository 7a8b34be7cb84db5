// What the relay task decides before it dials: the framing version named by the endpoint, where
// to connect (host, port, TLS, request target), whether to go through a proxy from the usual
// environment variables, the back-off between attempts, and each connection's identifier.
// Pure functions except randomJitter() and newConnectionId(); all callable from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace wendloft::relay {

// 2 when the endpoint's path, without leading and trailing "/", contains "relay/v2/"; else 1
// (also when the URL does not parse).
int relayProtocol(std::string_view endpoint);
// How "hostInfo" names a version: "elixirV2" or "goV1".
std::string relayVersionName(int version);

struct DialTarget {
  bool tls = false;        // wss://
  std::string host;        // without brackets for IPv6
  std::string port;        // the URL's port, or 80 / 443
  std::string target;      // path and query, as sent in the request line
  std::string hostHeader;  // host[:port] as the Host header names it
};
// Where to connect for a ws:// or wss:// endpoint. Throws std::invalid_argument otherwise.
DialTarget dialTarget(std::string_view endpoint);

struct Proxy {
  std::string host;
  std::string port;
  std::string authorization;  // "Basic ..." from the proxy URL's user info, or empty
};
// The HTTP proxy to tunnel through: HTTPS_PROXY for wss://, HTTP_PROXY for ws:// (either case,
// upper first), unless NO_PROXY names the host or the host is a loopback name or address.
// `env` reads one variable. Throws std::invalid_argument for a proxy URL that is not http://.
std::optional<Proxy> proxyFor(const DialTarget& target,
                              const std::function<std::string(const char*)>& env);

inline constexpr std::chrono::milliseconds kBackoffBase{500};
inline constexpr std::chrono::milliseconds kBackoffCeiling{30000};
inline constexpr int kBackoffMaxDoubling = 6;
// 500 ms doubled per attempt (attempts clamped to 0..6), at most 30 s, times `jitter`.
std::chrono::milliseconds reconnectDelay(int attempt, double jitter);
// A factor drawn uniformly from [0.8, 1.2).
double randomJitter();

// 18 random bytes in URL-safe Base64 without padding; "conn-" and the local time when the
// random source fails.
std::string newConnectionId();

}  // namespace wendloft::relay
