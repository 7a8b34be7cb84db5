// The process's limit on open descriptors. raiseDescriptorLimit() is called once at start-up,
// before other threads; descriptorLimit() may be called from any thread.
#pragma once

#include <cstddef>

namespace wendloft::platform {

// Raises the soft limit on open descriptors to the hard limit (on macOS at most OPEN_MAX, the
// most setrlimit accepts there), so that a burst of connections meets the listener's own caps
// instead of the shell's default of 256 or 1024. Returns the soft limit now in force; a refusal
// leaves the limit as it was.
std::size_t raiseDescriptorLimit();
// The soft limit now in force (1024 when it cannot be read; "unlimited" as the largest size).
std::size_t descriptorLimit();

// Children get back the soft limit the agent started with: the raised one is for the agent's
// own connections, while a shell and what runs in it expect the usual value (some programs size
// tables by it or still use select()). Both do nothing unless raiseDescriptorLimit() raised it.
// Between fork and exec; async-signal-safe.
void restoreStartingDescriptorLimitInChild();
// Just after a spawn, for a child that could not be given it before exec (posix_spawn has no
// such action): a program that starts one of its own in its first instant may pass the raised
// limit on. On Linux only, elsewhere nothing. A child already gone is no error.
void giveStartingDescriptorLimit(int pid);

}  // namespace wendloft::platform
