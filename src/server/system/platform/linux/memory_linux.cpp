#include <malloc.h>

#include "server/system/memory.h"

namespace veralume {

// glibc keeps freed blocks of every thread's arena for reuse; this hands back what is free.
void return_free_memory() noexcept { malloc_trim(0); }

}  // namespace veralume
