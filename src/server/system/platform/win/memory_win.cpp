#include <malloc.h>

#include "server/system/memory.h"

namespace veralume {

// Releases the free blocks of the C runtime's heap.
void return_free_memory() noexcept { _heapmin(); }

}  // namespace veralume
