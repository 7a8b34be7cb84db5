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
#endif
}

void releaseFreeMemory() {
#if defined(__GLIBC__)
  ::malloc_trim(0);
#endif
}

}  // namespace wendloft::platform
