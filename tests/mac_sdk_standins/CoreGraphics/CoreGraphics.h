// Stand-in (see ../standin_base.h): CoreGraphics geometry, displays, events and the
// screen-capture permission, as our code uses them.
#pragma once
#include "../CoreFoundation/CoreFoundation.h"

// The struct tags are declared first and given typedefs below, so that the short names also work
// when this is compiled as C.
struct CGPoint { CGFloat x; CGFloat y; };
struct CGSize { CGFloat width; CGFloat height; };
struct CGRect { struct CGPoint origin; struct CGSize size; };
typedef struct CGPoint CGPoint;
typedef struct CGSize CGSize;
typedef struct CGRect CGRect;
static inline CGPoint CGPointMake(CGFloat x, CGFloat y) { CGPoint p = {x, y}; return p; }
static inline CGRect CGRectMake(CGFloat x, CGFloat y, CGFloat w, CGFloat h) {
  CGRect r = {{x, y}, {w, h}};
  return r;
}
STANDIN_EXTERN_C CGFloat CGRectGetMinX(CGRect rect);
STANDIN_EXTERN_C CGFloat CGRectGetMinY(CGRect rect);
// The maximum edge is origin plus width and lies just outside the rectangle: x 100 and width 50
// give 150, and the last whole column is 149.
STANDIN_EXTERN_C CGFloat CGRectGetMaxX(CGRect rect);
STANDIN_EXTERN_C CGFloat CGRectGetMaxY(CGRect rect);
// Returns false when dict does not describe a rectangle, so check the result before using rect.
STANDIN_EXTERN_C bool CGRectMakeWithDictionaryRepresentation(CFDictionaryRef dict, CGRect* rect);

typedef int32_t CGError;
enum { kCGErrorSuccess = 0 };
typedef uint32_t CGDirectDisplayID;
typedef struct CGDisplayMode* CGDisplayModeRef;
typedef struct CGImage* CGImageRef;
typedef uint32_t CGWindowID;
typedef uint32_t CGWindowListOption;
typedef uint32_t CGWindowImageOption;
// Writes at most maxDisplays ids and stores the number in displayCount. Loop over that count, not
// over the array's capacity.
STANDIN_EXTERN_C CGError CGGetActiveDisplayList(uint32_t maxDisplays, CGDirectDisplayID* activeDisplays,
                                                uint32_t* displayCount);
// Bounds are in points in the global space, whose origin is the top left corner of the main
// display. A display to its left therefore has a negative x.
STANDIN_EXTERN_C CGRect CGDisplayBounds(CGDirectDisplayID display);
STANDIN_EXTERN_C CGDirectDisplayID CGMainDisplayID(void);
// The caller owns the mode and gives it back with CGDisplayModeRelease. The result can be null,
// for example for an invalid display id.
STANDIN_EXTERN_C CGDisplayModeRef CGDisplayCopyDisplayMode(CGDirectDisplayID display);
// Counts pixels where CGDisplayBounds counts points: 2880 pixels over a width of 1440 points means
// a scale of 2.
STANDIN_EXTERN_C size_t CGDisplayModeGetPixelWidth(CGDisplayModeRef mode);
STANDIN_EXTERN_C size_t CGDisplayModeGetPixelHeight(CGDisplayModeRef mode);
STANDIN_EXTERN_C void CGDisplayModeRelease(CGDisplayModeRef mode);
// Obsoleted in the macOS 15 SDK: a use must fail as it does with a current Xcode.
STANDIN_EXTERN_C CGImageRef CGDisplayCreateImage(CGDirectDisplayID displayID)
    STANDIN_OBSOLETED("obsoleted in macOS 15.0 - use ScreenCaptureKit");
STANDIN_EXTERN_C CGImageRef CGWindowListCreateImage(CGRect screenBounds, CGWindowListOption listOption,
                                                    CGWindowID windowID, CGWindowImageOption imageOption)
    STANDIN_OBSOLETED("obsoleted in macOS 15.0 - use ScreenCaptureKit");

// The name of the standard sRGB colour space (CGColorSpace.h, since 10.5).
STANDIN_EXTERN_C const CFStringRef kCGColorSpaceSRGB;

// Since 10.15.
STANDIN_EXTERN_C bool CGPreflightScreenCaptureAccess(void);
// The request call may show the system's permission prompt, while the preflight call above just
// reports the current state.
STANDIN_EXTERN_C bool CGRequestScreenCaptureAccess(void);
STANDIN_EXTERN_C bool CGPreflightPostEventAccess(void);
STANDIN_EXTERN_C bool CGRequestPostEventAccess(void);

// Events from the create calls below belong to the caller, who must CFRelease them, also after
// posting.
typedef struct __CGEvent* CGEventRef;
typedef struct __CGEventSource* CGEventSourceRef;
typedef uint16_t CGKeyCode;
typedef uint64_t CGEventFlags;
typedef uint32_t CGEventType;
// A move with a button held has its own type: 6 for the left button, 7 for the right and 27 for
// the others, in place of 5.
enum {
  kCGEventLeftMouseDown = 1, kCGEventLeftMouseUp = 2, kCGEventRightMouseDown = 3, kCGEventRightMouseUp = 4,
  kCGEventMouseMoved = 5, kCGEventLeftMouseDragged = 6, kCGEventRightMouseDragged = 7, kCGEventKeyDown = 10,
  kCGEventKeyUp = 11, kCGEventFlagsChanged = 12, kCGEventScrollWheel = 22, kCGEventOtherMouseDown = 25,
  kCGEventOtherMouseUp = 26, kCGEventOtherMouseDragged = 27,
};
typedef uint32_t CGMouseButton;
enum { kCGMouseButtonLeft = 0, kCGMouseButtonRight = 1, kCGMouseButtonCenter = 2 };
typedef uint32_t CGScrollEventUnit;
enum { kCGScrollEventUnitPixel = 0, kCGScrollEventUnitLine = 1 };
// The 64-bit base matches CGEventFlags, so masks combine without a cast: shift with command is
// 0x00120000.
enum : uint64_t {
  kCGEventFlagMaskShift = 0x00020000, kCGEventFlagMaskControl = 0x00040000,
  kCGEventFlagMaskAlternate = 0x00080000, kCGEventFlagMaskCommand = 0x00100000,
};
typedef uint32_t CGEventField;
// Holds the click count of a mouse event. The second press and release of a double click carry 2,
// without which applications may see two single clicks.
enum { kCGMouseEventClickState = 1 };
typedef uint32_t CGEventTapLocation;
enum { kCGHIDEventTap = 0 };
// virtualKey names a key position, not a character, so the character it produces depends on the
// keyboard layout.
STANDIN_EXTERN_C CGEventRef CGEventCreateKeyboardEvent(CGEventSourceRef source, CGKeyCode virtualKey, bool keyDown);
STANDIN_EXTERN_C CGEventRef CGEventCreateMouseEvent(CGEventSourceRef source, CGEventType mouseType,
                                                    CGPoint mouseCursorPosition, CGMouseButton mouseButton);
// wheelCount says how many wheel values follow, wheel1 included. With 2, one more int32_t must be
// passed after wheel1; the compiler cannot check the variable part.
STANDIN_EXTERN_C CGEventRef CGEventCreateScrollWheelEvent(CGEventSourceRef source, CGScrollEventUnit units,
                                                          uint32_t wheelCount, int32_t wheel1, ...);
STANDIN_EXTERN_C void CGEventSetType(CGEventRef event, CGEventType type);
// Replaces the event's whole set of modifier flags, so pass the complete combination.
STANDIN_EXTERN_C void CGEventSetFlags(CGEventRef event, CGEventFlags flags);
// stringLength counts UTF-16 units, not characters: an emoji such as U+1F600 is a surrogate pair
// and counts as 2.
STANDIN_EXTERN_C void CGEventKeyboardSetUnicodeString(CGEventRef event, UniCharCount stringLength,
                                                      const UniChar* unicodeString);
STANDIN_EXTERN_C void CGEventSetIntegerValueField(CGEventRef event, CGEventField field, int64_t value);
STANDIN_EXTERN_C void CGEventPost(CGEventTapLocation tap, CGEventRef event);
