// Windows input injection: RFB key and pointer events become SendInput records. Printable
// characters go as Unicode characters unless Ctrl, Alt or the Windows key is held; then
// they go as virtual keys. The logic is portable; the OS is reached only through
// Win32InputShim.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <utility>
#include <vector>

#include "server/input/input.h"
#include "server/input/win32_input_shim.h"

namespace veralume::win {

// Win32 virtual-key codes used here.
inline constexpr std::uint16_t VK_BACK = 8, VK_TAB = 9, VK_RETURN = 13, VK_PAUSE = 19,
                               VK_CAPITAL = 20, VK_ESCAPE = 27;
inline constexpr std::uint16_t VK_SPACE = 32, VK_PRIOR = 33, VK_NEXT = 34, VK_END = 35, VK_HOME = 36;
inline constexpr std::uint16_t VK_LEFT = 37, VK_UP = 38, VK_RIGHT = 39, VK_DOWN = 40;
inline constexpr std::uint16_t VK_SNAPSHOT = 44, VK_INSERT = 45, VK_DELETE = 46;
inline constexpr std::uint16_t VK_LWIN = 91, VK_RWIN = 92, VK_APPS = 93;
inline constexpr std::uint16_t VK_NUMPAD0 = 96, VK_MULTIPLY = 106, VK_ADD = 107, VK_SUBTRACT = 109,
                               VK_DECIMAL = 110, VK_DIVIDE = 111;
inline constexpr std::uint16_t VK_F1 = 112, VK_NUMLOCK = 144, VK_SCROLL = 145;
inline constexpr std::uint16_t VK_LSHIFT = 160, VK_RSHIFT = 161, VK_LCONTROL = 162, VK_RCONTROL = 163,
                               VK_LMENU = 164, VK_RMENU = 165;
inline constexpr std::uint16_t VK_OEM_1 = 186, VK_OEM_PLUS = 187, VK_OEM_COMMA = 188,
                               VK_OEM_MINUS = 189, VK_OEM_PERIOD = 190, VK_OEM_2 = 191, VK_OEM_3 = 192;
inline constexpr std::uint16_t VK_OEM_4 = 219, VK_OEM_5 = 220, VK_OEM_6 = 221, VK_OEM_7 = 222;
// Keypad Enter has no virtual key of its own: it is VK_RETURN sent as an extended key. This
// code, outside the range of virtual keys, names it until it is sent.
inline constexpr std::uint16_t VK_KP_ENTER = 0x10D;

// Whether Windows sends a virtual key as an extended key (the E0-prefixed keys of the
// keyboard): right Ctrl and Alt, the navigation block, the arrows, NumLock, keypad / and
// Enter, the Windows and Menu keys, Print Screen.
bool is_extended_vk(std::uint16_t vk);

// SendInput flags (the KEYEVENTF_ and MOUSEEVENTF_ values) and one wheel notch.
inline constexpr std::uint32_t SI_EXTENDEDKEY = 1;
inline constexpr std::uint32_t SI_KEYUP = 2;
inline constexpr std::uint32_t SI_UNICODE = 4;
inline constexpr std::uint32_t SI_SCANCODE = 8;
inline constexpr std::uint32_t SI_MOUSE_MOVE = 1;
inline constexpr std::uint32_t SI_LEFTDOWN = 2, SI_LEFTUP = 4;
inline constexpr std::uint32_t SI_RIGHTDOWN = 8, SI_RIGHTUP = 16;
inline constexpr std::uint32_t SI_MIDDLEDOWN = 32, SI_MIDDLEUP = 64;
inline constexpr std::uint32_t SI_WHEEL = 2048;
inline constexpr std::uint32_t SI_HWHEEL = 4096;
inline constexpr std::uint32_t SI_ABSOLUTE = 32768;
inline constexpr std::uint32_t SI_VIRTUALDESK = 16384;
inline constexpr int SI_WHEEL_DELTA = 120;

// GetSystemMetrics indices of the virtual desktop.
inline constexpr int METRIC_XVIRTUALSCREEN = 76;
inline constexpr int METRIC_YVIRTUALSCREEN = 77;
inline constexpr int METRIC_CXVIRTUALSCREEN = 78;
inline constexpr int METRIC_CYVIRTUALSCREEN = 79;

// The translation of one keysym: a virtual key, a Unicode character, a key of the host's
// layout typed with exactly the shift state it needs, or a key by its scan code.
struct Action {
  enum class Kind { vk, unicode, layout, scan };
  Kind kind;
  std::uint32_t code;  // the virtual key, the code point, or the scan code (E0 keys as 0x80 | code)
  std::uint8_t shift_state = 0;  // layout: SHIFT_STATE_ bits
  friend bool operator==(const Action&, const Action&) = default;
};

// Pure translation through the tables. `shortcut` tells whether Ctrl, Alt or the Windows
// key is held. Nothing for keysyms that cannot be typed.
std::optional<Action> translate_key(std::uint32_t keysym, bool shortcut, bool swap_ctrl_cmd = false);

// Absolute SendInput coordinates (0..65535 over the virtual desktop) of a point; `origin`
// is the desktop's (left, top), `size` its (width, height) in pixels. 0 is the first pixel
// and 65535 the last; in between, each value is the smallest that Windows maps back onto the
// pixel under the point (it maps v to floor(v * size / 65536)).
std::pair<std::int32_t, std::int32_t> to_absolute(double x, double y, std::pair<int, int> origin,
                                                  std::pair<int, int> size);

class InputInjector final : public veralume::InputInjector {
 public:
  explicit InputInjector(std::shared_ptr<Win32InputShim> shim, bool swap_ctrl_cmd = false,
                         int scroll_lines = 3);

  // Printable characters go as the host layout's key with exactly the Shift or AltGr state
  // it needs (the viewer's Shift is lifted for it and put back after it), and as Unicode
  // input where the layout has no key for them or only a dead key.
  void key(std::uint32_t keysym, bool down) override;
  // By scan code (KEYEVENTF_SCANCODE, KEYEVENTF_EXTENDEDKEY for the E0 keys).
  void key_code(std::uint32_t qnum, std::uint32_t keysym, bool down) override;
  void pointer(std::uint8_t mask, double x, double y) override;
  void release_all() override;

  bool swap_ctrl_cmd() const { return _swap_ctrl_cmd; }
  int scroll_lines() const { return _scroll_lines; }

 private:
  struct Held {
    std::uint32_t keysym;  // as the viewer sent it (0 for a key by scan code)
    Action action;
    std::uint32_t qnum = 0;  // a key by scan code
  };
  // The layout's key for a character typed as text, or nothing.
  std::optional<Action> _layout_action(char32_t ch);
  void _press_held(const Held& held);
  void _release_held(std::size_t index);

  bool _shortcut_down() const;
  void _emit(const Action& action, bool down);
  std::pair<std::int32_t, std::int32_t> _screen_point(double x, double y);
  void _send(const std::vector<InputRecord>& items);
  static InputRecord _key_input(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags);
  // A key by virtual key, with its scan code on the host's layout and the extended-key flag.
  InputRecord _vk_input(std::uint16_t vk, std::uint32_t flags);
  static InputRecord _mouse_input(std::int32_t x, std::int32_t y, std::uint32_t data, std::uint32_t flags);

  std::shared_ptr<Win32InputShim> _shim;
  bool _swap_ctrl_cmd;
  int _scroll_lines;
  std::vector<Held> _pressed;                 // insertion order
  std::map<std::uint16_t, int> _modifiers;  // modifier virtual key -> held count
  std::uint8_t _mask = 0;
  std::optional<std::pair<double, double>> _pos;
  std::set<std::uintptr_t> _blocked_windows;  // foreground windows already warned about
};

}  // namespace veralume::win
