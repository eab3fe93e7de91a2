// Stand-in (see ../standin_base.h): the dispatch calls our code uses. As in the SDK under
// Objective-C, dispatch objects are Objective-C objects (so ARC manages them).
#pragma once
#include "../standin_base.h"
#ifdef __OBJC__
#include "../Foundation/NSObjectBase.h"
@protocol OS_dispatch_queue <NSObject>
@end
@protocol OS_dispatch_semaphore <NSObject>
@end
typedef NSObject<OS_dispatch_queue>* dispatch_queue_t;
typedef NSObject<OS_dispatch_semaphore>* dispatch_semaphore_t;
typedef NSObject* dispatch_queue_attr_t;
#else
// Without Objective-C these are plain pointers that ARC does not manage, hence dispatch_release
// below.
typedef struct dispatch_queue_s* dispatch_queue_t;
typedef struct dispatch_semaphore_s* dispatch_semaphore_t;
typedef struct dispatch_queue_attr_s* dispatch_queue_attr_t;
#endif
typedef uint64_t dispatch_time_t;
#define DISPATCH_TIME_NOW (0ull)
#define DISPATCH_TIME_FOREVER (~0ull)
// A null attribute makes a serial queue, whose blocks run one at a time in the order they were
// added.
#define DISPATCH_QUEUE_SERIAL nullptr
#define NSEC_PER_SEC 1000000000ull
typedef void (^dispatch_block_t)(void);
STANDIN_EXTERN_C dispatch_queue_t dispatch_queue_create(const char* label, dispatch_queue_attr_t attr);
STANDIN_EXTERN_C dispatch_queue_t dispatch_get_main_queue(void);
STANDIN_EXTERN_C void dispatch_async(dispatch_queue_t queue, dispatch_block_t block);
typedef void (*dispatch_function_t)(void*);
// Takes a function and a context pointer in place of a block. The context must stay alive until
// work has run.
STANDIN_EXTERN_C void dispatch_async_f(dispatch_queue_t queue, void* context, dispatch_function_t work);
// Returns after work has finished, so calling it from the same serial queue deadlocks.
STANDIN_EXTERN_C void dispatch_sync_f(dispatch_queue_t queue, void* context, dispatch_function_t work);
#ifndef __OBJC__
// Outside Objective-C, dispatch objects are released by hand.
STANDIN_EXTERN_C void dispatch_release(void* object);
#endif
// delta is in nanoseconds: DISPATCH_TIME_NOW with 2 * NSEC_PER_SEC is two seconds from now.
STANDIN_EXTERN_C dispatch_time_t dispatch_time(dispatch_time_t when, int64_t delta);
STANDIN_EXTERN_C dispatch_semaphore_t dispatch_semaphore_create(long value);
STANDIN_EXTERN_C long dispatch_semaphore_signal(dispatch_semaphore_t dsema);
// Returns 0 once signalled and a non-zero value on timeout, so a bounded wait must check the
// result.
STANDIN_EXTERN_C long dispatch_semaphore_wait(dispatch_semaphore_t dsema, dispatch_time_t timeout);
