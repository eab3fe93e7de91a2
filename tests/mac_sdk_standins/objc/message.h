// Stand-in (see ../standin_base.h): objc_msgSend, declared without arguments as the SDK does
// (callers cast it to the method's type).
#pragma once
#include "runtime.h"
STANDIN_EXTERN_C void objc_msgSend(void);
