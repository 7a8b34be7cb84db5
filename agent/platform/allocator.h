// Tuning of the C library's allocator for the agent's pattern of work: answers of up to a few
// megabytes built and freed for every request. Call once at start-up, before other threads.
#pragma once

namespace wendloft::platform {

// Keeps blocks of up to 4 MiB on the heap and up to 4 MiB of free memory at its top, instead of
// mapping and unmapping (and page-faulting in again) that memory for every large answer, and
// keeps every thread on the one main heap, whose free memory releaseFreeMemory() can hand back
// in full. Idle memory is unchanged. Does nothing outside glibc.
void tuneAllocator();

// Hands the allocator's free memory back to the system: the free pages inside the heap, not
// only its top. It walks the whole heap: call it when the agent goes quiet, not per request.
// Any thread; does nothing outside glibc.
void releaseFreeMemory();

}  // namespace wendloft::platform
