// The public tunnel's status as the health endpoint reports it.
#pragma once

#include <string>

#include "protocol/record.h"

namespace wendloft::protocol {

struct TunnelStatus {
  std::string provider;   // "ngrok" once a tunnel was attempted
  std::string state;      // "disabled", "starting", "online", "stopped" or "failed"
  std::string publicUrl;  // the public URL the tunnel service assigned
  std::string lastError;  // the text of the last failure
  static constexpr auto fields() {
    return std::tuple{omitEmpty("provider", &TunnelStatus::provider),
                      field("state", &TunnelStatus::state),
                      omitEmpty("publicUrl", &TunnelStatus::publicUrl),
                      omitEmpty("lastError", &TunnelStatus::lastError)};
  }
  bool operator==(const TunnelStatus&) const = default;
};

}  // namespace wendloft::protocol
