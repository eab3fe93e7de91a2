// Stand-in (see ../standin_base.h): the malloc zone call the memory layer uses.
#pragma once
#include <stddef.h>

#include "../standin_base.h"
typedef struct _malloc_zone_t malloc_zone_t;
// Every zone when `zone` is null; `goal` 0 asks for as much as can be given back.  // since 10.7
STANDIN_EXTERN_C size_t malloc_zone_pressure_relief(malloc_zone_t* zone, size_t goal);
