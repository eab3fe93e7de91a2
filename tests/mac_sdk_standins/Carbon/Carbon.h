// Stand-in (see ../standin_base.h): the keyboard layout calls (Text Input Sources and
// Unicode key translation).
#pragma once
#include "../CoreFoundation/CoreFoundation.h"
typedef struct __TISInputSource* TISInputSourceRef;
typedef struct UCKeyboardLayout UCKeyboardLayout;
STANDIN_EXTERN_C const CFStringRef kTISPropertyUnicodeKeyLayoutData;
// The caller owns the result and must pass it to CFRelease.
STANDIN_EXTERN_C TISInputSourceRef TISCopyCurrentKeyboardLayoutInputSource(void);
// The result is borrowed from the input source, so use it before releasing that source. It is null
// when the source lacks the property.
STANDIN_EXTERN_C void* TISGetInputSourceProperty(TISInputSourceRef inputSource, CFStringRef propertyKey);
STANDIN_EXTERN_C uint8_t LMGetKbdType(void);
enum { kUCKeyActionDown = 0 };
// This is a bit position, not a mask: the option to pass is 1 << 0, which is 1.
enum { kUCKeyTranslateNoDeadKeysBit = 0 };
// deadKeyState carries a pending accent from one call to the next, so it must start at 0.
STANDIN_EXTERN_C OSStatus UCKeyTranslate(const UCKeyboardLayout* keyLayoutPtr, uint16_t virtualKeyCode,
                                         uint16_t keyAction, uint32_t modifierKeyState, uint32_t keyboardType,
                                         uint32_t keyTranslateOptions, uint32_t* deadKeyState,
                                         UniCharCount maxStringLength, UniCharCount* actualStringLength,
                                         UniChar unicodeString[]);
