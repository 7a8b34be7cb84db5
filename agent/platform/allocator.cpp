#include "platform/allocator.h"

// Any C library header defines __GLIBC__ when the library is glibc; without one the check
// below is always false.
#include <cstdlib>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

namespace wendloft::platform {

void tuneAllocator() {
#if defined(__GLIBC__)
  constexpr int kThreshold = 4 * 1024 * 1024;
  ::mallopt(M_MMAP_THRESHOLD, kThreshold);
  ::mallopt(M_TRIM_THRESHOLD, kThreshold);
  // Every thread allocates from the one main heap. glibc gives threads that meet in malloc
  // arenas of their own (up to eight per core), and malloc_trim cannot hand back the free top
  // of those: after a burst of sessions each arena kept up to the trim threshold resident for
  // good (6.7 MiB above idle after 30 s of 64 sessions on two cores, against 1 MiB with one
  // heap). The agent's threads mostly wait on sockets and the small blocks go through each
  // thread's own cache without the lock, so the shared lock costs little.
  ::mallopt(M_ARENA_MAX, 1);
#endif
}

void releaseFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace wendloft::platform
