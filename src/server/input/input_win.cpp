#include "server/input/input_win.h"

#include <algorithm>
#include <string>

#include "common/physical_keys.h"
#include "common/rfb.h"
#include "server/input/us_keys.h"
#include "server/log.h"

namespace veralume::win {

using namespace veralume::rfb;

namespace {

struct KeyVk {
  std::uint32_t keysym;
  std::uint16_t vk;
};

constexpr KeyVk _MODIFIER_KEYS[] = {
    {XK_Shift_L, VK_LSHIFT},  {XK_Shift_R, VK_RSHIFT},        {XK_Control_L, VK_LCONTROL},
    {XK_Control_R, VK_RCONTROL}, {XK_Alt_L, VK_LMENU},        {XK_Alt_R, VK_RMENU},
    {XK_ISO_Level3_Shift, VK_RMENU}, {XK_Super_L, VK_LWIN},   {XK_Super_R, VK_RWIN},
    {XK_Meta_L, VK_LWIN},     {XK_Meta_R, VK_RWIN},
};

constexpr std::uint16_t _SHORTCUT_MODIFIERS[] = {VK_LCONTROL, VK_RCONTROL, VK_LMENU,
                                                 VK_RMENU,    VK_LWIN,     VK_RWIN};

constexpr KeyVk _SPECIAL_KEYS[] = {
    {XK_Return, VK_RETURN},        {XK_Tab, VK_TAB},           {XK_BackSpace, VK_BACK},
    {XK_Escape, VK_ESCAPE},        {XK_Delete, VK_DELETE},     {XK_Home, VK_HOME},
    {XK_End, VK_END},              {XK_Page_Up, VK_PRIOR},     {XK_Page_Down, VK_NEXT},
    {XK_Left, VK_LEFT},            {XK_Right, VK_RIGHT},       {XK_Down, VK_DOWN},
    {XK_Up, VK_UP},                {XK_Insert, VK_INSERT},     {XK_Help, VK_INSERT},
    {XK_Caps_Lock, VK_CAPITAL},    {XK_KP_Enter, VK_KP_ENTER},   {XK_KP_Multiply, VK_MULTIPLY},
    {XK_KP_Add, VK_ADD},           {XK_KP_Subtract, VK_SUBTRACT}, {XK_KP_Decimal, VK_DECIMAL},
    {XK_KP_Divide, VK_DIVIDE},     {XK_Num_Lock, VK_NUMLOCK},  {XK_Print, VK_SNAPSHOT},
    {XK_Pause, VK_PAUSE},          {XK_Scroll_Lock, VK_SCROLL}, {XK_Menu, VK_APPS},
};

struct CharVk {
  char32_t ch;
  std::uint16_t vk;
};

// Symbol keys, used only for shortcuts.
constexpr CharVk _SYMBOL_VK[] = {
    {U' ', VK_SPACE},     {U'-', VK_OEM_MINUS}, {U'=', VK_OEM_PLUS},  {U'[', VK_OEM_4},
    {U']', VK_OEM_6},     {U'\\', VK_OEM_5},    {U';', VK_OEM_1},     {U'\'', VK_OEM_7},
    {U',', VK_OEM_COMMA}, {U'.', VK_OEM_PERIOD}, {U'/', VK_OEM_2},    {U'`', VK_OEM_3},
};

struct ButtonRow {
  std::uint8_t bit;
  std::uint32_t down;
  std::uint32_t up;
};

constexpr ButtonRow _BUTTONS[] = {
    {BTN_LEFT, SI_LEFTDOWN, SI_LEFTUP},
    {BTN_RIGHT, SI_RIGHTDOWN, SI_RIGHTUP},
    {BTN_MIDDLE, SI_MIDDLEDOWN, SI_MIDDLEUP},
};

constexpr std::uint32_t MOVE_FLAGS = SI_MOUSE_MOVE | SI_ABSOLUTE | SI_VIRTUALDESK;

std::optional<std::uint16_t> modifier_vk(std::uint32_t keysym) {
  for (const auto& entry : _MODIFIER_KEYS)
    if (entry.keysym == keysym) return entry.vk;
  return std::nullopt;
}

std::optional<std::uint16_t> special_vk(std::uint32_t keysym) {
  for (const auto& entry : _SPECIAL_KEYS)
    if (entry.keysym == keysym) return entry.vk;
  if (keysym >= XK_KP_0 && keysym < XK_KP_0 + 10) return static_cast<std::uint16_t>(VK_NUMPAD0 + (keysym - XK_KP_0));
  if (keysym >= XK_F1 && keysym < XK_F1 + 24) return static_cast<std::uint16_t>(VK_F1 + (keysym - XK_F1));
  return std::nullopt;
}

// Modifier keys by scan code, for the shortcut test of keys typed by keysym meanwhile.
struct QnumVk {
  std::uint32_t qnum;
  std::uint16_t vk;
};
constexpr QnumVk _MODIFIER_SCANS[] = {
    {QNUM_LEFT_SHIFT, VK_LSHIFT}, {QNUM_RIGHT_SHIFT, VK_RSHIFT}, {QNUM_LEFT_CTRL, VK_LCONTROL},
    {QNUM_RIGHT_CTRL, VK_RCONTROL}, {QNUM_LEFT_ALT, VK_LMENU},  {QNUM_RIGHT_ALT, VK_RMENU},
    {QNUM_LEFT_SUPER, VK_LWIN},     {QNUM_RIGHT_SUPER, VK_RWIN},
};

// The modifier virtual key an action holds down, or 0.
std::uint16_t held_modifier(const Action& action) {
  if (action.kind == Action::Kind::scan) {
    for (const auto& entry : _MODIFIER_SCANS)
      if (entry.qnum == action.code) return entry.vk;
    return 0;
  }
  if (action.kind != Action::Kind::vk) return 0;
  for (const auto& entry : _MODIFIER_KEYS)
    if (entry.vk == action.code) return entry.vk;
  return 0;
}

// One axis: the pixel under `offset` (pixels from the desktop's edge, clamped to the desktop;
// NaN reads as 0) as the smallest absolute value that Windows maps back onto that pixel.
// Windows takes an absolute value v to the pixel floor(v * extent / 65536), so v = p * 65535 /
// (extent - 1), rounded, lands one pixel short near the edge at 0 (v = 85 for pixel 1 of 768
// gives 0.996, pixel 0); the smallest v at or above p * 65536 / extent lands on p exactly. The
// last pixel is given as 65535.
std::int32_t absolute_axis(double offset, int extent) {
  if (!(offset >= 1.0)) return 0;
  if (offset >= extent - 1) return 65535;
  const auto pixel = static_cast<std::int64_t>(offset);  // floor: offset is positive
  return static_cast<std::int32_t>((pixel * 65536 + extent - 1) / extent);
}

// The character a keysym types. The legacy currency keysyms (EcuSign 0x20A0 to EuroSign
// 0x20AC) are their own code points: viewers send the euro as EuroSign as often as as a
// Unicode keysym.
std::optional<char32_t> typed_char(std::uint32_t keysym) {
  if (keysym >= 0x20A0 && keysym <= 0x20AC) return static_cast<char32_t>(keysym);
  return keysym_to_char(keysym);
}

}  // namespace

bool is_extended_vk(std::uint16_t vk) {
  switch (vk) {
    case VK_RCONTROL: case VK_RMENU: case VK_INSERT: case VK_DELETE: case VK_HOME: case VK_END:
    case VK_PRIOR: case VK_NEXT: case VK_LEFT: case VK_RIGHT: case VK_UP: case VK_DOWN:
    case VK_NUMLOCK: case VK_DIVIDE: case VK_KP_ENTER: case VK_LWIN: case VK_RWIN: case VK_APPS:
    case VK_SNAPSHOT:
      return true;
    default:
      return false;
  }
}

std::optional<Action> translate_key(std::uint32_t keysym, bool shortcut, bool swap_ctrl_cmd) {
  if (swap_ctrl_cmd) keysym = ctrl_cmd_swapped(keysym);
  if (auto vk = modifier_vk(keysym)) return Action{Action::Kind::vk, *vk};
  if (auto vk = special_vk(keysym)) return Action{Action::Kind::vk, *vk};
  const auto ch = typed_char(keysym);
  // A code point without a UTF-16 form (a surrogate) types nothing.
  if (!ch || !us_keys::is_scalar_value(*ch)) return std::nullopt;
  if (!shortcut) return Action{Action::Kind::unicode, static_cast<std::uint32_t>(*ch)};
  const char32_t base = us_keys::base_character(*ch);
  if (base >= U'a' && base <= U'z') return Action{Action::Kind::vk, static_cast<std::uint32_t>(base - U'a' + 'A')};
  if (base >= U'0' && base <= U'9') return Action{Action::Kind::vk, static_cast<std::uint32_t>(base - U'0' + '0')};
  for (const auto& entry : _SYMBOL_VK)
    if (entry.ch == base) return Action{Action::Kind::vk, entry.vk};
  return std::nullopt;
}

std::pair<std::int32_t, std::int32_t> to_absolute(double x, double y, std::pair<int, int> origin,
                                                  std::pair<int, int> size) {
  const auto [left, top] = origin;
  const auto [width, height] = size;
  if (width <= 1 || height <= 1) return {0, 0};
  return {absolute_axis(x - left, width), absolute_axis(y - top, height)};
}

InputInjector::InputInjector(std::shared_ptr<Win32InputShim> shim, bool swap_ctrl_cmd, int scroll_lines)
    : _shim(std::move(shim)), _swap_ctrl_cmd(swap_ctrl_cmd), _scroll_lines(scroll_lines) {}

bool InputInjector::_shortcut_down() const {
  for (std::uint16_t vk : _SHORTCUT_MODIFIERS) {
    auto it = _modifiers.find(vk);
    if (it != _modifiers.end() && it->second > 0) return true;
  }
  return false;
}

InputRecord InputInjector::_key_input(std::uint16_t vk, std::uint16_t scan, std::uint32_t flags) {
  InputRecord record;
  record.type = InputRecord::KEYBOARD;
  record.keyboard = KeyboardInput{vk, scan, flags};
  return record;
}

InputRecord InputInjector::_mouse_input(std::int32_t x, std::int32_t y, std::uint32_t data,
                                        std::uint32_t flags) {
  InputRecord record;
  record.type = InputRecord::MOUSE;
  record.mouse = MouseInput{x, y, data, flags};
  return record;
}

InputRecord InputInjector::_vk_input(std::uint16_t vk, std::uint32_t flags) {
  const std::uint16_t sent = vk == VK_KP_ENTER ? VK_RETURN : vk;
  return _key_input(sent, _shim->scan_code(sent), flags | (is_extended_vk(vk) ? SI_EXTENDEDKEY : 0));
}

void InputInjector::_send(const std::vector<InputRecord>& items) {
  if (items.empty()) return;
  const unsigned taken = _shim->send_input(items);
  if (taken >= items.size()) return;
  // User Interface Privilege Isolation: input into a window of a process running with higher
  // rights (an elevated program, Task Manager, a UAC prompt) is refused. Tell the user once
  // for each such window rather than on every key.
  const std::uint32_t error = _shim->last_error();
  const std::uintptr_t window = _shim->foreground_window();
  if (!_blocked_windows.insert(window).second) return;
  constexpr std::uint32_t ERROR_ACCESS_DENIED_CODE = 5;
  if (error == ERROR_ACCESS_DENIED_CODE || error == 0) {
    log::controller().warning(
        "input to an elevated window was blocked by Windows: run Veralume as administrator to "
        "control it");
  } else {
    log::controller().warning(log::format("Windows refused input from the viewer (error %u)",
                                          static_cast<unsigned>(error)));
  }
}

void InputInjector::_emit(const Action& action, bool down) {
  const std::uint32_t up = down ? 0 : SI_KEYUP;
  if (action.kind == Action::Kind::vk) {
    _send({_vk_input(static_cast<std::uint16_t>(action.code), up)});
    return;
  }
  if (action.kind == Action::Kind::scan) {
    // Windows takes NumLock and Pause as virtual keys only: their scan codes say otherwise.
    if (action.code == QNUM_NUM_LOCK) return _send({_key_input(VK_NUMLOCK, 0, up)});
    if (action.code == QNUM_PAUSE) return _send({_key_input(VK_PAUSE, 0, up)});
    const std::uint32_t extended = (action.code & 0x80) ? SI_EXTENDEDKEY : 0;
    _send({_key_input(0, static_cast<std::uint16_t>(action.code & 0x7F), SI_SCANCODE | extended | up)});
    return;
  }
  if (action.kind == Action::Kind::layout) {
    const auto vk = static_cast<std::uint16_t>(action.code);
    if (!down) return _send({_vk_input(vk, SI_KEYUP)});
    // Exactly the shift state the key needs: the viewer's Shift keys go up for it when it needs
    // none and down again after it; a missing Shift, and AltGr (Ctrl+Alt), go down around it.
    const bool need_shift = action.shift_state & SHIFT_STATE_SHIFT;
    const bool need_altgr = (action.shift_state & (SHIFT_STATE_CTRL | SHIFT_STATE_ALT)) != 0;
    auto held = [&](std::uint16_t v) {
      auto it = _modifiers.find(v);
      return it != _modifiers.end() && it->second > 0;
    };
    std::vector<std::uint16_t> lifted, added;
    for (std::uint16_t shift : {VK_LSHIFT, VK_RSHIFT})
      if (!need_shift && held(shift)) lifted.push_back(shift);
    if (need_shift && !held(VK_LSHIFT) && !held(VK_RSHIFT)) added.push_back(VK_LSHIFT);
    if (need_altgr) {
      added.push_back(VK_LCONTROL);
      added.push_back(VK_RMENU);
    }
    std::vector<InputRecord> items;
    for (std::uint16_t v : lifted) items.push_back(_vk_input(v, SI_KEYUP));
    for (std::uint16_t v : added) items.push_back(_vk_input(v, 0));
    items.push_back(_vk_input(vk, 0));
    for (auto it = added.rbegin(); it != added.rend(); ++it) items.push_back(_vk_input(*it, SI_KEYUP));
    for (auto it = lifted.rbegin(); it != lifted.rend(); ++it) items.push_back(_vk_input(*it, 0));
    _send(items);
    return;
  }
  const std::uint32_t flags = down ? SI_UNICODE : (SI_UNICODE | SI_KEYUP);
  std::vector<InputRecord> items;
  for (char16_t unit : us_keys::utf16_units(static_cast<char32_t>(action.code)))
    items.push_back(_key_input(0, static_cast<std::uint16_t>(unit), flags));
  _send(items);
}

std::optional<Action> InputInjector::_layout_action(char32_t ch) {
  if (ch > 0xFFFF) return std::nullopt;
  const auto found = _shim->layout_key(static_cast<char16_t>(ch));
  if (!found || found->dead) return std::nullopt;
  const bool ctrl = found->shift_state & SHIFT_STATE_CTRL, alt = found->shift_state & SHIFT_STATE_ALT;
  if (ctrl != alt) return std::nullopt;  // Ctrl alone types control characters; Alt alone nothing
  return Action{Action::Kind::layout, found->vk, found->shift_state};
}

void InputInjector::_press_held(const Held& held) {
  _pressed.push_back(held);
  if (std::uint16_t vk = held_modifier(held.action)) ++_modifiers[vk];
  _emit(held.action, true);
}

void InputInjector::_release_held(std::size_t index) {
  const Action action = _pressed[index].action;
  _pressed.erase(_pressed.begin() + static_cast<std::ptrdiff_t>(index));
  if (std::uint16_t vk = held_modifier(action)) {
    auto it = _modifiers.find(vk);
    if (it != _modifiers.end() && it->second > 0) --it->second;
  }
  _emit(action, false);  // undoes exactly what the press sent
}

void InputInjector::key(std::uint32_t keysym, bool down) {
  auto held = std::find_if(_pressed.begin(), _pressed.end(),
                           [&](const Held& entry) { return entry.qnum == 0 && entry.keysym == keysym; });
  if (!down) {
    if (held == _pressed.end()) return;  // a release without a press
    _release_held(static_cast<std::size_t>(held - _pressed.begin()));
    return;
  }
  if (held != _pressed.end()) return;  // auto-repeat
  const bool shortcut = _shortcut_down();
  auto action = translate_key(keysym, shortcut, _swap_ctrl_cmd);
  const std::uint32_t swapped = _swap_ctrl_cmd ? ctrl_cmd_swapped(keysym) : keysym;
  const auto typed = typed_char(swapped);
  if (typed && !us_keys::is_scalar_value(*typed)) return;
  if (typed && !modifier_vk(swapped) && !special_vk(swapped)) {
    const char32_t ch = *typed;
    if (!shortcut) {
      if (auto layout = _layout_action(ch)) action = layout;
    } else if (auto layout = ch <= 0xFFFF ? _shim->layout_key(static_cast<char16_t>(ch)) : std::nullopt;
               layout && !layout->dead) {
      // A shortcut presses the key carrying the character on the host's layout, with the
      // modifiers the viewer holds.
      action = Action{Action::Kind::vk, layout->vk};
    }
  }
  if (!action) return;
  _press_held({keysym, *action});
}

void InputInjector::key_code(std::uint32_t qnum, std::uint32_t keysym, bool down) {
  if (qnum == 0 || qnum > 0xFF || (qnum & 0x7F) == 0) {  // no key: by keysym
    if (keysym != 0) key(keysym, down);
    return;
  }
  if (_swap_ctrl_cmd) qnum = qnum_ctrl_cmd_swapped(qnum);
  auto held = std::find_if(_pressed.begin(), _pressed.end(), [&](const Held& entry) { return entry.qnum == qnum; });
  if (!down) {
    if (held != _pressed.end())
      _release_held(static_cast<std::size_t>(held - _pressed.begin()));
    else if (keysym != 0)
      key(keysym, false);  // pressed by its keysym
    return;
  }
  if (held != _pressed.end()) {  // auto-repeat
    _emit(held->action, true);
    return;
  }
  _press_held({0, Action{Action::Kind::scan, qnum}, qnum});
}

std::pair<std::int32_t, std::int32_t> InputInjector::_screen_point(double x, double y) {
  const int left = _shim->get_system_metrics(METRIC_XVIRTUALSCREEN);
  const int top = _shim->get_system_metrics(METRIC_YVIRTUALSCREEN);
  const int width = _shim->get_system_metrics(METRIC_CXVIRTUALSCREEN);
  const int height = _shim->get_system_metrics(METRIC_CYVIRTUALSCREEN);
  return to_absolute(x, y, {left, top}, {width, height});
}

void InputInjector::pointer(std::uint8_t mask, double x, double y) {
  const bool moved = !_pos || _pos->first != x || _pos->second != y;
  _pos = std::make_pair(x, y);
  const std::uint8_t changed = mask ^ _mask;
  const auto [ax, ay] = _screen_point(x, y);

  std::vector<InputRecord> items;
  if (moved) items.push_back(_mouse_input(ax, ay, 0, MOVE_FLAGS));
  for (const auto& row : _BUTTONS) {
    if (!(changed & row.bit)) continue;
    items.push_back(_mouse_input(ax, ay, 0, MOVE_FLAGS | ((mask & row.bit) ? row.down : row.up)));
  }
  const std::uint8_t newly = mask & ~_mask;
  const int vertical = ((newly & BTN_WHEEL_UP) ? 1 : 0) - ((newly & BTN_WHEEL_DOWN) ? 1 : 0);
  const int horizontal = ((newly & BTN_WHEEL_RIGHT) ? 1 : 0) - ((newly & BTN_WHEEL_LEFT) ? 1 : 0);
  if (vertical != 0)
    items.push_back(_mouse_input(ax, ay, static_cast<std::uint32_t>(vertical * _scroll_lines * SI_WHEEL_DELTA), SI_WHEEL));
  if (horizontal != 0)
    items.push_back(
        _mouse_input(ax, ay, static_cast<std::uint32_t>(horizontal * _scroll_lines * SI_WHEEL_DELTA), SI_HWHEEL));
  _mask = mask;
  _send(items);
}

void InputInjector::release_all() {
  while (!_pressed.empty()) _release_held(0);
  if (_pos && _mask != 0) pointer(0, _pos->first, _pos->second);
}

}  // namespace veralume::win
