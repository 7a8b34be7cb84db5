// Process groups of long-lived helpers (the ngrok tunnel) that must not outlive the agent. They
// lead their own process groups, so nothing ends them when the agent goes away; this registry
// sends them SIGTERM when the agent exits normally (atexit) or is ended by SIGTERM, SIGINT or
// SIGHUP (the host app stops the agent with SIGTERM). Handlers are installed on first use, only
// for signals still at their default action; after ending the groups the signal's default
// action runs, so the agent's exit status is unchanged. A SIGKILL cannot be caught.
// All functions are safe from any thread; endRegisteredGroupsNow is also async-signal-safe.
#pragma once

#include <sys/types.h>

namespace wendloft::platform {

// Remembers the group (by the pid of its leader). Returns false when the registry is full.
bool endGroupAtExit(pid_t group);
// Forgets the group; call it before reaping the leader, so that a reused pid is never hit.
void forgetGroupAtExit(pid_t group);
// Sends SIGTERM to every remembered group now, for paths that leave through _Exit.
void endRegisteredGroupsNow();

}  // namespace wendloft::platform
