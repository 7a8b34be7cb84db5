// Serving the protocol over the network: the HTTP listener, the optional public tunnel in
// front of it, the start-up banner with the setup link, and then serving until the process
// ends. Runs on the starting thread.
#pragma once

#include "app/options.h"
#include "server/server.h"

namespace wendloft::app {

// Returns the exit status for --setup-link-only; otherwise serves until a fatal error.
int serveNetwork(server::Server& server, const Options& options, bool tokenGenerated);

// The address to listen on: in ngrok mode a wildcard host becomes 127.0.0.1, since the tunnel
// is the public way in. Empty when `addr` is not "host:port".
std::string listenAddressFor(const std::string& addr, const std::string& tunnelMode);

}  // namespace wendloft::app
