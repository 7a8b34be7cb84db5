// The network side of the doctor: whether the listen address can be bound now, and whether the
// relay answers a TCP connection. Safe from any thread; each check blocks its caller for at
// most about its time limit.
#pragma once

#include <chrono>
#include <optional>
#include <string>

#include "protocol/doctor_records.h"

namespace wendloft::doctor {

// `listenAddress` is where the agent would listen (empty when `addr` is not host:port).
protocol::DoctorCheck listenCheck(const std::string& addr, const std::string& listenAddress);

struct RelayEndpoint {
  std::string host;
  std::string port;
};
// The host and port a relay URL reaches: ws and http default to port 80, wss and https to 443.
// Nothing for text that is not such a URL with a host.
std::optional<RelayEndpoint> relayEndpoint(const std::string& url);

// A URL that is unusable, a missing relay session or a relay that does not accept a connection
// within `limit` fails the check.
protocol::DoctorCheck relayCheck(const std::string& url, const std::string& session,
                                 std::chrono::milliseconds limit);

}  // namespace wendloft::doctor
