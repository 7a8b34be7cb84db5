/*
 * Splits an address at its last colon and then checks that brackets sit only around the host;
 * joining puts them back when the host contains a colon. The port stays plain text, with no check
 * for digits or range.
 */
#include "common/host_port.h"

namespace wendloft::net {

std::optional<HostPort> splitHostPort(std::string_view address) {
  const std::size_t lastColon = address.rfind(':');
  if (lastColon == std::string_view::npos) return std::nullopt;
  std::string_view host;
  std::size_t hostStart = 0, hostEnd = 0;  // where brackets may not appear again
  // front() needs a non-empty address, which the colon found above guarantees.
  if (address.front() == '[') {
    const std::size_t close = address.find(']');
    // The port must follow the closing bracket directly.
    if (close == std::string_view::npos || close + 1 != lastColon) return std::nullopt;
    host = address.substr(1, close - 1);
    // For "[::1]:80" close is 4, so the host is "::1" and the bracket searches below start at 1
    // and 5, past the one permitted pair.
    hostStart = 1;
    hostEnd = close + 1;
  } else {
    host = address.substr(0, lastColon);
    if (host.find(':') != std::string_view::npos) return std::nullopt;
  }
  if (address.find('[', hostStart) != std::string_view::npos) return std::nullopt;
  if (address.find(']', hostEnd) != std::string_view::npos) return std::nullopt;
  return HostPort{std::string(host), std::string(address.substr(lastColon + 1))};
}

std::string joinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

}  // namespace wendloft::net
