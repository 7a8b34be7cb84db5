// The "pairDevice" and "deviceAuth" operations: pairing a device under the nonce rule and
// letting a paired device prove itself on the session that carried the request.
// Registered once at start-up; the handlers run on any session worker.
#pragma once

#include "server/access_control.h"
#include "server/dispatcher.h"

namespace wendloft::server {

void registerPairingOperations(Dispatcher& dispatcher, AccessControl& access);

}  // namespace wendloft::server
