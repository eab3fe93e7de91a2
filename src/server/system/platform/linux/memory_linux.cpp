#include <malloc.h>

#include "server/system/memory.h"

// Under a sanitizer its own allocator serves malloc, and glibc's heap, which malloc_trim walks,
// was never set up: there is nothing of ours to give back that way.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define VERALUME_OWN_ALLOCATOR 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(thread_sanitizer) || __has_feature(memory_sanitizer)
#define VERALUME_OWN_ALLOCATOR 1
#endif
#endif

namespace veralume {

// glibc raises its mmap threshold to the size of the largest block freed so far (up to 32 MiB)
// and its trim threshold to twice that. After one frame has been freed, frames come from the
// thread arenas, whose free top malloc_trim never gives back: several MB stay resident after
// the viewers left. Fixed thresholds keep frames in mappings of their own and trim a top
// above 1 MiB.
void configure_allocator() noexcept {
#ifndef VERALUME_OWN_ALLOCATOR
  mallopt(M_MMAP_THRESHOLD, 2 * 1024 * 1024);
  mallopt(M_TRIM_THRESHOLD, 1024 * 1024);
#endif
}

// glibc keeps freed blocks of every thread's arena for reuse; this hands back what is free.
void return_free_memory() noexcept {
#ifndef VERALUME_OWN_ALLOCATOR
  malloc_trim(0);
#endif
}

}  // namespace veralume
