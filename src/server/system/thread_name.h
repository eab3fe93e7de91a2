// Names the calling thread for debuggers and process listings (where the system has names).
#pragma once

namespace veralume {

void set_current_thread_name(const char* name);

}  // namespace veralume
