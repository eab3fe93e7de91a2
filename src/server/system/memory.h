// Giving memory that the process has freed back to the system, so that a server that served
// many viewers once does not keep their frames and buffers all day.
#pragma once

namespace veralume {

void return_free_memory() noexcept;

}  // namespace veralume
