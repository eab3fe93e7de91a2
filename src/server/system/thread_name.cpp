/*
 * Hands the name to pthreads where available and drops it elsewhere.
 */
#include "server/system/thread_name.h"

#if defined(__linux__) || defined(__APPLE__)
#include <pthread.h>
#endif

namespace veralume {

void set_current_thread_name(const char* name) {
#if defined(__linux__)
  // Linux refuses names above 15 bytes, keeping the old one.
  pthread_setname_np(pthread_self(), name);
#elif defined(__APPLE__)
  pthread_setname_np(name);
#else
  (void)name;
#endif
}

}  // namespace veralume
