/*
 * Compares the Origin's host, and its port if written, with the Host header as text.
 */
#include "server/origin_check.h"

#include <boost/url/parse.hpp>

#include "common/strings.h"

namespace wendloft::server {

bool allowedWebSocketOrigin(std::string_view origin, std::string_view host) {
  if (strings::trim(origin).empty()) return true;
  const auto url = boost::urls::parse_uri(origin);
  if (!url || !url->has_authority() || url->encoded_host().empty()) return false;
  std::string originHost(url->encoded_host());
  // No default port is filled in: host h with port 8443 becomes h:8443.
  if (url->has_port()) {
    originHost += ':';
    originHost += url->port();
  }
  return strings::equalsIgnoringCase(originHost, host);
}

}  // namespace wendloft::server
