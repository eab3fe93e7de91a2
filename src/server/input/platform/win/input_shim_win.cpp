// The Win32 side of input injection: SendInput with INPUT records built from ours, and
// GetSystemMetrics for the virtual desktop.
#include <windows.h>

#include <memory>
#include <vector>

#include "server/input/win32_input_shim.h"

namespace veralume::win {
namespace {

class Win32InputShimReal final : public Win32InputShim {
 public:
  unsigned send_input(const std::vector<InputRecord>& records) override {
    if (records.empty()) return 0;
    std::vector<INPUT> inputs(records.size());
    for (std::size_t i = 0; i < records.size(); ++i) {
      const InputRecord& record = records[i];
      INPUT& input = inputs[i];
      ZeroMemory(&input, sizeof input);
      if (record.type == InputRecord::KEYBOARD) {
        input.type = INPUT_KEYBOARD;
        input.ki.wVk = record.keyboard.vk;
        // Windows takes the key from wScan when KEYEVENTF_SCANCODE is set and ignores wVk;
        // the matching virtual key is filled in for input layers that read wVk anyway.
        if ((record.keyboard.flags & KEYEVENTF_SCANCODE) && record.keyboard.vk == 0) {
          const UINT scan = record.keyboard.scan | ((record.keyboard.flags & KEYEVENTF_EXTENDEDKEY) ? 0xE000 : 0);
          input.ki.wVk = static_cast<WORD>(MapVirtualKeyW(scan, MAPVK_VSC_TO_VK_EX));
        }
        input.ki.wScan = record.keyboard.scan;
        input.ki.dwFlags = record.keyboard.flags;
        input.ki.time = 0;
        input.ki.dwExtraInfo = 0;
      } else {
        input.type = INPUT_MOUSE;
        input.mi.dx = record.mouse.dx;
        input.mi.dy = record.mouse.dy;
        input.mi.mouseData = record.mouse.data;
        input.mi.dwFlags = record.mouse.flags;
        input.mi.time = 0;
        input.mi.dwExtraInfo = 0;
      }
    }
    SetLastError(0);
    const UINT taken = SendInput(static_cast<UINT>(inputs.size()), inputs.data(), static_cast<int>(sizeof(INPUT)));
    _last_error = taken < inputs.size() ? GetLastError() : 0;
    return taken;
  }

  std::uint32_t last_error() override { return _last_error; }

  std::uintptr_t foreground_window() override {
    return reinterpret_cast<std::uintptr_t>(GetForegroundWindow());
  }

  std::uint16_t scan_code(std::uint16_t vk) override {
    HWND foreground = GetForegroundWindow();
    HKL layout = GetKeyboardLayout(foreground ? GetWindowThreadProcessId(foreground, nullptr) : 0);
    return static_cast<std::uint16_t>(MapVirtualKeyExW(vk, MAPVK_VK_TO_VSC, layout) & 0xFF);
  }

  int get_system_metrics(int index) override { return GetSystemMetrics(index); }

 private:
  DWORD _last_error = 0;

 public:

  std::optional<LayoutKey> layout_key(char16_t ch) override {
    HWND foreground = GetForegroundWindow();
    HKL layout = GetKeyboardLayout(foreground ? GetWindowThreadProcessId(foreground, nullptr) : 0);
    const SHORT found = VkKeyScanExW(static_cast<WCHAR>(ch), layout);
    if (found == -1) return std::nullopt;
    const BYTE vk = LOBYTE(found);
    BYTE state = HIBYTE(found);
    if (state & ~(SHIFT_STATE_SHIFT | SHIFT_STATE_CTRL | SHIFT_STATE_ALT)) return std::nullopt;  // Hankaku etc.
    // What the key types in that state, Caps Lock as it is now (it turns Shift around on the
    // keys the layout marks so, digits on a French keyboard included); flag 4 leaves the
    // keyboard's dead-key state alone.
    BYTE keys[256] = {};
    if (GetKeyState(VK_CAPITAL) & 1) keys[VK_CAPITAL] = 1;
    const UINT scan = MapVirtualKeyExW(vk, MAPVK_VK_TO_VSC, layout);
    for (int attempt = 0; attempt < 2; ++attempt) {
      keys[VK_SHIFT] = (state & SHIFT_STATE_SHIFT) ? 0x80 : 0;
      keys[VK_CONTROL] = (state & SHIFT_STATE_CTRL) ? 0x80 : 0;
      keys[VK_MENU] = (state & SHIFT_STATE_ALT) ? 0x80 : 0;
      WCHAR out[4] = {};
      const int n = ToUnicodeEx(vk, scan, keys, out, 4, 4, layout);
      if (n < 0) return LayoutKey{vk, state, true};
      if (n == 1 && out[0] == static_cast<WCHAR>(ch)) return LayoutKey{vk, state, false};
      state ^= SHIFT_STATE_SHIFT;  // Caps Lock turned it around: the other Shift state
    }
    return std::nullopt;
  }
};

// Our flag and index values are the Win32 ones.
static_assert(INPUT_MOUSE == InputRecord::MOUSE && INPUT_KEYBOARD == InputRecord::KEYBOARD);
static_assert(KEYEVENTF_KEYUP == 2 && KEYEVENTF_UNICODE == 4);
static_assert(KEYEVENTF_EXTENDEDKEY == 1 && KEYEVENTF_SCANCODE == 8);
static_assert(MOUSEEVENTF_MOVE == 1 && MOUSEEVENTF_LEFTDOWN == 2 && MOUSEEVENTF_LEFTUP == 4);
static_assert(MOUSEEVENTF_RIGHTDOWN == 8 && MOUSEEVENTF_RIGHTUP == 16);
static_assert(MOUSEEVENTF_MIDDLEDOWN == 32 && MOUSEEVENTF_MIDDLEUP == 64);
static_assert(MOUSEEVENTF_WHEEL == 2048 && MOUSEEVENTF_HWHEEL == 4096);
static_assert(MOUSEEVENTF_ABSOLUTE == 32768 && MOUSEEVENTF_VIRTUALDESK == 16384 && WHEEL_DELTA == 120);
static_assert(SM_XVIRTUALSCREEN == 76 && SM_YVIRTUALSCREEN == 77);
static_assert(SM_CXVIRTUALSCREEN == 78 && SM_CYVIRTUALSCREEN == 79);

}  // namespace

std::shared_ptr<Win32InputShim> make_win32_input_shim() { return std::make_shared<Win32InputShimReal>(); }

}  // namespace veralume::win
