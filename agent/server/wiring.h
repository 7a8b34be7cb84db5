// The one place where the agent's subsystems are made, their operations registered with the
// server's dispatcher and their event sinks connected to the server's broadcasts. Subsystems
// know nothing of the server: what one needs from another (a resolved folder, a broadcast) is
// passed in here. Runs once, from the Server's constructor, before any client connects.
#pragma once

#include "server/dispatcher.h"
#include "server/server.h"

namespace wendloft::server {

Subsystems wireSubsystems(Server& server);

// The groups of operations, each also usable on a dispatcher of its own (tests).
void registerPairingOperations(Dispatcher& dispatcher, AccessControl& access);
void registerWorkspaceOperations(Dispatcher& dispatcher, workspace::Manager& manager);
void registerServiceOperations(Dispatcher& dispatcher, services::Services& services);
void registerTerminalOperations(Dispatcher& dispatcher, terminal::Manager& terminals,
                                const workspace::Manager& workspaces);
void registerLanguageOperations(Dispatcher& dispatcher, lsp::Manager& servers,
                                const workspace::Manager& workspaces);

}  // namespace wendloft::server
