#include "platform/exit_kill.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>
#if defined(__linux__)
#include <sys/prctl.h>
#endif

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <string_view>

#include "common/mutex.h"
#include "common/thread_annotations.h"
#include "platform/files.h"
#include "platform/unix_socket.h"

namespace wendloft::platform {
namespace {

// Plain atomics so that a signal handler may read them; a slot holding 0 is free.
// Room for every child the agent keeps (a tunnel, the Codex app-server, each terminal's shell).
constexpr std::size_t kSlots = 512;
std::array<std::atomic<pid_t>, kSlots> gGroups{};
static_assert(std::atomic<pid_t>::is_always_lock_free);

constexpr std::array<int, 3> kSignals{SIGTERM, SIGINT, SIGHUP};

void onTerminatingSignal(int sig) {
  endRegisteredGroupsNow();
  // Let the signal do what it would have done without us.
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  ::sigaction(sig, &dfl, nullptr);
  ::raise(sig);
}

void installOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    std::atexit(endRegisteredGroupsNow);
    for (const int sig : kSignals) {
      struct sigaction current {};
      if (::sigaction(sig, nullptr, &current) != 0) continue;
      // A signal the agent ignores or handles itself is left alone.
      if ((current.sa_flags & SA_SIGINFO) != 0 || current.sa_handler != SIG_DFL) continue;
      struct sigaction ours {};
      ours.sa_handler = onTerminatingSignal;
      sigemptyset(&ours.sa_mask);
      ::sigaction(sig, &ours, nullptr);
    }
  });
}

// ---- The watcher's side: runs in the forked copy, which never execs, so it may only make
// async-signal-safe calls (another thread of the agent may have held a lock at the fork).

// What the agent tells the watcher: fixed-size records, so no parsing can go wrong.
struct Record {
  std::int32_t op;
  std::int32_t group;
};
constexpr std::int32_t kAdd = 1;
constexpr std::int32_t kForget = 2;

// The watcher's table. Static storage: it is made before the fork and the watcher never
// allocates. Larger than the agent's own registry, which only serves the signal handlers.
constexpr std::size_t kWatchedSlots = 8192;
pid_t gWatched[kWatchedSlots];

void applyRecord(const Record& r) {
  if (r.group <= 0) return;
  const pid_t wanted = r.op == kAdd ? 0 : static_cast<pid_t>(r.group);
  for (pid_t& slot : gWatched) {
    if (slot != wanted) continue;
    slot = r.op == kAdd ? static_cast<pid_t>(r.group) : 0;
    return;
  }
}

long long monotonicMs() {
  timespec ts{};
  ::clock_gettime(CLOCK_MONOTONIC, &ts);
  return static_cast<long long>(ts.tv_sec) * 1000 + ts.tv_nsec / 1'000'000;
}

#if defined(__linux__)
// Parses the decimal number at `text`; -1 when there is none.
long parseNumber(const char* text, const char* end) {
  long value = 0;
  const char* at = text;
  for (; at < end && *at >= '0' && *at <= '9'; ++at) value = value * 10 + (*at - '0');
  return at == text ? -1 : value;
}

bool isWatched(pid_t id) {
  if (id <= 0) return false;
  for (const pid_t group : gWatched) {
    if (group == id) return true;
  }
  return false;
}

// The session of a process and whether it is still running (not a zombie), from
// /proc/<pid>/stat: "pid (name) state ppid pgrp session ...". False when it is gone.
bool readSession(const char* pidName, pid_t& session, bool& running) {
  char path[64] = "/proc/";
  std::size_t len = 6;
  for (const char* c = pidName; *c != '\0' && len < sizeof path - 6; ++c) path[len++] = *c;
  std::memcpy(path + len, "/stat", 6);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  char stat[512];
  const ssize_t n = ::read(fd, stat, sizeof stat);
  ::close(fd);
  if (n <= 0) return false;
  const char* end = stat + n;
  const char* at = end;
  while (at > stat && at[-1] != ')') --at;  // the name may hold anything, ")" included
  // at: " state ppid pgrp session"
  int field = 0;
  for (; at < end && field < 4; ++at) {
    if (*at != ' ') continue;
    ++field;
    if (field == 1) running = at + 1 < end && at[1] != 'Z' && at[1] != 'X';
  }
  const long value = parseNumber(at, end);
  if (value <= 0) return false;
  session = static_cast<pid_t>(value);
  return true;
}

// Sends `sig` to every process in the session of a registered leader. A terminal's shell runs
// each job in a process group of its own, which a signal to the shell's group would miss.
// Returns whether any of them still runs.
bool signalSessions(int sig) {
  const int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return false;
  bool running = false;
  alignas(8) char entries[4096];
  for (;;) {
    const long n = ::syscall(SYS_getdents64, dir, entries, sizeof entries);
    if (n <= 0) break;
    for (long off = 0; off < n;) {
      // struct linux_dirent64: inode, offset, record length, type, name.
      unsigned short recordLength = 0;
      std::memcpy(&recordLength, entries + off + 16, sizeof recordLength);
      const char* name = entries + off + 19;
      off += recordLength;
      const long pid = parseNumber(name, name + 16);
      if (pid <= 0) continue;
      pid_t session = 0;
      bool alive = false;
      if (!readSession(name, session, alive) || !isWatched(session)) continue;
      if (sig != 0) ::kill(static_cast<pid_t>(pid), sig);
      running = running || alive;
    }
  }
  ::close(dir);
  return running;
}
#else
bool signalSessions(int) { return false; }
#endif

// Sends `sig` to every registered group; returns whether any group has a member left. An
// empty group stays registered: the session sweep still finds the jobs of a terminal whose shell
// has gone, and the kernel reuses no pid that still names a session or group.
bool signalGroups(int sig) {
  bool any = false;
  for (const pid_t group : gWatched) {
    if (group > 0 && ::kill(-group, sig) == 0) any = true;
  }
  return any;
}

// SIGTERM to every group and session still registered, then SIGKILL to whatever is left after
// the grace.
void endWatchedGroups() {
  const bool groups = signalGroups(SIGTERM);
  const bool sessions = signalSessions(SIGTERM);  // both, whatever the first found
  if (!groups && !sessions) return;
  signalGroups(SIGCONT);  // a stopped process would never act on the SIGTERM
  signalSessions(SIGCONT);
  const long long killAt = monotonicMs() + kOrphanGrace.count();
  while (monotonicMs() < killAt) {
    const bool groupsLeft = signalGroups(0);
    if (!groupsLeft && !signalSessions(0)) return;
    ::poll(nullptr, 0, 10);
  }
  signalGroups(SIGKILL);
  signalSessions(SIGKILL);
}

[[noreturn]] void runWatcher(int agent, int maxFd) {
  // The agent's signal handlers (the registry above, as it stood at the fork) mean nothing
  // here: defaults, nothing blocked.
  resetSignalsAfterFork();
  // A group of its own: a Ctrl-C or a kill aimed at the agent's group must not end the watcher
  // before the agent, or the children would have no one left to end them.
  ::setpgid(0, 0);
#if defined(__linux__)
  // Its own name in process lists, so that ending the agent by name leaves the watcher to act.
  ::prctl(PR_SET_NAME, "wendloft-watch", 0, 0, 0);
#endif

  // Nothing of the agent's stays open here but the socket: whoever reads the agent's output
  // must see its end when the agent goes, not when the watcher does.
  if (agent <= STDERR_FILENO) agent = ::fcntl(agent, F_DUPFD, STDERR_FILENO + 1);
  const int devNull = ::open("/dev/null", O_RDWR);
  for (int target = STDIN_FILENO; target <= STDERR_FILENO; ++target) {
    if (devNull >= 0) ::dup2(devNull, target);
  }
  closeDescriptorsFrom(STDERR_FILENO + 1, agent, maxFd);

  alignas(Record) char buffer[sizeof(Record) * 256];
  std::size_t have = 0;
  for (;;) {
    const ssize_t n = ::read(agent, buffer + have, sizeof buffer - have);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;  // the agent is gone, whatever ended it
    have += static_cast<std::size_t>(n);
    std::size_t used = 0;
    for (; have - used >= sizeof(Record); used += sizeof(Record)) {
      Record r;
      std::memcpy(&r, buffer + used, sizeof r);
      applyRecord(r);
    }
    std::memmove(buffer, buffer + used, have - used);
    have -= used;
  }
  endWatchedGroups();
  ::_exit(0);
}

// ---- The agent's side.

Mutex gWatcherMu;
UniqueFd gWatcherSocket WL_GUARDED_BY(gWatcherMu);
pid_t gWatcherPid WL_GUARDED_BY(gWatcherMu) = -1;

bool sendRecord(int fd, const Record& r) {
  return sendAll(fd, std::string_view(reinterpret_cast<const char*>(&r), sizeof r));
}

bool startWatcherLocked() WL_REQUIRES(gWatcherMu) {
  if (gWatcherSocket.valid()) return true;
  SocketPair pair;
  try {
    pair = makeSocketPair();
  } catch (const std::exception&) {
    return false;
  }
  const int maxFd = descriptorCeiling();
  const pid_t pid = ::fork();
  if (pid < 0) return false;
  if (pid == 0) runWatcher(pair.second.get(), maxFd);
  gWatcherPid = pid;
  gWatcherSocket = std::move(pair.first);
  return true;
}

// Tells the watcher; a watcher that has gone is reaped, and the next group starts another.
void tellWatcher(std::int32_t op, pid_t group, bool startIfNone) {
  MutexLock lock(gWatcherMu);
  if (startIfNone && !startWatcherLocked()) return;
  if (!gWatcherSocket.valid()) return;
  const Record r{op, static_cast<std::int32_t>(group)};
  if (sendRecord(gWatcherSocket.get(), r)) return;
  // The watcher only ever closes its end by ending, so this wait is short.
  gWatcherSocket.reset();
  int status = 0;
  while (::waitpid(gWatcherPid, &status, 0) < 0 && errno == EINTR) {
  }
  gWatcherPid = -1;
  if (op != kAdd || !startWatcherLocked()) return;
  // A new watcher knows none of the groups registered before; the agent's own registry does
  // (this one among them, unless the registry was full).
  bool told = false;
  for (const auto& slot : gGroups) {
    const pid_t known = slot.load();
    if (known <= 0) continue;
    told = told || known == group;
    sendRecord(gWatcherSocket.get(), Record{kAdd, static_cast<std::int32_t>(known)});
  }
  if (!told) sendRecord(gWatcherSocket.get(), r);
}

}  // namespace

bool startOrphanWatcher() {
  MutexLock lock(gWatcherMu);
  return startWatcherLocked();
}

pid_t orphanWatcherPidForTest() {
  MutexLock lock(gWatcherMu);
  return gWatcherPid;
}

bool endGroupAtExit(pid_t group) {
  if (group <= 0) return false;
  installOnce();
  bool stored = false;
  for (auto& slot : gGroups) {
    pid_t expected = 0;
    if (slot.compare_exchange_strong(expected, group)) {
      stored = true;
      break;
    }
  }
  tellWatcher(kAdd, group, true);
  return stored;
}

void forgetGroupAtExit(pid_t group) {
  if (group <= 0) return;
  for (auto& slot : gGroups) {
    pid_t expected = group;
    if (slot.compare_exchange_strong(expected, 0)) break;
  }
  tellWatcher(kForget, group, false);
}

void endRegisteredGroupsNow() {
  for (auto& slot : gGroups) {
    const pid_t group = slot.load();
    if (group > 0) ::kill(-group, SIGTERM);
  }
}

void resetSignalsAfterFork() {
  struct sigaction dfl {};
  dfl.sa_handler = SIG_DFL;
  sigemptyset(&dfl.sa_mask);
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
}

}  // namespace wendloft::platform
