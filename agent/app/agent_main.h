// The agent's start-up: command line and environment, the Server and its serving mode.
// Returns the process exit status (fatal start-up failures exit the process themselves).
#pragma once

#include <string>
#include <vector>

namespace wendloft::app {

int runAgent(const std::vector<std::string>& args);
// 24 secure random bytes in URL-safe Base64 without padding, or "dev-<pid>" when the random
// source fails.
std::string randomToken();

}  // namespace wendloft::app
