// Our own minimal stand-ins for the Apple SDK, used only to type-check the macOS layer on
// machines without an SDK (scripts/check-mac.sh). They are written from Apple's public
// documentation of each call's signature, declare only what our code uses, and are never
// part of a build. Availability: a declaration introduced after the deployment target is
// left out unless VERALUME_STANDIN_MACOS (e.g. 120300 for 12.3) reaches it, and calls that
// the current SDK has obsoleted are declared unavailable, so that such uses fail here as
// they would with a current Xcode.
#pragma once

#include <stddef.h>
#include <stdint.h>

#ifndef VERALUME_STANDIN_MACOS
#error "define VERALUME_STANDIN_MACOS to the deployment target, e.g. 120300"
#endif

#define STANDIN_SINCE(v) (VERALUME_STANDIN_MACOS >= (v))
// Declarations newer than the deployment target that our code reaches only behind
// @available (and an SDK check): declared with their version as the SDK does, so that the
// code behind the guard is type-checked. The check does not compile for an Apple target, so
// clang does not hold a missing guard against it: only Xcode proves the guards.
#define STANDIN_INTRODUCED(version) __attribute__((availability(macos, introduced = version)))
// The SDK these stand-ins play: a current Xcode's (macOS 15.4 or later).
#define __MAC_15_4 150400
#define __MAC_OS_X_VERSION_MAX_ALLOWED 150400
#define STANDIN_OBSOLETED(text) __attribute__((unavailable(text)))
#define STANDIN_DEPRECATED(text) __attribute__((deprecated(text)))

#ifdef __cplusplus
#define STANDIN_EXTERN_C extern "C"
#else
#define STANDIN_EXTERN_C extern
#endif

typedef unsigned char Boolean;
typedef signed long CFIndex;
typedef int32_t OSStatus;
typedef uint32_t OSType;
typedef uint16_t UniChar;
typedef unsigned long UniCharCount;
typedef double CGFloat;
typedef const void* CFTypeRef;
typedef const struct __CFString* CFStringRef;
typedef const struct __CFArray* CFArrayRef;
typedef const struct __CFDictionary* CFDictionaryRef;
typedef const struct __CFData* CFDataRef;
typedef const struct __CFBoolean* CFBooleanRef;
typedef const struct __CFAllocator* CFAllocatorRef;
enum { noErr = 0 };
