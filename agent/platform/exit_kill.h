// Process groups of children (terminals, git, rg, coding agents, language servers, the tunnel)
// that must not outlive the agent. Each child leads its own process group, so nothing ends it
// when the agent goes away; every spawn path registers the group here for the child's life.
// Two things end the registered groups:
// - in the agent: SIGTERM at normal exit (atexit) or when the agent is ended by SIGTERM, SIGINT
//   or SIGHUP (the host app stops the agent with SIGTERM). Handlers are installed on first
//   use, only for signals still at their default action; after ending the groups the signal's
//   default action runs, so the agent's exit status is unchanged;
// - a watcher process forked by the agent, which learns of every group through a socket that
//   only the agent can write to. It reads end-of-file when the agent is gone by whatever means,
//   SIGKILL included, then sends SIGTERM to each group still registered and SIGKILL to those
//   still alive after a short grace, and exits.
// All functions are safe from any thread; endRegisteredGroupsNow is also async-signal-safe.
#pragma once

#include <sys/types.h>

#include <chrono>

namespace wendloft::platform {

// How long the watcher gives a group between SIGTERM and SIGKILL once the agent is gone.
inline constexpr std::chrono::milliseconds kOrphanGrace{500};

// Starts the watcher unless it runs already; registering a group starts it too. Best called
// early, by the main thread, while the agent is small. False when it could not be started.
bool startOrphanWatcher();
// The watcher's pid (-1 when none runs), so that tests can find it among the children.
pid_t orphanWatcherPidForTest();

// Remembers the group (by the pid of its leader). Returns false when the agent's own registry
// is full (the watcher has a larger one).
bool endGroupAtExit(pid_t group);
// Forgets the group; call it before reaping the leader, so that a reused pid is never hit.
void forgetGroupAtExit(pid_t group);
// Sends SIGTERM to every remembered group now, for paths that leave through _Exit.
void endRegisteredGroupsNow();

// In a process just forked from the agent: every signal back to its default action and none
// blocked, so nothing the agent set up survives into it (or through exec). Async-signal-safe.
void resetSignalsAfterFork();

}  // namespace wendloft::platform
