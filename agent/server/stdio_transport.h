// Serving the protocol on a pair of descriptors (the agent's standard input and output): the
// input is a stream of concatenated JSON values read through a 4096-byte buffer, the output one
// JSON value per line. Messages are handled one at a time on the calling thread.
#pragma once

#include "server/server.h"

namespace wendloft::server {

// Returns when the input ends after a complete value. Throws std::runtime_error when the input
// is not well-formed JSON (including a value cut off by the end of input) or a read or write
// fails.
void serveStdio(const Server& server, int inputFd, int outputFd);

}  // namespace wendloft::server
