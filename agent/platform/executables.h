// Finding programs on the search path, as a shell would, and the agent's own executable.
// Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wendloft::platform {

// The first executable file called `name` in the PATH folders; nothing when there is none.
std::optional<std::string> findExecutable(std::string_view name);

// The path of the running executable as the system reports it (may be relative on macOS);
// empty when it cannot be determined.
std::string ownExecutablePath();

}  // namespace wendloft::platform
