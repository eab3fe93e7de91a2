#include "server/input/input_mac.h"

#include <chrono>
#include <cmath>
#include <string>

#include "common/rfb.h"
#include "server/input/us_keys.h"

namespace veralume::mac {

using namespace veralume::rfb;

namespace {

struct CharCode {
  char32_t ch;
  std::uint16_t code;
};

// Base character -> virtual key code (a key position on an ANSI keyboard).
constexpr CharCode _CHAR_KEYCODES[] = {
    {U'a', 0},  {U's', 1},  {U'd', 2},  {U'f', 3},  {U'h', 4},  {U'g', 5},  {U'z', 6},
    {U'x', 7},  {U'c', 8},  {U'v', 9},  {U'b', 11}, {U'q', 12}, {U'w', 13}, {U'e', 14},
    {U'r', 15}, {U'y', 16}, {U't', 17}, {U'1', 18}, {U'2', 19}, {U'3', 20}, {U'4', 21},
    {U'6', 22}, {U'5', 23}, {U'=', 24}, {U'9', 25}, {U'7', 26}, {U'-', 27}, {U'8', 28},
    {U'0', 29}, {U']', 30}, {U'o', 31}, {U'u', 32}, {U'[', 33}, {U'i', 34}, {U'p', 35},
    {U'l', 37}, {U'j', 38}, {U'\'', 39}, {U'k', 40}, {U';', 41}, {U'\\', 42}, {U',', 43},
    {U'/', 44}, {U'n', 45}, {U'm', 46}, {U'.', 47}, {U' ', 49}, {U'`', 50},
};
static_assert(std::size(_CHAR_KEYCODES) == 48);

struct KeysymCode {
  std::uint32_t keysym;
  std::uint16_t code;
};

// Keys that are never typed as characters.
constexpr KeysymCode _SPECIAL_KEYCODES[] = {
    {XK_Return, 36},    {XK_Tab, 48},         {XK_BackSpace, 51},      {XK_Escape, 53},
    {XK_Delete, 117},   {XK_Home, 115},       {XK_End, 119},           {XK_Page_Up, 116},
    {XK_Page_Down, 121}, {XK_Left, 123},      {XK_Right, 124},         {XK_Down, 125},
    {XK_Up, 126},       {XK_Insert, 114},     {XK_Help, 114},          {XK_Caps_Lock, 57},
    {XK_KP_Enter, 76},  {XK_KP_Multiply, 67}, {XK_KP_Add, 69},         {XK_KP_Subtract, 78},
    {XK_KP_Decimal, 65}, {XK_KP_Divide, 75},  {XK_KP_Equal, 81},       {XK_Num_Lock, 71},
};

// Keypad digits 0..9 (there is no 90 in this run) and F1..F20.
constexpr std::uint16_t _KEYPAD_CODES[10] = {82, 83, 84, 85, 86, 87, 88, 89, 91, 92};
constexpr std::uint16_t _FUNCTION_CODES[20] = {122, 120, 99,  118, 96,  97,  98,  100, 101, 109,
                                               103, 111, 105, 107, 113, 106, 64,  79,  80,  90};

struct ModifierEntry {
  std::uint32_t keysym;
  Modifier modifier;
  std::uint16_t code;
};

constexpr ModifierEntry _MODIFIER_KEYS[] = {
    {XK_Shift_L, Modifier::SHIFT, 56},           {XK_Shift_R, Modifier::SHIFT, 60},
    {XK_Control_L, Modifier::CONTROL, 59},       {XK_Control_R, Modifier::CONTROL, 62},
    {XK_Alt_L, Modifier::OPTION, 58},            {XK_Alt_R, Modifier::OPTION, 61},
    {XK_ISO_Level3_Shift, Modifier::OPTION, 61}, {XK_Super_L, Modifier::COMMAND, 55},
    {XK_Super_R, Modifier::COMMAND, 54},         {XK_Meta_L, Modifier::COMMAND, 55},
    {XK_Meta_R, Modifier::COMMAND, 54},
};

struct ButtonRow {
  std::uint8_t bit;
  MouseButton button;
  EventType down;
  EventType up;
  EventType dragged;
};

// Order matters: it names the button of a drag and orders the button events.
constexpr ButtonRow _BUTTONS[] = {
    {BTN_LEFT, MouseButton::Left, EventType::LeftMouseDown, EventType::LeftMouseUp,
     EventType::LeftMouseDragged},
    {BTN_RIGHT, MouseButton::Right, EventType::RightMouseDown, EventType::RightMouseUp,
     EventType::RightMouseDragged},
    {BTN_MIDDLE, MouseButton::Center, EventType::OtherMouseDown, EventType::OtherMouseUp,
     EventType::OtherMouseDragged},
};

constexpr std::uint8_t BUTTON_BITS = BTN_LEFT | BTN_MIDDLE | BTN_RIGHT;

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

std::optional<std::uint16_t> char_keycode(char32_t base) {
  for (const auto& entry : _CHAR_KEYCODES)
    if (entry.ch == base) return entry.code;
  return std::nullopt;
}

std::optional<std::uint16_t> special_keycode(std::uint32_t keysym) {
  for (const auto& entry : _SPECIAL_KEYCODES)
    if (entry.keysym == keysym) return entry.code;
  if (keysym >= XK_KP_0 && keysym < XK_KP_0 + 10) return _KEYPAD_CODES[keysym - XK_KP_0];
  if (keysym >= XK_F1 && keysym < XK_F1 + 20) return _FUNCTION_CODES[keysym - XK_F1];
  return std::nullopt;
}

std::optional<ModifierKey> modifier_key(std::uint32_t keysym) {
  for (const auto& entry : _MODIFIER_KEYS)
    if (entry.keysym == keysym) return ModifierKey{entry.modifier, entry.code};
  return std::nullopt;
}

std::optional<std::uint16_t> layout_keycode(char32_t ch, const std::vector<LayoutKey>& layout) {
  if (!layout.empty()) {
    const char32_t lower = ch >= U'A' && ch <= U'Z' ? ch - U'A' + U'a' : ch;
    for (const auto& key : layout)
      if (key.plain == lower) return key.key_code;
    for (const auto& key : layout)
      if (key.shifted == ch) return key.key_code;
  }
  return char_keycode(us_keys::base_character(ch));
}

InputInjector::InputInjector(std::shared_ptr<QuartzShim> shim, bool swap_ctrl_cmd, int scroll_lines,
                             Clock clock)
    : _shim(std::move(shim)),
      _swap_ctrl_cmd(swap_ctrl_cmd),
      _scroll_lines(scroll_lines),
      _clock(clock ? std::move(clock) : Clock(steady_seconds)) {}

std::uint64_t InputInjector::_flags() const {
  std::uint64_t flags = 0;
  for (std::size_t i = 0; i < _modifiers.size(); ++i)
    if (_modifiers[i] > 0) flags |= FLAG_MASKS[i];
  return flags;
}

void InputInjector::_post(EventRef event) {
  if (!event) return;  // creation failed: nothing to post
  _shim->post(event);
  _shim->release(event);
}

std::vector<InputInjector::Held>::iterator InputInjector::_find(std::uint32_t keysym) {
  for (auto it = _pressed.begin(); it != _pressed.end(); ++it)
    if (it->keysym == keysym) return it;
  return _pressed.end();
}

void InputInjector::key(std::uint32_t keysym, bool down) {
  _key(_swap_ctrl_cmd ? ctrl_cmd_swapped(keysym) : keysym, down);
}

void InputInjector::_key(std::uint32_t keysym, bool down) {
  if (auto mod = modifier_key(keysym)) {
    auto& count = _modifiers[static_cast<int>(mod->modifier)];
    auto held = _find(keysym);
    if (down) {
      if (held != _pressed.end()) return;  // auto-repeat of a held modifier
      _pressed.push_back({keysym, mod->key_code});
      ++count;
    } else {
      if (held == _pressed.end()) return;
      _pressed.erase(held);
      if (count > 0) --count;
    }
    EventRef event = _shim->create_keyboard_event(mod->key_code, down);
    if (!event) return;
    _shim->set_type(event, EventType::FlagsChanged);
    _shim->set_flags(event, _flags());
    _post(event);
    return;
  }

  auto held = _find(keysym);
  if (!down && held == _pressed.end()) return;  // a release without a press

  std::optional<std::uint16_t> key_code;
  std::optional<char32_t> ch;
  if (auto special = special_keycode(keysym)) {
    key_code = special;
  } else {
    ch = keysym_to_char(keysym);
    // A code point without a UTF-16 form (a surrogate) types nothing and is not recorded.
    if (!ch || !us_keys::is_scalar_value(*ch)) return;
    // A release lifts the key its press went down on, even if the layout changed between.
    key_code = down ? layout_keycode(*ch, _shim->layout_keys()) : held->key_code;
  }

  if (down) {
    if (held != _pressed.end())
      held->key_code = key_code;  // auto-repeat: each press is posted
    else
      _pressed.push_back({keysym, key_code});
  } else {
    _pressed.erase(held);
  }

  EventRef event = _shim->create_keyboard_event(key_code.value_or(0), down);
  if (!event) return;
  const std::uint64_t flags = _flags();
  _shim->set_flags(event, flags);
  const bool shortcut = _modifiers[static_cast<int>(Modifier::COMMAND)] > 0 ||
                        _modifiers[static_cast<int>(Modifier::CONTROL)] > 0 ||
                        _modifiers[static_cast<int>(Modifier::OPTION)] > 0;
  if (ch && (!key_code || !shortcut)) {
    const std::u16string units = us_keys::utf16_units(*ch);
    _shim->set_unicode_string(event, units.data(), units.size());
  }
  _post(event);
}

std::int64_t InputInjector::_click_count(MouseButton button, Point pos) {
  const double now = _clock();
  const auto& slot = _click_state[static_cast<int>(button)];
  const Click last = slot ? *slot : Click{0.0, pos, 0};
  const bool near = std::fabs(pos.x - last.pos.x) <= DOUBLE_CLICK_DISTANCE &&
                    std::fabs(pos.y - last.pos.y) <= DOUBLE_CLICK_DISTANCE;
  const std::int64_t count = near && now - last.time <= DOUBLE_CLICK_SECONDS ? last.count + 1 : 1;
  _click_state[static_cast<int>(button)] = Click{now, pos, count};
  return count;
}

void InputInjector::pointer(std::uint8_t mask, double x, double y) {
  const Point pos{x, y};
  const bool moved = !_pos || _pos->x != x || _pos->y != y;
  _pos = pos;
  const std::uint8_t changed = mask ^ _mask;
  const std::uint64_t flags = _flags();

  if (moved && !(changed & BUTTON_BITS)) {
    EventType type = EventType::MouseMoved;
    MouseButton button = MouseButton::Left;
    for (const auto& row : _BUTTONS) {
      if (mask & row.bit) {
        type = row.dragged;
        button = row.button;
        break;
      }
    }
    if (EventRef event = _shim->create_mouse_event(type, x, y, button)) {
      _shim->set_flags(event, flags);
      _post(event);
    }
  }

  for (const auto& row : _BUTTONS) {
    if (!(changed & row.bit)) continue;
    const bool press = mask & row.bit;
    std::int64_t count = 1;
    if (press) {
      count = _click_count(row.button, pos);
    } else if (const auto& last = _click_state[static_cast<int>(row.button)]) {
      count = last->count;
    }
    if (EventRef event = _shim->create_mouse_event(press ? row.down : row.up, x, y, row.button)) {
      _shim->set_click_state(event, count);
      _shim->set_flags(event, flags);
      _post(event);
    }
  }

  const std::uint8_t newly = mask & ~_mask;
  const int vertical = ((newly & BTN_WHEEL_UP) ? 1 : 0) - ((newly & BTN_WHEEL_DOWN) ? 1 : 0);
  const int horizontal = ((newly & BTN_WHEEL_LEFT) ? 1 : 0) - ((newly & BTN_WHEEL_RIGHT) ? 1 : 0);
  if (vertical != 0 || horizontal != 0) {
    if (EventRef event = _shim->create_scroll_wheel_event(ScrollUnit::Line, vertical * _scroll_lines,
                                                          horizontal * _scroll_lines)) {
      _shim->set_flags(event, flags);
      _post(event);
    }
  }

  _mask = mask;
}

void InputInjector::release_all() {
  // Modifiers get their flags-changed release, other keys their key-up; the record holds
  // keysyms already swapped, so the swap is not applied again.
  const std::vector<Held> held = _pressed;
  for (const auto& entry : held) _key(entry.keysym, false);
  if (_pos && _mask != 0) pointer(0, _pos->x, _pos->y);
}

}  // namespace veralume::mac
