// Registers the terminal operations with the dispatcher and makes the terminal manager, whose
// events go to every socket session through the server's terminal broadcast.
#pragma once

#include <memory>

#include "server/dispatcher.h"
#include "terminal/manager.h"
#include "workspace/manager.h"

namespace wendloft::server {
class Server;
}

namespace wendloft::terminal {

std::unique_ptr<Manager> registerOperations(server::Dispatcher& dispatcher,
                                            const workspace::Manager& workspaces,
                                            const server::Server& server);

}  // namespace wendloft::terminal
