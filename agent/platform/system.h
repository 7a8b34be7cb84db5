// What the agent asks of the operating system about its surroundings: environment variables,
// home folder, host name, current folder, clock. Small functions so tests can set the
// environment (HOME, variables) and get predictable answers. Thread-safe to read.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace wendloft::platform {

// The variable's value, or an empty text when it is unset.
std::string env(const char* name);
bool envIsSet(const char* name);
// The user's home folder (HOME, else the password database); empty when unknown.
std::string homeFolder();
// The host name the system reports; empty when it cannot be read.
std::string hostName();
// The process's working folder; empty when it cannot be read.
std::string currentFolder();
// Milliseconds since the Unix epoch.
std::int64_t nowUnixMillis();

}  // namespace wendloft::platform
