#include "platform/exit_kill.h"

#include <signal.h>

#include <array>
#include <atomic>
#include <cstdlib>
#include <mutex>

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

}  // namespace

bool endGroupAtExit(pid_t group) {
  if (group <= 0) return false;
  installOnce();
  for (auto& slot : gGroups) {
    pid_t expected = 0;
    if (slot.compare_exchange_strong(expected, group)) return true;
  }
  return false;
}

void forgetGroupAtExit(pid_t group) {
  if (group <= 0) return;
  for (auto& slot : gGroups) {
    pid_t expected = group;
    if (slot.compare_exchange_strong(expected, 0)) return;
  }
}

void endRegisteredGroupsNow() {
  for (auto& slot : gGroups) {
    const pid_t group = slot.load();
    if (group > 0) ::kill(-group, SIGTERM);
  }
}

}  // namespace wendloft::platform
