// Registers the operations of the auxiliary host services: "attachment/upload/start",
// "attachment/upload/chunk", "attachment/upload/finish", "attachment/upload/cancel",
// "clientDiagnostics" and "permission/preflight". Registered once at start-up; the handlers
// run on any session worker at once.
#pragma once

#include "server/dispatcher.h"
#include "services/services.h"

namespace wendloft::server {

void registerServiceOperations(Dispatcher& dispatcher, services::Services& services);

}  // namespace wendloft::server
