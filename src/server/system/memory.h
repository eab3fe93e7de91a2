// Giving memory that the process has freed back to the system, so that a server that served
// many viewers once does not keep their frames and buffers all day.
#pragma once

namespace veralume {

// Sets the allocator up for a server's pattern (once, before the first viewer): buffers of a
// frame's size come from the system and go back to it when freed.
void configure_allocator() noexcept;

void return_free_memory() noexcept;

}  // namespace veralume
