// Stand-in (see ../standin_base.h): CoreFoundation as our code uses it.
#pragma once
#include "../standin_base.h"
// The callbacks are untyped pointers here, which is enough to pass a table's address to
// CFDictionaryCreate but not to call one.
typedef struct {
  CFIndex version;
  const void* retain;
  const void* release;
  const void* copyDescription;
  const void* equal;
  const void* hash;
} CFDictionaryKeyCallBacks;
typedef struct {
  CFIndex version;
  const void* retain;
  const void* release;
  const void* copyDescription;
  const void* equal;
} CFDictionaryValueCallBacks;
STANDIN_EXTERN_C const CFBooleanRef kCFBooleanTrue;
// With these tables a dictionary retains its keys and values. With null tables it stores bare
// pointers, which the caller must keep alive.
STANDIN_EXTERN_C const CFDictionaryKeyCallBacks kCFTypeDictionaryKeyCallBacks;
STANDIN_EXTERN_C const CFDictionaryValueCallBacks kCFTypeDictionaryValueCallBacks;
STANDIN_EXTERN_C const CFAllocatorRef kCFAllocatorDefault;
STANDIN_EXTERN_C CFTypeRef CFRetain(CFTypeRef cf);
STANDIN_EXTERN_C void CFRelease(CFTypeRef cf);
STANDIN_EXTERN_C CFIndex CFArrayGetCount(CFArrayRef array);
// The element is borrowed from the array. Retain it if it must outlive the array, and keep index
// below CFArrayGetCount.
STANDIN_EXTERN_C const void* CFArrayGetValueAtIndex(CFArrayRef array, CFIndex index);
STANDIN_EXTERN_C CFDictionaryRef CFDictionaryCreate(CFAllocatorRef allocator, const void** keys, const void** values,
                                                    CFIndex count, const CFDictionaryKeyCallBacks* keyCallBacks,
                                                    const CFDictionaryValueCallBacks* valueCallBacks);
STANDIN_EXTERN_C const uint8_t* CFDataGetBytePtr(CFDataRef data);
STANDIN_EXTERN_C CFIndex CFDataGetLength(CFDataRef data);

// A constant string from a C string literal.
STANDIN_EXTERN_C CFStringRef __CFStringMakeConstantString(const char* cStr);
// The empty literals around the argument make a non-literal a syntax error: CFSTR("a") becomes ""
// "a" "", while a variable cannot be joined this way.
#define CFSTR(cStr) __CFStringMakeConstantString("" cStr "")
