#include "setup/tunnel.h"

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <stdexcept>

#include "common/strings.h"

namespace wendloft::setup {

protocol::TunnelStatus SharedTunnelStatus::get() const {
  ReaderLock lock(mu_);
  return status_;
}

void SharedTunnelStatus::set(std::string_view provider, std::string_view state,
                             std::string_view publicUrl, std::string_view lastError) {
  protocol::TunnelStatus next{std::string(provider),
                              std::string(state.empty() ? kTunnelDisabled : state),
                              std::string(publicUrl), std::string(lastError)};
  WriterLock lock(mu_);
  status_ = std::move(next);
}

void SharedTunnelStatus::setFailure(std::string_view error) {
  set(kNgrokProvider, kTunnelFailed, "", error);
}

bool SharedTunnelStatus::markStopped(std::string_view provider, std::string_view publicUrl,
                                     std::string_view reason) {
  WriterLock lock(mu_);
  if (status_.provider != provider || status_.publicUrl != publicUrl) return false;
  status_.state = std::string(kTunnelStopped);
  if (!reason.empty()) status_.lastError = std::string(reason);
  return true;
}

std::string webSocketEndpointForPublicTunnel(std::string_view publicUrl) {
  const auto parsed = boost::urls::parse_uri_reference(publicUrl);
  if (!parsed) {
    throw std::invalid_argument("parse tunnel URL " + strings::quote(publicUrl) + ": " +
                                parsed.error().message());
  }
  boost::urls::url u(*parsed);
  const std::string scheme = strings::toLower(u.scheme());
  if (scheme == "http" || scheme == "ws") {
    u.set_scheme("ws");
  } else if (scheme == "https" || scheme == "wss") {
    u.set_scheme("wss");
  } else {
    throw std::invalid_argument("tunnel URL must be http, https, ws, or wss");
  }
  std::string path(u.encoded_path());
  while (!path.empty() && path.back() == '/') path.pop_back();
  u.set_encoded_path(path + "/ws");
  u.remove_query();
  u.remove_fragment();
  return std::string(u.buffer());
}

}  // namespace wendloft::setup
