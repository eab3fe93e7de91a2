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

// glibc keeps freed blocks of every thread's arena for reuse; this hands back what is free.
void return_free_memory() noexcept {
#ifndef VERALUME_OWN_ALLOCATOR
  malloc_trim(0);
#endif
}

}  // namespace veralume
