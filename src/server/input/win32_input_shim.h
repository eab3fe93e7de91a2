// The two Win32 calls the Windows injector uses (SendInput and GetSystemMetrics), behind an
// interface of our own so that the injector's logic is built and tested on every platform.
// The real shim lives in platform/win; tests use a recording fake.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <vector>

namespace veralume::win {

// One KEYBDINPUT body (time and dwExtraInfo are always 0).
struct KeyboardInput {
  std::uint16_t vk = 0;    // wVk
  std::uint16_t scan = 0;  // wScan
  std::uint32_t flags = 0;  // dwFlags
  friend bool operator==(const KeyboardInput&, const KeyboardInput&) = default;
};

// One MOUSEINPUT body (time and dwExtraInfo are always 0). A negative wheel amount is
// carried in `data` as its 32-bit two's complement.
struct MouseInput {
  std::int32_t dx = 0;
  std::int32_t dy = 0;
  std::uint32_t data = 0;  // mouseData
  std::uint32_t flags = 0;  // dwFlags
  friend bool operator==(const MouseInput&, const MouseInput&) = default;
};

// One INPUT record: type 0 is a mouse input, 1 a keyboard input.
struct InputRecord {
  static constexpr std::uint32_t MOUSE = 0;
  static constexpr std::uint32_t KEYBOARD = 1;
  std::uint32_t type = MOUSE;
  MouseInput mouse;        // when type is MOUSE
  KeyboardInput keyboard;  // when type is KEYBOARD
  friend bool operator==(const InputRecord&, const InputRecord&) = default;
};

// The key of the host's current keyboard layout that types a character, as VkKeyScanEx gives
// it: the virtual key and the shift state it needs (SHIFT_STATE_ bits), and whether the key is
// a dead key there (it then only prepares the next character).
inline constexpr std::uint8_t SHIFT_STATE_SHIFT = 1, SHIFT_STATE_CTRL = 2, SHIFT_STATE_ALT = 4;
struct LayoutKey {
  std::uint8_t vk = 0;
  std::uint8_t shift_state = 0;
  bool dead = false;
  friend bool operator==(const LayoutKey&, const LayoutKey&) = default;
};

class Win32InputShim {
 public:
  virtual ~Win32InputShim() = default;
  // The key typing `ch` (one UTF-16 code unit) on the layout of the foreground window's thread,
  // with Caps Lock taken into account; nothing when the layout has none. The default knows no
  // layout: characters then go as Unicode input.
  virtual std::optional<LayoutKey> layout_key(char16_t ch) {
    (void)ch;
    return std::nullopt;
  }
  // The scan code of a virtual key on the layout of the foreground window's thread
  // (MapVirtualKeyEx with MAPVK_VK_TO_VSC), without the E0 prefix; 0 when it has none.
  virtual std::uint16_t scan_code(std::uint16_t vk) {
    (void)vk;
    return 0;
  }
  // GetForegroundWindow, as a number (0: none).
  virtual std::uintptr_t foreground_window() { return 0; }
  // GetLastError, read right after send_input.
  virtual std::uint32_t last_error() { return 0; }
  // SendInput(records.size(), records, sizeof(INPUT)); returns the number of records the
  // system took. Never called with an empty list.
  virtual unsigned send_input(const std::vector<InputRecord>& records) = 0;
  // GetSystemMetrics(index).
  virtual int get_system_metrics(int index) = 0;
};

// The host's Win32 calls (defined only in the Windows layer).
std::shared_ptr<Win32InputShim> make_win32_input_shim();

}  // namespace veralume::win
