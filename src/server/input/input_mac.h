// macOS input injection: RFB key and pointer events become Quartz events posted at the
// HID event tap. The logic is portable; the OS is reached only through QuartzShim.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <utility>
#include <vector>

#include "server/input/input.h"
#include "server/input/quartz_shim.h"

namespace veralume::mac {

enum class Modifier : int { SHIFT = 0, CONTROL = 1, OPTION = 2, COMMAND = 3 };

// Quartz flag of each modifier, indexed by Modifier.
inline constexpr std::array<std::uint64_t, 4> FLAG_MASKS = {FLAG_MASK_SHIFT, FLAG_MASK_CONTROL,
                                                             FLAG_MASK_ALTERNATE, FLAG_MASK_COMMAND};

inline constexpr double DOUBLE_CLICK_SECONDS = 0.5;
inline constexpr double DOUBLE_CLICK_DISTANCE = 4.0;  // points, per axis

// Table lookups (exposed for tests and for the settings window's help text).
std::optional<std::uint16_t> char_keycode(char32_t base);          // _CHAR_KEYCODES
std::optional<std::uint16_t> special_keycode(std::uint32_t keysym);  // _SPECIAL_KEYCODES
struct ModifierKey {
  Modifier modifier;
  std::uint16_t key_code;
};
std::optional<ModifierKey> modifier_key(std::uint32_t keysym);  // _MODIFIER_KEYS

// The key that types `ch` on `layout`: the key typing it alone (a letter in its lower-case
// form), else the key typing it with Shift, else its key on a US keyboard. With an empty
// layout (unknown), always the US key. A shortcut such as Command+A must press the key that
// says A on the user's keyboard, or on an AZERTY Mac it becomes Command+Q.
std::optional<std::uint16_t> layout_keycode(char32_t ch, const std::vector<LayoutKey>& layout);
// Whether `ch` on its layout_keycode key needs Shift (on a US keyboard when the layout is
// unknown or lacks it).
bool layout_needs_shift(char32_t ch, const std::vector<LayoutKey>& layout);
// The virtual key code at a scan code's position on a Mac keyboard; nothing for modifiers and
// keys a Mac keyboard lacks.
std::optional<std::uint16_t> position_keycode(std::uint32_t qnum);

class InputInjector final : public veralume::InputInjector {
 public:
  // Seconds on a monotonic clock; the default reads std::chrono::steady_clock.
  using Clock = std::function<double()>;

  explicit InputInjector(std::shared_ptr<QuartzShim> shim, bool swap_ctrl_cmd = false,
                         int scroll_lines = 3, Clock clock = {});

  // Characters go by value (a Unicode string on the event) with exactly the Shift their key
  // needs: a Shift or Option the viewer holds does not reach the event's flags.
  void key(std::uint32_t keysym, bool down) override;
  // By position: the virtual key code at the scan code, with the held modifiers' flags.
  void key_code(std::uint32_t qnum, std::uint32_t keysym, bool down) override;
  void pointer(std::uint8_t mask, double x, double y) override;
  void release_all() override;

  bool swap_ctrl_cmd() const { return _swap_ctrl_cmd; }
  int scroll_lines() const { return _scroll_lines; }

 private:
  struct Point {
    double x = 0;
    double y = 0;
  };
  struct Click {
    double time = 0;
    Point pos;
    std::int64_t count = 0;
  };
  struct Held {
    std::uint32_t keysym;                  // after the swap
    std::optional<std::uint16_t> key_code;  // absent for a character typed by value alone
  };

  std::uint64_t _flags() const;
  void _post(EventRef event);
  std::int64_t _click_count(MouseButton button, Point pos);
  // key() after the swap.
  void _key(std::uint32_t keysym, bool down);
  std::vector<Held>::iterator _find(std::uint32_t keysym);

  std::shared_ptr<QuartzShim> _shim;
  bool _swap_ctrl_cmd;
  int _scroll_lines;
  Clock _clock;
  std::array<int, 4> _modifiers{};  // held keys per Modifier
  std::vector<Held> _pressed;       // insertion order
  std::uint8_t _mask = 0;
  std::optional<Point> _pos;
  std::array<std::optional<Click>, 3> _click_state;  // by MouseButton
};

}  // namespace veralume::mac
