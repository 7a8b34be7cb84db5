// Finding programs on the search path, as a shell would. Thread-safe.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace wendloft::platform {

// The first executable file called `name` in the PATH folders; nothing when there is none.
std::optional<std::string> findExecutable(std::string_view name);

}  // namespace wendloft::platform
