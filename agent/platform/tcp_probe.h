// Short TCP probes for diagnostics: whether an address can be bound right now, and whether a
// connection to a host opens within a time limit. Nothing is kept open afterwards. Safe from any
// thread; each call blocks its caller (name resolution included, which has no time limit of its
// own: run tryConnectTcp on a thread of its own when that matters).
#pragma once

#include <chrono>
#include <string>

namespace wendloft::platform {

// Binds `host`:`port` the way the agent's listener does (an empty host is every IPv4 address,
// the port must be numeric, the address may be reused) and releases it. Empty when that
// worked, otherwise why not: "address already in use".
std::string tryBindTcp(const std::string& host, const std::string& port);

// Resolves `host` and opens a TCP connection to `port` on one of its addresses, closing it at
// once. Empty when one opened before `timeout` passed, otherwise why not.
std::string tryConnectTcp(const std::string& host, const std::string& port,
                          std::chrono::milliseconds timeout);

}  // namespace wendloft::platform
