// Stand-in (see ../standin_base.h): the Objective-C runtime's basic types.
#pragma once
#include "../standin_base.h"
#if defined(__OBJC__)
typedef signed char BOOL;
#else
typedef struct objc_class* Class;
typedef struct objc_object* id;
typedef struct objc_selector* SEL;
typedef bool BOOL;
#endif
#define YES ((BOOL)1)
#define NO ((BOOL)0)
#define nil nullptr
