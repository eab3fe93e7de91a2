#include <malloc/malloc.h>

#include "server/system/memory.h"

namespace veralume {

// The system allocator hands large blocks back on its own.
void configure_allocator() noexcept {}

// Asks every malloc zone to release the free pages it holds.
void return_free_memory() noexcept { malloc_zone_pressure_relief(nullptr, 0); }

}  // namespace veralume
