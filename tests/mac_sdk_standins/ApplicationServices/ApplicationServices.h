// Stand-in (see ../standin_base.h): CoreGraphics plus the accessibility trust calls.
#pragma once
#include "../CoreGraphics/CoreGraphics.h"
STANDIN_EXTERN_C Boolean AXIsProcessTrusted(void);
STANDIN_EXTERN_C Boolean AXIsProcessTrustedWithOptions(CFDictionaryRef options);  // since 10.9
STANDIN_EXTERN_C const CFStringRef kAXTrustedCheckOptionPrompt;                   // since 10.9
