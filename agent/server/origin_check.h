// The origin rule for WebSocket upgrades: browsers must come from the page the agent itself
// serves; native clients send no Origin at all. Pure function.
#pragma once

#include <string_view>

namespace wendloft::server {

// True when `origin` is absent or blank, or parses as a URL whose host (with its port, if any)
// equals the request's `host` header, ignoring letter case.
bool allowedWebSocketOrigin(std::string_view origin, std::string_view host);

}  // namespace wendloft::server
