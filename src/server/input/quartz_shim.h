// The few Quartz event services the macOS injector uses, behind an interface of our own so
// that the injector's logic is built and tested on every platform. The real shim lives in
// platform/mac; tests use a recording fake.
//
// The constant values below are the ones CoreGraphics documents for CGEventType,
// CGMouseButton, CGEventFlags and CGScrollEventUnit; the real shim checks them against the
// system headers at compile time.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace veralume::mac {

// CGEventType values used here.
enum class EventType : std::uint32_t {
  LeftMouseDown = 1,
  LeftMouseUp = 2,
  RightMouseDown = 3,
  RightMouseUp = 4,
  MouseMoved = 5,
  LeftMouseDragged = 6,
  RightMouseDragged = 7,
  KeyDown = 10,
  KeyUp = 11,
  FlagsChanged = 12,
  ScrollWheel = 22,
  OtherMouseDown = 25,
  OtherMouseUp = 26,
  OtherMouseDragged = 27,
};

// CGMouseButton values.
enum class MouseButton : std::uint32_t { Left = 0, Right = 1, Center = 2 };

// CGScrollEventUnit values.
enum class ScrollUnit : std::uint32_t { Pixel = 0, Line = 1 };

// CGEventFlags masks of the four modifiers.
inline constexpr std::uint64_t FLAG_MASK_SHIFT = 0x00020000;
inline constexpr std::uint64_t FLAG_MASK_CONTROL = 0x00040000;
inline constexpr std::uint64_t FLAG_MASK_ALTERNATE = 0x00080000;
inline constexpr std::uint64_t FLAG_MASK_COMMAND = 0x00100000;

// An event created by the shim (a CGEventRef in the real one). Null when creation failed.
struct QuartzEvent;
using EventRef = QuartzEvent*;

// A character key of the current keyboard layout and what it types alone and with Shift
// (0: nothing, or a dead key's accent).
struct LayoutKey {
  std::uint16_t key_code = 0;
  char32_t plain = 0;
  char32_t shifted = 0;
};

class QuartzShim {
 public:
  virtual ~QuartzShim() = default;

  // CGEventCreateKeyboardEvent with no event source.
  virtual EventRef create_keyboard_event(std::uint16_t key_code, bool down) = 0;
  // CGEventCreateMouseEvent with no event source; (x, y) in global screen points.
  virtual EventRef create_mouse_event(EventType type, double x, double y, MouseButton button) = 0;
  // CGEventCreateScrollWheelEvent with no event source and a wheel count of 2.
  virtual EventRef create_scroll_wheel_event(ScrollUnit unit, std::int32_t wheel1,
                                             std::int32_t wheel2) = 0;
  // CGEventSetType.
  virtual void set_type(EventRef event, EventType type) = 0;
  // CGEventSetFlags: replaces the event's flags whole.
  virtual void set_flags(EventRef event, std::uint64_t flags) = 0;
  // CGEventKeyboardSetUnicodeString with `length` UTF-16 code units.
  virtual void set_unicode_string(EventRef event, const char16_t* units, std::size_t length) = 0;
  // CGEventSetIntegerValueField(event, kCGMouseEventClickState, count).
  virtual void set_click_state(EventRef event, std::int64_t count) = 0;
  // CGEventPost(kCGHIDEventTap, event).
  virtual void post(EventRef event) = 0;
  // CFRelease.
  virtual void release(EventRef event) = 0;
  // The character keys of the current keyboard layout (UCKeyTranslate over the layout of
  // TISCopyCurrentKeyboardLayoutInputSource). Empty when the layout cannot be read: keys
  // then go by their positions on a US keyboard.
  virtual std::vector<LayoutKey> layout_keys() { return {}; }
};

// The host's Quartz services (defined only in the macOS layer).
std::shared_ptr<QuartzShim> make_quartz_shim();

}  // namespace veralume::mac
