// Splitting and joining "host:port" network addresses, with IPv6 hosts in brackets, the way
// listen addresses are written on the command line. Pure functions.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wendloft::net {

struct HostPort {
  std::string host;  // without brackets
  std::string port;  // may be empty ("host:")
};

// Splits "host:port", "[v6host]:port" or ":port". Nothing when the text has no port, has too
// many colons for an unbracketed host, or misplaces brackets.
std::optional<HostPort> splitHostPort(std::string_view address);
// "host:port", or "[host]:port" when the host contains ":".
std::string joinHostPort(std::string_view host, std::string_view port);

}  // namespace wendloft::net
