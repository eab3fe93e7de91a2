// Stand-in (see ../../standin_base.h): the power assertions of IOKit's power management
// (IOPMLib.h, since 10.6) as our code uses them.
#pragma once
#include "../../CoreFoundation/CoreFoundation.h"

typedef uint32_t IOPMAssertionID;
typedef uint32_t IOPMAssertionLevel;
typedef int IOReturn;
enum { kIOReturnSuccess = 0 };
enum { kIOPMAssertionLevelOff = 0, kIOPMAssertionLevelOn = 255 };

// The assertion types are constant strings.
#define kIOPMAssertionTypePreventUserIdleDisplaySleep CFSTR("PreventUserIdleDisplaySleep")
#define kIOPMAssertionTypePreventUserIdleSystemSleep CFSTR("PreventUserIdleSystemSleep")

STANDIN_EXTERN_C IOReturn IOPMAssertionCreateWithName(CFStringRef assertionType, IOPMAssertionLevel assertionLevel,
                                                      CFStringRef assertionName, IOPMAssertionID* assertionID);
STANDIN_EXTERN_C IOReturn IOPMAssertionRelease(IOPMAssertionID assertionID);
