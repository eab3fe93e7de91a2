#include <malloc.h>

#include "server/system/memory.h"

namespace veralume {

// The system heap hands large blocks back on its own.
void configure_allocator() noexcept {}

// Releases the free blocks of the C runtime's heap.
void return_free_memory() noexcept { _heapmin(); }

}  // namespace veralume
