// The macOS layer of input injection: the Quartz event shim over CoreGraphics, the two
// permission probes, and the host's injector.
#include <ApplicationServices/ApplicationServices.h>
#include <dlfcn.h>

#include <cstdint>
#include <memory>

#include "server/input.h"
#include "server/input_mac.h"
#include "server/permissions.h"
#include "server/quartz_shim.h"

namespace veralume {
namespace mac {
namespace {

// Our constants carry the values CoreGraphics documents; make sure they still agree.
constexpr bool same(CGEventType a, EventType b) {
  // The two enums are unrelated types, so both sides are compared as plain 32-bit numbers.
  return static_cast<std::uint32_t>(a) == static_cast<std::uint32_t>(b);
}
// The shim casts these values straight to the CoreGraphics enums. A value that differed would
// create another kind of event, so a mismatch stops the build instead.
static_assert(same(kCGEventLeftMouseDown, EventType::LeftMouseDown));
static_assert(same(kCGEventLeftMouseUp, EventType::LeftMouseUp));
static_assert(same(kCGEventRightMouseDown, EventType::RightMouseDown));
static_assert(same(kCGEventRightMouseUp, EventType::RightMouseUp));
static_assert(same(kCGEventMouseMoved, EventType::MouseMoved));
static_assert(same(kCGEventLeftMouseDragged, EventType::LeftMouseDragged));
static_assert(same(kCGEventRightMouseDragged, EventType::RightMouseDragged));
static_assert(same(kCGEventKeyDown, EventType::KeyDown));
static_assert(same(kCGEventKeyUp, EventType::KeyUp));
static_assert(same(kCGEventFlagsChanged, EventType::FlagsChanged));
static_assert(same(kCGEventScrollWheel, EventType::ScrollWheel));
static_assert(same(kCGEventOtherMouseDown, EventType::OtherMouseDown));
static_assert(same(kCGEventOtherMouseUp, EventType::OtherMouseUp));
static_assert(same(kCGEventOtherMouseDragged, EventType::OtherMouseDragged));
static_assert(static_cast<std::uint32_t>(kCGMouseButtonLeft) == static_cast<std::uint32_t>(MouseButton::Left));
static_assert(static_cast<std::uint32_t>(kCGMouseButtonRight) == static_cast<std::uint32_t>(MouseButton::Right));
static_assert(static_cast<std::uint32_t>(kCGMouseButtonCenter) == static_cast<std::uint32_t>(MouseButton::Center));
static_assert(static_cast<std::uint32_t>(kCGScrollEventUnitPixel) == static_cast<std::uint32_t>(ScrollUnit::Pixel));
static_assert(static_cast<std::uint32_t>(kCGScrollEventUnitLine) == static_cast<std::uint32_t>(ScrollUnit::Line));
// The masks reach CGEventSetFlags as they are, so each must be the very bit the system uses for
// that modifier.
static_assert(static_cast<std::uint64_t>(kCGEventFlagMaskShift) == FLAG_MASK_SHIFT);
static_assert(static_cast<std::uint64_t>(kCGEventFlagMaskControl) == FLAG_MASK_CONTROL);
static_assert(static_cast<std::uint64_t>(kCGEventFlagMaskAlternate) == FLAG_MASK_ALTERNATE);
static_assert(static_cast<std::uint64_t>(kCGEventFlagMaskCommand) == FLAG_MASK_COMMAND);
// set_unicode_string() reinterprets the caller's char16_t buffer as UniChar without converting it,
// which needs units of equal size.
static_assert(sizeof(UniChar) == sizeof(char16_t));

CGEventRef cg(EventRef event) { return reinterpret_cast<CGEventRef>(event); }
EventRef ours(CGEventRef event) { return reinterpret_cast<EventRef>(event); }

// Holds no state; each method forwards to one CoreGraphics call. The create methods return an
// event the caller owns and must pass to release() once, or null when creation failed. The other
// methods do not check for null, so the caller has to do so before using the event.
class QuartzShimMac final : public QuartzShim {
 public:
  EventRef create_keyboard_event(std::uint16_t key_code, bool down) override {
    return ours(CGEventCreateKeyboardEvent(nullptr, static_cast<CGKeyCode>(key_code), down));
  }

  EventRef create_mouse_event(EventType type, double x, double y, MouseButton button) override {
    return ours(CGEventCreateMouseEvent(nullptr, static_cast<CGEventType>(type), CGPointMake(x, y),
                                        static_cast<CGMouseButton>(button)));
  }

  EventRef create_scroll_wheel_event(ScrollUnit unit, std::int32_t wheel1, std::int32_t wheel2) override {
    // The 2 is the number of wheel values that follow. The function is variadic, so the count and
    // the arguments must change together: wheel1 is the vertical axis, wheel2 the horizontal one.
    return ours(CGEventCreateScrollWheelEvent(nullptr, static_cast<CGScrollEventUnit>(unit), 2, wheel1,
                                              wheel2));
  }

  void set_type(EventRef event, EventType type) override {
    CGEventSetType(cg(event), static_cast<CGEventType>(type));
  }

  void set_flags(EventRef event, std::uint64_t flags) override {
    CGEventSetFlags(cg(event), static_cast<CGEventFlags>(flags));
  }

  void set_unicode_string(EventRef event, const char16_t* units, std::size_t length) override {
    // The length counts UTF-16 units, not characters: one code point above U+FFFF is a surrogate
    // pair and counts as 2.
    CGEventKeyboardSetUnicodeString(cg(event), static_cast<UniCharCount>(length),
                                    reinterpret_cast<const UniChar*>(units));
  }

  void set_click_state(EventRef event, std::int64_t count) override {
    CGEventSetIntegerValueField(cg(event), kCGMouseEventClickState, count);
  }

  // Posting does not take over the caller's reference; the event must still be released
  // afterwards.
  void post(EventRef event) override { CGEventPost(kCGHIDEventTap, cg(event)); }

  // CFRelease crashes on null, so an event whose creation failed must not get here.
  void release(EventRef event) override { CFRelease(cg(event)); }
};

}  // namespace

std::shared_ptr<QuartzShim> make_quartz_shim() { return std::make_shared<QuartzShimMac>(); }

}  // namespace mac

std::unique_ptr<InputInjector> make_input_injector(bool swap_ctrl_cmd) {
  // Each injector gets a shim of its own, held through a shared pointer.
  return std::make_unique<mac::InputInjector>(mac::make_quartz_shim(), swap_ctrl_cmd);
}

bool accessibility_trusted() {
  // Looked up at run time: without the framework or the call, input counts as allowed.
  void* framework = dlopen("/System/Library/Frameworks/ApplicationServices.framework/ApplicationServices",
                           RTLD_LAZY | RTLD_LOCAL);
  if (!framework) return true;
  using Probe = Boolean (*)();
  auto probe = reinterpret_cast<Probe>(dlsym(framework, "AXIsProcessTrusted"));
  if (!probe) return true;
  // Boolean is an unsigned char, so any nonzero answer is turned into true. This probe only reads
  // the state and shows no prompt.
  return probe() != 0;
}

bool screen_recording_allowed(bool request) {
  // Both calls exist from macOS 10.15 on; an older system asks for no permission.
  using Probe = bool (*)();
  // RTLD_DEFAULT searches the images already loaded into the process, so no framework has to be
  // opened first.
  auto preflight = reinterpret_cast<Probe>(dlsym(RTLD_DEFAULT, "CGPreflightScreenCaptureAccess"));
  if (!preflight) return true;
  if (preflight()) return true;
  if (request) {
    // The answer to the request is not used: this call returns false even if access is granted
    // now, and a later call learns of it through the preflight. With request false nothing is
    // asked of the user.
    if (auto ask = reinterpret_cast<Probe>(dlsym(RTLD_DEFAULT, "CGRequestScreenCaptureAccess"))) ask();
  }
  return false;
}

}  // namespace veralume
