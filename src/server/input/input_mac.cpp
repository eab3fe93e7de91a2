/*
 * Turns viewer key, scan code and pointer events into Quartz events that are built, given flags
 * and posted through the shim. Keys arrive by keysym in key() or by position in key_code();
 * modifiers from both routes meet in _key(), which keeps the counts that _flags() turns into the
 * flags of later key and mouse events. What is held lives in _pressed and the last pointer state
 * in _mask and _pos, so repeats, releases and button changes are judged against earlier calls.
 * release_all() empties that state by replaying releases through the same methods. Nothing here
 * locks, so calls must not overlap.
 */
#include "server/input/input_mac.h"

#include <chrono>
#include <cmath>
#include <string>

#include "common/physical_keys.h"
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
// The table covers codes 0 to 50 except 10 (the ISO key), 36 (Return) and 48 (Tab): 51 - 3 = 48
// entries.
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
// Indexed by keysym - XK_F1, so the order is F1 to F20 and not that of the codes. The last entry,
// 90, is the code the keypad run skips.
constexpr std::uint16_t _FUNCTION_CODES[20] = {122, 120, 99,  118, 96,  97,  98,  100, 101, 109,
                                               103, 111, 105, 107, 113, 106, 64,  79,  80,  90};

struct ModifierEntry {
  std::uint32_t keysym;
  Modifier modifier;
  std::uint16_t code;
};

// Several keysyms may share a key code (Super_L and Meta_L are both 55), yet each is recorded and
// counted under its own keysym. Left and right keys differ in code but raise the same modifier's
// count.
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

// The wheel bits are left out, so a wheel step that arrives with a new position still posts a move
// before the scroll.
constexpr std::uint8_t BUTTON_BITS = BTN_LEFT | BTN_MIDDLE | BTN_RIGHT;

double steady_seconds() {
  return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

}  // namespace

// Expects an unshifted, lower-case character: U'A' finds nothing here, so callers fold case and
// Shift first.
std::optional<std::uint16_t> char_keycode(char32_t base) {
  for (const auto& entry : _CHAR_KEYCODES)
    if (entry.ch == base) return entry.code;
  return std::nullopt;
}

std::optional<std::uint16_t> special_keycode(std::uint32_t keysym) {
  for (const auto& entry : _SPECIAL_KEYCODES)
    if (entry.keysym == keysym) return entry.code;
  // The bounds keep the index inside the tables: XK_F1 + 19 is F20 and reads the last entry, while
  // F21 falls through to no result.
  if (keysym >= XK_KP_0 && keysym < XK_KP_0 + 10) return _KEYPAD_CODES[keysym - XK_KP_0];
  if (keysym >= XK_F1 && keysym < XK_F1 + 20) return _FUNCTION_CODES[keysym - XK_F1];
  return std::nullopt;
}

std::optional<ModifierKey> modifier_key(std::uint32_t keysym) {
  for (const auto& entry : _MODIFIER_KEYS)
    if (entry.keysym == keysym) return ModifierKey{entry.modifier, entry.code};
  return std::nullopt;
}

// Must search the layout by the same idea as layout_keycode, since the Shift flag chosen here goes
// out with the key chosen there.
bool layout_needs_shift(char32_t ch, const std::vector<LayoutKey>& layout) {
  if (!layout.empty()) {
    const char32_t lower = ch >= U'A' && ch <= U'Z' ? ch - U'A' + U'a' : ch;
    // Unshifted matches win over shifted ones, so a character the layout types both ways goes
    // without Shift. On a French layout '1' matches only as the shifted form of the '&' key and
    // gives true, though a US keyboard types it plain.
    for (const auto& key : layout)
      if (key.plain == ch) return false;
    for (const auto& key : layout)
      if (key.shifted == ch) return true;
    for (const auto& key : layout)
      if (key.plain == lower) return false;
  }
  return (ch >= U'A' && ch <= U'Z') || us_keys::unshifted(ch).has_value();
}

std::optional<std::uint16_t> layout_keycode(char32_t ch, const std::vector<LayoutKey>& layout) {
  if (!layout.empty()) {
    const char32_t lower = ch >= U'A' && ch <= U'Z' ? ch - U'A' + U'a' : ch;
    for (const auto& key : layout)
      if (key.plain == lower) return key.key_code;
    for (const auto& key : layout)
      if (key.shifted == ch) return key.key_code;
  }
  // Reached when the layout is empty or lacks the character. Without a US key either, the result
  // is empty and _key() sends the character by value alone.
  return char_keycode(us_keys::base_character(ch));
}

InputInjector::InputInjector(std::shared_ptr<QuartzShim> shim, bool swap_ctrl_cmd, int scroll_lines,
                             Clock clock)
    : _shim(std::move(shim)),
      _swap_ctrl_cmd(swap_ctrl_cmd),
      _scroll_lines(scroll_lines),
      _clock(clock ? std::move(clock) : Clock(steady_seconds)) {}

// Relies on _modifiers and FLAG_MASKS sharing the index order of Modifier. Counts rather than
// booleans keep a flag up until the last key for it is released.
std::uint64_t InputInjector::_flags() const {
  std::uint64_t flags = 0;
  for (std::size_t i = 0; i < _modifiers.size(); ++i)
    if (_modifiers[i] > 0) flags |= FLAG_MASKS[i];
  return flags;
}

// Takes over the event: it is released here right after posting, so callers must not use it
// afterwards.
void InputInjector::_post(EventRef event) {
  if (!event) return;  // creation failed: nothing to post
  _shim->post(event);
  _shim->release(event);
}

// The iterator is good only until _pressed next grows or shrinks, so callers must finish with it
// before a push or erase.
std::vector<InputInjector::Held>::iterator InputInjector::_find(std::uint32_t keysym) {
  for (auto it = _pressed.begin(); it != _pressed.end(); ++it)
    if (it->keysym == keysym) return it;
  return _pressed.end();
}

void InputInjector::key(std::uint32_t keysym, bool down) {
  _key(_swap_ctrl_cmd ? ctrl_cmd_swapped(keysym) : keysym, down);
}

// Takes keysyms with the swap already applied; calling key() instead for a recorded keysym would
// swap it back.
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
    // The count is changed before the flags are read, so a press carries its own flag and the last
    // release no longer does. With both Shift keys down the count is 2; releasing one leaves 1 and
    // the Shift flag stays set.
    EventRef event = _shim->create_keyboard_event(mod->key_code, down);
    if (!event) return;
    _shim->set_type(event, EventType::FlagsChanged);
    _shim->set_flags(event, _flags());
    _post(event);
    return;
  }

  auto held = _find(keysym);
  // Also guarantees that held is valid wherever a release reads or erases it below.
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
    // A repeat keeps one record but takes the newest key code, so the single release that follows
    // lifts the key pressed last.
    if (held != _pressed.end())
      held->key_code = key_code;  // auto-repeat: each press is posted
    else
      _pressed.push_back({keysym, key_code});
  } else {
    _pressed.erase(held);
  }

  // Code 0 is also the A key, but it stands in only when no key was found; such an event is always
  // sent as text, and its Unicode string carries the character.
  EventRef event = _shim->create_keyboard_event(key_code.value_or(0), down);
  if (!event) return;
  std::uint64_t flags = _flags();
  const bool shortcut = _modifiers[static_cast<int>(Modifier::COMMAND)] > 0 ||
                        _modifiers[static_cast<int>(Modifier::CONTROL)] > 0 ||
                        _modifiers[static_cast<int>(Modifier::OPTION)] > 0;
  // A character without any key goes by value even while Command or Control is held, because there
  // is no key position to send instead.
  const bool text = ch && (!key_code || !shortcut);
  if (text) {
    // The character goes by value, with exactly the Shift its key needs on the layout and no
    // Option: a Shift or Option the viewer holds must not change what an application reads
    // from the key and its flags.
    flags &= ~(FLAG_MASK_SHIFT | FLAG_MASK_ALTERNATE);
    if (layout_needs_shift(*ch, _shim->layout_keys())) flags |= FLAG_MASK_SHIFT;
  }
  _shim->set_flags(event, flags);
  if (text) {
    // One unit for most characters, two for those above U+FFFF, so the length passed on is that of
    // the units.
    const std::u16string units = us_keys::utf16_units(*ch);
    _shim->set_unicode_string(event, units.data(), units.size());
  }
  _post(event);
}

namespace {

struct QnumCode {
  std::uint8_t qnum;
  std::uint16_t code;
};

// Scan code -> virtual key code of the key at that position on a Mac keyboard (ANSI, with the
// ISO key left of Z and the JIS keys).
constexpr QnumCode _POSITION_CODES[] = {
    {0x01, 53},  {0x02, 18},  {0x03, 19},  {0x04, 20},  {0x05, 21},  {0x06, 23},  {0x07, 22},  {0x08, 26},
    {0x09, 28},  {0x0A, 25},  {0x0B, 29},  {0x0C, 27},  {0x0D, 24},  {0x0E, 51},  {0x0F, 48},  {0x10, 12},
    {0x11, 13},  {0x12, 14},  {0x13, 15},  {0x14, 17},  {0x15, 16},  {0x16, 32},  {0x17, 34},  {0x18, 31},
    {0x19, 35},  {0x1A, 33},  {0x1B, 30},  {0x1C, 36},  {0x1E, 0},   {0x1F, 1},   {0x20, 2},   {0x21, 3},
    {0x22, 5},   {0x23, 4},   {0x24, 38},  {0x25, 40},  {0x26, 37},  {0x27, 41},  {0x28, 39},  {0x29, 50},
    {0x2B, 42},  {0x2C, 6},   {0x2D, 7},   {0x2E, 8},   {0x2F, 9},   {0x30, 11},  {0x31, 45},  {0x32, 46},
    {0x33, 43},  {0x34, 47},  {0x35, 44},  {0x37, 67},  {0x39, 49},  {0x3B, 122}, {0x3C, 120}, {0x3D, 99},
    {0x3E, 118}, {0x3F, 96},  {0x40, 97},  {0x41, 98},  {0x42, 100}, {0x43, 101}, {0x44, 109}, {0x45, 71},
    {0x47, 89},  {0x48, 91},  {0x49, 92},  {0x4A, 78},  {0x4B, 86},  {0x4C, 87},  {0x4D, 88},  {0x4E, 69},
    {0x4F, 83},  {0x50, 84},  {0x51, 85},  {0x52, 82},  {0x53, 65},  {0x56, 10},  {0x57, 103}, {0x58, 111},
    {0x59, 81},  {0x64, 105}, {0x65, 107}, {0x66, 113}, {0x67, 106}, {0x68, 64},  {0x69, 79},  {0x6A, 80},
    {0x6B, 90},  {0x71, 102}, {0x72, 104}, {0x73, 94},  {0x7D, 93},  {0x9C, 76},  {0xA0, 74},  {0xAE, 73},
    {0xB0, 72},  {0xB5, 75},  {0xC7, 115}, {0xC8, 126}, {0xC9, 116}, {0xCB, 123}, {0xCD, 124}, {0xCF, 119},
    {0xD0, 125}, {0xD1, 121}, {0xD2, 114}, {0xD3, 117},
};

// Modifier and lock keys by scan code go through their keysyms, which keep the flags.
struct QnumKeysym {
  std::uint8_t qnum;
  std::uint32_t keysym;
};
// Checked before _POSITION_CODES, which lists none of these scan codes. Caps Lock is not in
// _MODIFIER_KEYS, so _key() posts it as ordinary key 57 and counts no modifier for it.
constexpr QnumKeysym _POSITION_MODIFIERS[] = {
    {0x2A, XK_Shift_L}, {0x36, XK_Shift_R}, {0x1D, XK_Control_L}, {0x9D, XK_Control_R}, {0x38, XK_Alt_L},
    {0xB8, XK_Alt_R},   {0xDB, XK_Super_L}, {0xDC, XK_Super_R},   {0x3A, XK_Caps_Lock},
};

}  // namespace

std::optional<std::uint16_t> position_keycode(std::uint32_t qnum) {
  for (const auto& entry : _POSITION_CODES)
    if (entry.qnum == qnum) return entry.code;
  return std::nullopt;
}

void InputInjector::key_code(std::uint32_t qnum, std::uint32_t keysym, bool down) {
  if (_swap_ctrl_cmd) qnum = qnum_ctrl_cmd_swapped(qnum);
  // Goes to _key() because the scan code was already swapped; key() would swap a second time and
  // undo it. The record is then by keysym, so the same modifier pressed by either route is held
  // once.
  for (const auto& entry : _POSITION_MODIFIERS)
    if (entry.qnum == qnum) return _key(entry.keysym, down);
  const auto code = position_keycode(qnum);
  // Held by its scan code: the marker keysym keeps it apart from keys pressed by keysym.
  const std::uint32_t marker = 0x80000000u | qnum;
  auto held = _find(marker);
  if (!code) {
    // Here key() is right: only the scan code has been swapped so far, not the keysym.
    if (held == _pressed.end() && keysym != 0) key(keysym, down);  // no key there: by keysym
    return;
  }
  if (!down && held == _pressed.end()) return;
  // A repeat posts another key-down without a second record. Scan code 0x1E is stored as
  // 0x8000001E, and its release removes just that entry.
  if (down && held == _pressed.end()) _pressed.push_back({marker, code});
  if (!down) _pressed.erase(held);
  EventRef event = _shim->create_keyboard_event(*code, down);
  if (!event) return;
  _shim->set_flags(event, _flags());  // the layout of the host makes the character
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

  // When a button changes in the same event no move is posted, as the button event carries the new
  // position itself. The first event ever counts as moved.
  if (moved && !(changed & BUTTON_BITS)) {
    EventType type = EventType::MouseMoved;
    MouseButton button = MouseButton::Left;
    // The first held button in table order names the drag: with left and right both down it is a
    // left drag.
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
    // A release repeats the click count of its press, so both halves of a double click carry 2.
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

  // Only wheel bits that were clear before count, so a bit that stays set scrolls once and must be
  // cleared before it scrolls again. With 3 scroll lines a new wheel-up bit gives 3 vertically and
  // a wheel-down bit -3.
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

  // Stored last, because both the changed buttons and the new wheel bits are worked out from the
  // previous mask.
  _mask = mask;
}

void InputInjector::release_all() {
  // Modifiers get their flags-changed release, other keys their key-up; the record holds
  // keysyms already swapped, so the swap is not applied again.
  const std::vector<Held> held = _pressed;
  // Walks a copy, since each release erases its entry from _pressed. Entries with the top bit set
  // are scan codes; the low byte restores them whole, as only codes found in the 8-bit position
  // table are recorded. key_code() applies the swap itself, so it is applied beforehand to cancel
  // out.
  for (const auto& entry : held) {
    if (entry.keysym & 0x80000000u)
      key_code(_swap_ctrl_cmd ? qnum_ctrl_cmd_swapped(entry.keysym & 0xFF) : entry.keysym & 0xFF, 0, false);
    else
      _key(entry.keysym, false);
  }
  // The position is unchanged and no bit is new, so this posts button releases but neither a move
  // nor a scroll, and leaves _mask at 0.
  if (_pos && _mask != 0) pointer(0, _pos->x, _pos->y);
}

}  // namespace veralume::mac
