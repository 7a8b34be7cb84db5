// "pairDevice" and "deviceAuth": pairing a device under the nonce rule and letting a paired device
// prove itself on the session that carried the request. Callable from any session worker.
#pragma once

#include "protocol/auth_records.h"
#include "server/access_control.h"
#include "server/session.h"

namespace wendloft::server {

protocol::PairDeviceResponse pairDevice(AccessControl& access,
                                        const protocol::PairDeviceRequest& req,
                                        ProtocolSession& session);
protocol::DeviceAuthResponse deviceAuth(AccessControl& access,
                                        const protocol::DeviceAuthRequest& req,
                                        ProtocolSession& session);

}  // namespace wendloft::server
