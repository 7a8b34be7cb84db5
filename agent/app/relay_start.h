// Starting the relay task beside the chosen serving mode: a background thread that runs for the
// life of the process unless the relay refuses the agent or its settings are unusable, which is
// logged and leaves the agent serving on. Called once from the starting thread.
#pragma once

#include "app/options.h"
#include "server/server.h"

namespace wendloft::app {

// Nothing when no relay URL is set.
void startRelay(server::Server& server, const Options& options);

}  // namespace wendloft::app
