#include "platform/allocator.h"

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

}  // namespace wendloft::platform
