// Stand-in (see ../standin_base.h): the runtime calls the host layer uses.
#pragma once
#include "objc.h"
STANDIN_EXTERN_C Class objc_getClass(const char* name);
STANDIN_EXTERN_C SEL sel_registerName(const char* name);
STANDIN_EXTERN_C BOOL class_respondsToSelector(Class cls, SEL sel);
STANDIN_EXTERN_C Class object_getClass(id object);
