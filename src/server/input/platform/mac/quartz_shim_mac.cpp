// The macOS layer of input injection: the Quartz event shim over CoreGraphics, the current
// keyboard layout, the two permission probes, and the host's injector.
#include <ApplicationServices/ApplicationServices.h>
#include <Carbon/Carbon.h>
#include <dispatch/dispatch.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <vector>

#include "server/input/input.h"
#include "server/input/input_mac.h"
#include "server/system/permissions.h"
#include "server/input/quartz_shim.h"

namespace veralume {
namespace mac {
namespace {

// Our constants carry the values CoreGraphics documents; make sure they still agree.
constexpr bool same(CGEventType a, EventType b) {
  return static_cast<std::uint32_t>(a) == static_cast<std::uint32_t>(b);
}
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
static_assert(static_cast<std::uint64_t>(kCGEventFlagMaskShift) == FLAG_MASK_SHIFT);
static_assert(static_cast<std::uint64_t>(kCGEventFlagMaskControl) == FLAG_MASK_CONTROL);
static_assert(static_cast<std::uint64_t>(kCGEventFlagMaskAlternate) == FLAG_MASK_ALTERNATE);
static_assert(static_cast<std::uint64_t>(kCGEventFlagMaskCommand) == FLAG_MASK_COMMAND);
static_assert(sizeof(UniChar) == sizeof(char16_t));

// ---- the keyboard layout ----

// What one key types with the given UCKeyTranslate modifier state, dead keys giving their
// accent; 0 for nothing or more than one character.
char32_t translate(const UCKeyboardLayout* layout, std::uint16_t key_code, std::uint32_t modifiers) {
  std::uint32_t dead = 0;
  UniChar units[4];
  UniCharCount length = 0;
  if (UCKeyTranslate(layout, key_code, kUCKeyActionDown, modifiers, LMGetKbdType(),
                     1u << kUCKeyTranslateNoDeadKeysBit, &dead, 4, &length, units) != noErr)
    return 0;
  if (length == 1 && (units[0] < 0xD800 || units[0] > 0xDFFF)) return units[0];
  if (length == 2 && units[0] >= 0xD800 && units[0] < 0xDC00 && units[1] >= 0xDC00 && units[1] <= 0xDFFF)
    return 0x10000 + ((static_cast<char32_t>(units[0]) - 0xD800) << 10) + (units[1] - 0xDC00);
  return 0;
}

// The character keys (codes 0 to 50 but Return and Tab) of the current layout.
std::vector<LayoutKey> read_layout() {
  constexpr std::uint32_t SHIFT_STATE = 0x02;  // Shift in UCKeyTranslate's modifier state
  std::vector<LayoutKey> keys;
  TISInputSourceRef source = TISCopyCurrentKeyboardLayoutInputSource();
  if (source == nullptr) return keys;
  auto data = static_cast<CFDataRef>(TISGetInputSourceProperty(source, kTISPropertyUnicodeKeyLayoutData));
  if (data != nullptr) {
    auto layout = reinterpret_cast<const UCKeyboardLayout*>(CFDataGetBytePtr(data));
    for (std::uint16_t code = 0; code <= 50; ++code) {
      if (code == 36 || code == 48) continue;
      keys.push_back({code, translate(layout, code, 0), translate(layout, code, SHIFT_STATE)});
    }
  }
  CFRelease(source);
  return keys;
}

// The layout as last read. The input source calls are made on the main thread (where the
// system expects them): a read is queued there at most once a second and its result serves
// the keys that follow. The main thread runs the Qt event loop, which drains that queue.
struct LayoutCache {
  std::mutex lock;
  std::vector<LayoutKey> keys;
  std::chrono::steady_clock::time_point read_at{};
  bool queued = false;
};

LayoutCache& layout_cache() {
  static auto* cache = new LayoutCache;  // outlives any read still queued at exit
  return *cache;
}

void refresh_layout(void*) {
  std::vector<LayoutKey> keys = read_layout();
  LayoutCache& cache = layout_cache();
  std::lock_guard guard(cache.lock);
  cache.keys = std::move(keys);
  cache.read_at = std::chrono::steady_clock::now();
  cache.queued = false;
}

std::vector<LayoutKey> current_layout() {
  LayoutCache& cache = layout_cache();
  std::lock_guard guard(cache.lock);
  if (!cache.queued && std::chrono::steady_clock::now() - cache.read_at > std::chrono::seconds(1)) {
    cache.queued = true;
    dispatch_async_f(dispatch_get_main_queue(), nullptr, refresh_layout);
  }
  return cache.keys;
}

// ---- events ----

CGEventRef cg(EventRef event) { return reinterpret_cast<CGEventRef>(event); }
EventRef ours(CGEventRef event) { return reinterpret_cast<EventRef>(event); }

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
    CGEventKeyboardSetUnicodeString(cg(event), static_cast<UniCharCount>(length),
                                    reinterpret_cast<const UniChar*>(units));
  }

  void set_click_state(EventRef event, std::int64_t count) override {
    CGEventSetIntegerValueField(cg(event), kCGMouseEventClickState, count);
  }

  void post(EventRef event) override { CGEventPost(kCGHIDEventTap, cg(event)); }

  void release(EventRef event) override { CFRelease(cg(event)); }

  std::vector<LayoutKey> layout_keys() override { return current_layout(); }
};

}  // namespace

std::shared_ptr<QuartzShim> make_quartz_shim() {
  current_layout();  // the first read is under way before the first key arrives
  return std::make_shared<QuartzShimMac>();
}

}  // namespace mac

std::unique_ptr<InputInjector> make_input_injector(bool swap_ctrl_cmd) {
  return std::make_unique<mac::InputInjector>(mac::make_quartz_shim(), swap_ctrl_cmd);
}

bool accessibility_trusted(bool request) {
  // The first request of the process asks the system to show its prompt (it does so only
  // when the permission is missing); later requests and plain checks only look.
  static std::atomic<bool> asked{false};
  if (!request || asked.exchange(true)) return AXIsProcessTrusted() != 0;
  const void* keys[] = {kAXTrustedCheckOptionPrompt};
  const void* values[] = {kCFBooleanTrue};
  CFDictionaryRef options = CFDictionaryCreate(kCFAllocatorDefault, keys, values, 1, &kCFTypeDictionaryKeyCallBacks,
                                               &kCFTypeDictionaryValueCallBacks);
  const bool trusted = AXIsProcessTrustedWithOptions(options) != 0;
  if (options != nullptr) CFRelease(options);
  return trusted;
}

bool screen_recording_allowed(bool request) {
  if (CGPreflightScreenCaptureAccess()) return true;
  if (request) CGRequestScreenCaptureAccess();
  return false;
}

}  // namespace veralume
