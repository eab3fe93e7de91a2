// X11 input injection: RFB key and pointer events become XTest fake input over xcb.
//
// Keysyms are looked up in the server's current keyboard map (group 1, levels 1 to 4). A key
// that types the keysym with the modifiers in effect is pressed as it is, so Shift+Right or
// Control+C reach the host as sent. Otherwise the key and level needing the fewest modifier
// changes is typed with exactly the modifiers its level needs: Shift and ISO_Level3_Shift go
// down around it, or the Shift and level-3 keys held go up for it and down again after it
// (Caps Lock and Num Lock count, for letters and keypad keys). With Control, Alt or Super held,
// a letter keeps the Shift state the viewer gave it: Control+Shift+C stays what it is. A
// keysym the map lacks is typed through a spare keycode (one with no keysyms) remapped for it.
// Keys given by position (scan code) go to the X keycode of that key on an evdev keyboard. A remapped spare keeps its keysym until it is needed for another one,
// or until release_all, so that a client that reads the map only after the key event has
// arrived still finds the keysym; the least recently used spare is reassigned first.
#include "server/input/platform/linux/input_x11.h"

#include <xcb/xcb.h>
#include <xcb/xtest.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <optional>
#include <vector>

#include "common/physical_keys.h"
#include "common/rfb.h"
#include "server/log.h"

namespace veralume {
namespace x11 {
namespace {

constexpr xcb_keysym_t NO_SYMBOL = 0;
constexpr int SHIFT_ROW = 0;  // the Shift row of the modifier map

// The core protocol's case pair of a keysym alone in its group (Latin-1 letters).
void convert_case(xcb_keysym_t sym, xcb_keysym_t& lower, xcb_keysym_t& upper) {
  lower = upper = sym;
  if (sym >= 'A' && sym <= 'Z') {
    lower = sym + 0x20;
  } else if (sym >= 'a' && sym <= 'z') {
    upper = sym - 0x20;
  } else if (sym >= 0xC0 && sym <= 0xDE && sym != 0xD7) {
    lower = sym + 0x20;
  } else if (sym >= 0xE0 && sym <= 0xFE && sym != 0xF7) {
    upper = sym - 0x20;
  }
}

// The keysym X uses for what the viewer sent: a Unicode keysym of a Latin-1 character is
// the Latin-1 keysym, one of a control character with a key (BackSpace, Tab, Linefeed,
// Clear, Return, Escape, Delete) is that key's keysym. Nothing for keysyms that name no
// key: NoSymbol, VoidSymbol, other control characters, surrogates, code points above
// U+10FFFF and values beyond the 29 keysym bits.
std::optional<xcb_keysym_t> normalize(std::uint32_t keysym) {
  if (keysym == NO_SYMBOL || keysym == 0x00FFFFFF || keysym > 0x1FFFFFFF) return std::nullopt;
  if ((keysym & 0xFF000000u) != 0x01000000u) return keysym;
  const std::uint32_t cp = keysym & 0x00FFFFFFu;
  if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) return std::nullopt;
  if ((cp >= 0x08 && cp <= 0x0B) || cp == 0x0D || cp == 0x1B || cp == 0x7F) return 0xFF00 | cp;
  if ((cp >= 0x20 && cp <= 0x7E) || (cp >= 0xA0 && cp <= 0xFF)) return cp;
  if (cp < 0x20 || (cp >= 0x80 && cp < 0xA0)) return std::nullopt;
  return keysym;
}

bool needs_shift(int level) { return level == 2 || level == 4; }
bool needs_level3(int level) { return level >= 3; }
bool is_keypad(xcb_keysym_t sym) { return sym >= 0xFF80 && sym <= 0xFFBD; }
// Keys that type no character: TTY and cursor keys, function keys, modifiers, the ISO
// group and level keys.
bool is_function_key(xcb_keysym_t sym) {
  return (sym >= 0xFE01 && sym <= 0xFE4F) || (sym >= 0xFF00 && sym <= 0xFF7F) || (sym >= 0xFFBE && sym <= 0xFFFF);
}
bool is_letter_pair(xcb_keysym_t lower, xcb_keysym_t upper) {
  xcb_keysym_t l, u;
  convert_case(lower, l, u);
  return l == lower && u == upper && l != u;
}

// The modifier state and the keys held, as the X server has them now.
struct XState {
  std::uint16_t mask = 0;
  std::array<std::uint8_t, 32> keys{};
  bool down(int keycode) const { return keycode > 0 && keycode < 256 && (keys[keycode / 8] >> (keycode % 8)) & 1; }
};

struct ButtonBit {
  std::uint8_t bit;
  std::uint8_t button;
};
constexpr ButtonBit BUTTONS[] = {{rfb::BTN_LEFT, 1}, {rfb::BTN_MIDDLE, 2}, {rfb::BTN_RIGHT, 3}};
constexpr ButtonBit WHEEL[] = {{rfb::BTN_WHEEL_UP, 4},
                               {rfb::BTN_WHEEL_DOWN, 5},
                               {rfb::BTN_WHEEL_LEFT, 6},
                               {rfb::BTN_WHEEL_RIGHT, 7}};

std::int16_t root_coordinate(double value) {
  value = std::nearbyint(value);
  if (!(value >= -32768.0)) return value > 0 ? 32767 : -32768;  // NaN reads as the low edge
  if (value > 32767.0) return 32767;
  return static_cast<std::int16_t>(value);
}

class Injector final : public veralume::InputInjector {
 public:
  Injector(std::string display, bool swap_ctrl_cmd)
      : _display(std::move(display)), _swap_ctrl_cmd(swap_ctrl_cmd) {}

  ~Injector() override {
    if (!_conn) return;
    release_all();
    // A round trip, so that the releases and the restored map are processed before the
    // connection closes.
    std::free(xcb_get_input_focus_reply(_conn, xcb_get_input_focus(_conn), nullptr));
    xcb_disconnect(_conn);
  }

  void key(std::uint32_t keysym, bool down) override {
    if (!_connect()) return;
    _drain_events();
    if (!down) {
      _release_key(keysym);
      xcb_flush(_conn);
      return;
    }
    const auto sym = normalize(_swap_ctrl_cmd ? ctrl_cmd_swapped(keysym) : keysym);
    if (!sym) return;
    const XState state = _state();
    auto held = _find_held(keysym);
    if (held != _pressed.end()) {
      // Auto-repeat: the key goes down again, with the same level.
      _press(held->keycode, held->level, state);
      xcb_flush(_conn);
      return;
    }
    std::optional<Target> target = _find(*sym, state);
    if (!target) {
      const auto spare = _spare_for(*sym);
      if (!spare) return;  // every spare keycode is held
      target = Target{*spare, 0};
    }
    _pressed.push_back({keysym, target->keycode, target->level});
    _press(target->keycode, target->level, state);
    xcb_flush(_conn);
  }

  void key_code(std::uint32_t qnum, std::uint32_t keysym, bool down) override {
    if (!_connect()) return;
    _drain_events();
    if (_swap_ctrl_cmd) qnum = rfb::qnum_ctrl_cmd_swapped(qnum);
    auto held = std::find_if(_pressed.begin(), _pressed.end(), [&](const Held& h) { return h.qnum == qnum; });
    if (!down) {
      if (held == _pressed.end()) {
        if (keysym != 0) key(keysym, false);  // pressed by its keysym
        return;
      }
      _release_held(held);
      xcb_flush(_conn);
      return;
    }
    if (held != _pressed.end()) {  // auto-repeat
      _fake(XCB_KEY_PRESS, held->keycode);
      xcb_flush(_conn);
      return;
    }
    const auto evdev = _evdev_keycodes ? rfb::qnum_to_evdev(qnum) : std::nullopt;
    const int keycode = evdev ? *evdev + 8 : 0;
    bool mapped = false;
    for (int col = 0; col < _per && keycode >= _min_keycode && keycode <= _max_keycode; ++col)
      mapped = mapped || _raw(keycode, col) != NO_SYMBOL;
    if (!mapped || _is_spare(keycode)) {
      if (keysym != 0) key(keysym, true);  // no such key on the host: by its keysym
      return;
    }
    _pressed.push_back({0, static_cast<xcb_keycode_t>(keycode), 0, qnum});
    _fake(XCB_KEY_PRESS, static_cast<xcb_keycode_t>(keycode));
    xcb_flush(_conn);
  }

  void pointer(std::uint8_t mask, double x, double y) override {
    if (!_connect()) return;
    _drain_events();
    const bool moved = !_pos || _pos->first != x || _pos->second != y;
    _pos = std::make_pair(x, y);
    if (moved) _fake(XCB_MOTION_NOTIFY, 0, root_coordinate(x), root_coordinate(y));
    const std::uint8_t changed = mask ^ _mask;
    for (const auto& b : BUTTONS)
      if (changed & b.bit) _fake((mask & b.bit) ? XCB_BUTTON_PRESS : XCB_BUTTON_RELEASE, b.button);
    // A wheel bit scrolls one notch when it becomes set; its clearing does nothing.
    const std::uint8_t newly = mask & ~_mask;
    for (const auto& w : WHEEL) {
      if (!(newly & w.bit)) continue;
      _fake(XCB_BUTTON_PRESS, w.button);
      _fake(XCB_BUTTON_RELEASE, w.button);
    }
    _mask = mask;
    xcb_flush(_conn);
  }

  void release_all() override {
    if (!_conn || xcb_connection_has_error(_conn)) return;
    _drain_events();
    const std::vector<Held> held = _pressed;
    for (const auto& entry : held) {
      auto it = std::find_if(_pressed.begin(), _pressed.end(),
                             [&](const Held& h) { return h.qnum == entry.qnum && h.keysym == entry.keysym; });
      if (it != _pressed.end()) _release_held(it);
    }
    if (_pos && _mask != 0) pointer(0, _pos->first, _pos->second);
    _restore_spares();
    xcb_flush(_conn);
  }

 private:
  struct Held {
    std::uint32_t keysym;  // as the viewer sent it (0 for a key by position)
    xcb_keycode_t keycode;
    int level;              // 0: pressed as it is, with the modifiers in effect
    std::uint32_t qnum = 0;  // the scan code of a key pressed by position
  };
  struct Target {
    xcb_keycode_t keycode;
    int level;  // 1..4, or 0: the key types the keysym with the modifiers in effect
  };
  struct Spare {
    xcb_keycode_t keycode;
    xcb_keysym_t keysym = NO_SYMBOL;  // what we mapped on it, or NoSymbol
    std::uint64_t used = 0;           // for least-recently-used reassignment
  };

  void _warn_once(const std::string& message) {
    if (_warned) return;
    _warned = true;
    log::controller().warning(message);
  }

  bool _connect() {
    if (_conn) {
      if (!xcb_connection_has_error(_conn)) return true;
      _warn_once("The X display connection for remote input was lost; keyboard and mouse input is dropped");
      return false;
    }
    if (_tried) return false;
    _tried = true;
    const std::string name = _display.empty() ? (std::getenv("DISPLAY") ? std::getenv("DISPLAY") : "") : _display;
    int screen_number = 0;
    xcb_connection_t* conn = xcb_connect(_display.empty() ? nullptr : _display.c_str(), &screen_number);
    if (xcb_connection_has_error(conn)) {
      xcb_disconnect(conn);
      _warn_once(log::format("Cannot open X display \"%s\"; remote keyboard and mouse input is dropped",
                             name.c_str()));
      return false;
    }
    const xcb_query_extension_reply_t* xtest = xcb_get_extension_data(conn, &xcb_test_id);
    if (!xtest || !xtest->present) {
      xcb_disconnect(conn);
      _warn_once(log::format("X display \"%s\" has no XTEST extension; remote keyboard and mouse input is dropped",
                             name.c_str()));
      return false;
    }
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(conn));
    for (int i = 0; i < screen_number && it.rem; ++i) xcb_screen_next(&it);
    if (!it.rem) {
      xcb_disconnect(conn);
      _warn_once(log::format("X display \"%s\" has no screen %d; remote keyboard and mouse input is dropped",
                             name.c_str(), screen_number));
      return false;
    }
    _conn = conn;
    _root = it.data->root;
    _load_keymap();
    return true;
  }

  // Reads what the server sent us; a keyboard or modifier map change reloads the map.
  void _drain_events() {
    bool reload = false;
    while (xcb_generic_event_t* event = xcb_poll_for_event(_conn)) {
      if ((event->response_type & 0x7F) == XCB_MAPPING_NOTIFY) {
        const auto* mapping = reinterpret_cast<xcb_mapping_notify_event_t*>(event);
        if (mapping->request == XCB_MAPPING_KEYBOARD || mapping->request == XCB_MAPPING_MODIFIER)
          reload = true;
      }
      std::free(event);
    }
    if (reload) _load_keymap();
  }

  void _load_keymap() {
    const xcb_setup_t* setup = xcb_get_setup(_conn);
    _min_keycode = setup->min_keycode;
    _max_keycode = setup->max_keycode;
    auto map_cookie = xcb_get_keyboard_mapping(_conn, _min_keycode, _max_keycode - _min_keycode + 1);
    auto mod_cookie = xcb_get_modifier_mapping(_conn);
    if (auto* reply = xcb_get_keyboard_mapping_reply(_conn, map_cookie, nullptr)) {
      const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
      _per = reply->keysyms_per_keycode;
      _map.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(reply));
      std::free(reply);
    }
    if (auto* reply = xcb_get_modifier_mapping_reply(_conn, mod_cookie, nullptr)) {
      const xcb_keycode_t* codes = xcb_get_modifier_mapping_keycodes(reply);
      _per_modifier = reply->keycodes_per_modifier;
      _modmap.assign(codes, codes + 8 * _per_modifier);
      std::free(reply);
    }

    // The keys pressed around a key for levels 2 to 4.
    _shift_keycode = 0;
    for (int i = 0; i < _per_modifier && !_shift_keycode; ++i)
      _shift_keycode = _modmap[SHIFT_ROW * _per_modifier + i];
    // Keys by position need the evdev numbering (X keycode = Linux key code + 8), which every
    // keymap of the evdev rules has: its cursor keys sit at 111 (Up) and 116 (Down).
    _evdev_keycodes = _raw(111, 0) == rfb::XK_Up && _raw(116, 0) == rfb::XK_Down;
    _numlock_row = -1;
    for (int kc = _min_keycode; kc <= _max_keycode && _numlock_row < 0; ++kc)
      if (_raw(kc, 0) == rfb::XK_Num_Lock) _numlock_row = _modifier_row(kc);
    _level3_keycode = 0;
    _level3_row = -1;
    for (int kc = _min_keycode; kc <= _max_keycode && _level3_row < 0; ++kc) {
      if (_raw(kc, 0) != rfb::XK_ISO_Level3_Shift) continue;
      const int row = _modifier_row(kc);
      if (row >= 0) {
        _level3_keycode = static_cast<xcb_keycode_t>(kc);
        _level3_row = row;
      }
    }

    // Spare keycodes: those without keysyms, and ours that still carry what we mapped.
    std::vector<Spare> spares;
    for (int kc = _min_keycode; kc <= _max_keycode; ++kc) {
      auto old = std::find_if(_spares.begin(), _spares.end(), [&](const Spare& s) { return s.keycode == kc; });
      bool empty = true;
      for (int col = 0; col < _per; ++col) empty = empty && _raw(kc, col) == NO_SYMBOL;
      if (empty) {
        spares.push_back({static_cast<xcb_keycode_t>(kc), NO_SYMBOL, old != _spares.end() ? old->used : 0});
      } else if (old != _spares.end() && old->keysym != NO_SYMBOL && _raw(kc, 0) == old->keysym) {
        spares.push_back(*old);
      }
    }
    _spares = std::move(spares);
  }

  xcb_keysym_t _raw(int keycode, int col) const {
    if (keycode < _min_keycode || keycode > _max_keycode || col >= _per) return NO_SYMBOL;
    const std::size_t index = static_cast<std::size_t>(keycode - _min_keycode) * _per + col;
    return index < _map.size() ? _map[index] : NO_SYMBOL;
  }

  // The keysym a key gives at a level of group 1, with the core protocol's rules for a
  // group holding one keysym.
  xcb_keysym_t _keysym_at(int keycode, int level) const {
    if (level >= 3) return _raw(keycode, level + 1);  // columns 4 and 5
    const xcb_keysym_t first = _raw(keycode, 0);
    const xcb_keysym_t second = _raw(keycode, 1);
    if (second != NO_SYMBOL) return level == 1 ? first : second;
    xcb_keysym_t lower, upper;
    convert_case(first, lower, upper);
    return level == 1 ? lower : upper;
  }

  int _modifier_row(int keycode) const {
    for (int row = 0; row < 8; ++row)
      for (int i = 0; i < _per_modifier; ++i)
        if (_modmap[row * _per_modifier + i] == keycode) return row;
    return -1;
  }

  bool _is_spare(int keycode) const {
    return std::any_of(_spares.begin(), _spares.end(), [&](const Spare& s) { return s.keycode == keycode; });
  }

  bool _keycode_held(int keycode) const {
    return std::any_of(_pressed.begin(), _pressed.end(), [&](const Held& h) { return h.keycode == keycode; });
  }

  bool _row_active(const XState& state, int row) const { return row >= 0 && (state.mask >> row) & 1; }

  XState _state() const {
    XState state;
    auto pointer_cookie = xcb_query_pointer(_conn, _root);
    auto keymap_cookie = xcb_query_keymap(_conn);
    if (auto* reply = xcb_query_pointer_reply(_conn, pointer_cookie, nullptr)) {
      state.mask = reply->mask & 0xFF;
      std::free(reply);
    }
    if (auto* reply = xcb_query_keymap_reply(_conn, keymap_cookie, nullptr)) {
      std::copy(std::begin(reply->keys), std::end(reply->keys), state.keys.begin());
      std::free(reply);
    }
    return state;
  }

  // Whether a locked modifier turns Shift around at this key and level: Caps Lock for the
  // two cases of a letter, Num Lock for the keypad.
  bool _shift_inverted(int keycode, int level, const XState& state) const {
    if (level > 2) return false;
    const xcb_keysym_t first = _raw(keycode, 0), second = _raw(keycode, 1);
    if (second != NO_SYMBOL && is_letter_pair(first, second)) return (state.mask & XCB_MOD_MASK_LOCK) != 0;
    if (second == NO_SYMBOL) {
      xcb_keysym_t lower, upper;
      convert_case(first, lower, upper);
      if (lower != upper) return (state.mask & XCB_MOD_MASK_LOCK) != 0;
    }
    if (is_keypad(first) && is_keypad(second)) return _row_active(state, _numlock_row);
    return false;
  }

  bool _has_level3(int keycode) const { return _raw(keycode, 4) != NO_SYMBOL || _raw(keycode, 5) != NO_SYMBOL; }

  // The keysym a key types with the modifiers in effect.
  xcb_keysym_t _keysym_now(int keycode, const XState& state) const {
    const bool level3 = _row_active(state, _level3_row) && _has_level3(keycode);
    const int base = level3 ? 3 : 1;
    const bool shift = ((state.mask & XCB_MOD_MASK_SHIFT) != 0) != _shift_inverted(keycode, base, state);
    return _keysym_at(keycode, base + (shift ? 1 : 0));
  }

  // The key and level that type a keysym. A key typing it with the modifiers in effect comes
  // first (level 0); else the level needing the fewest modifier changes, then the lowest
  // level, then the lowest keycode.
  std::optional<Target> _find(xcb_keysym_t sym, const XState& state) const {
    const bool shortcut = state.mask & (XCB_MOD_MASK_CONTROL | XCB_MOD_MASK_1 | XCB_MOD_MASK_4);
    xcb_keysym_t lower, upper;
    convert_case(sym, lower, upper);
    for (int kc = _min_keycode; kc <= _max_keycode; ++kc) {
      if (_is_spare(kc)) continue;
      const xcb_keysym_t now = _keysym_now(kc, state);
      if (now == sym) return Target{static_cast<xcb_keycode_t>(kc), 0};
      // A shortcut acts on the letter whatever its case: the viewer's Shift stays as it is.
      if (shortcut && lower != upper && (now == lower || now == upper) &&
          (_keysym_at(kc, 1) == lower || _keysym_at(kc, 2) == upper))
        return Target{static_cast<xcb_keycode_t>(kc), 0};
    }
    // Function, cursor and modifier keys go with whatever the viewer holds (Shift+Tab is
    // not ISO_Left_Tab): any key carrying the keysym, pressed as it is.
    if (is_function_key(sym)) {
      for (int kc = _min_keycode; kc <= _max_keycode; ++kc)
        for (int level = 1; level <= 4 && !_is_spare(kc); ++level)
          if (_keysym_at(kc, level) == sym) return Target{static_cast<xcb_keycode_t>(kc), 0};
      return std::nullopt;
    }
    const bool shift_active = state.mask & XCB_MOD_MASK_SHIFT;
    const bool level3_active = _row_active(state, _level3_row);
    std::optional<Target> best;
    int best_cost = 0;
    for (int kc = _min_keycode; kc <= _max_keycode; ++kc) {
      if (_is_spare(kc)) continue;
      for (int level = 1; level <= 4; ++level) {
        if (_keysym_at(kc, level) != sym) continue;
        if (level >= 3 && !_has_level3(kc)) continue;
        const bool shift = needs_shift(level) != _shift_inverted(kc, level, state);
        const bool level3 = needs_level3(level);
        if (shift && !shift_active && !_shift_keycode) continue;
        if (level3 && !level3_active && !_level3_keycode) continue;
        const int cost = (shift != shift_active) + (level3 != level3_active);
        if (!best || cost < best_cost || (cost == best_cost && level < best->level)) {
          best = Target{static_cast<xcb_keycode_t>(kc), level};
          best_cost = cost;
        }
      }
    }
    return best;
  }

  // A spare keycode carrying `sym`: one that already does, else a free one, else the least
  // recently used one that is not held. Nothing when all are held (or there are none).
  std::optional<xcb_keycode_t> _spare_for(xcb_keysym_t sym) {
    Spare* chosen = nullptr;
    for (auto& spare : _spares) {
      if (spare.keysym == sym) {
        spare.used = ++_use_clock;
        return spare.keycode;
      }
    }
    for (auto& spare : _spares) {
      if (_keycode_held(spare.keycode)) continue;
      if (!chosen || (spare.keysym == NO_SYMBOL) > (chosen->keysym == NO_SYMBOL) ||
          ((spare.keysym == NO_SYMBOL) == (chosen->keysym == NO_SYMBOL) && spare.used < chosen->used))
        chosen = &spare;
    }
    if (!chosen) return std::nullopt;
    const xcb_keysym_t syms[2] = {sym, sym};
    xcb_change_keyboard_mapping(_conn, 1, chosen->keycode, 2, syms);
    chosen->keysym = sym;
    chosen->used = ++_use_clock;
    return chosen->keycode;
  }

  void _restore_spares() {
    for (auto& spare : _spares) {
      if (spare.keysym == NO_SYMBOL || _keycode_held(spare.keycode)) continue;
      const xcb_keysym_t syms[2] = {NO_SYMBOL, NO_SYMBOL};
      xcb_change_keyboard_mapping(_conn, 1, spare.keycode, 2, syms);
      spare.keysym = NO_SYMBOL;
    }
  }

  void _fake(std::uint8_t type, std::uint8_t detail, std::int16_t x = 0, std::int16_t y = 0) {
    xcb_test_fake_input(_conn, type, detail, XCB_CURRENT_TIME, type == XCB_MOTION_NOTIFY ? _root : XCB_NONE,
                        x, y, 0);
  }

  // Presses a key at a level with exactly the Shift and level-3 state that level needs: the
  // missing modifiers go down around the key, the held ones that would change the level go up
  // for it and down again after it. Level 0 presses the key as it is.
  void _press(xcb_keycode_t keycode, int level, const XState& state) {
    std::vector<xcb_keycode_t> pressed, released;
    if (level > 0) {
      const bool want_shift = needs_shift(level) != _shift_inverted(keycode, level, state);
      const bool want_level3 = needs_level3(level);
      auto adjust = [&](int row, bool want, xcb_keycode_t key) {
        const bool active = _row_active(state, row);
        if (want && !active && key) pressed.push_back(key);
        if (!want && active)
          for (int i = 0; i < _per_modifier; ++i) {
            const xcb_keycode_t kc = _modmap[row * _per_modifier + i];
            if (kc && state.down(kc) && std::find(released.begin(), released.end(), kc) == released.end())
              released.push_back(kc);
          }
      };
      adjust(SHIFT_ROW, want_shift, _shift_keycode);
      adjust(_level3_row, want_level3, _level3_keycode);
    }
    for (xcb_keycode_t kc : released) _fake(XCB_KEY_RELEASE, kc);
    for (xcb_keycode_t kc : pressed) _fake(XCB_KEY_PRESS, kc);
    _fake(XCB_KEY_PRESS, keycode);
    for (auto it = pressed.rbegin(); it != pressed.rend(); ++it) _fake(XCB_KEY_RELEASE, *it);
    for (auto it = released.rbegin(); it != released.rend(); ++it) _fake(XCB_KEY_PRESS, *it);
  }

  std::vector<Held>::iterator _find_held(std::uint32_t keysym) {
    return std::find_if(_pressed.begin(), _pressed.end(),
                        [&](const Held& h) { return h.qnum == 0 && h.keysym == keysym; });
  }

  // Releases what the press of `keysym` holds; the key goes up once no other held keysym
  // shares its keycode.
  void _release_key(std::uint32_t keysym) {
    auto held = _find_held(keysym);
    if (held == _pressed.end()) return;  // a release without a press
    _release_held(held);
  }

  void _release_held(std::vector<Held>::iterator held) {
    const xcb_keycode_t keycode = held->keycode;
    _pressed.erase(held);
    if (!_keycode_held(keycode)) _fake(XCB_KEY_RELEASE, keycode);
  }

  std::string _display;
  bool _swap_ctrl_cmd;
  xcb_connection_t* _conn = nullptr;
  bool _tried = false;
  bool _warned = false;
  xcb_window_t _root = 0;

  int _min_keycode = 8;
  int _max_keycode = 255;
  int _per = 0;                    // keysyms per keycode
  std::vector<xcb_keysym_t> _map;  // the keyboard map from _min_keycode on
  int _per_modifier = 0;
  std::vector<xcb_keycode_t> _modmap;  // 8 rows of _per_modifier keycodes
  xcb_keycode_t _shift_keycode = 0;
  xcb_keycode_t _level3_keycode = 0;
  int _level3_row = -1;
  int _numlock_row = -1;
  bool _evdev_keycodes = false;
  std::vector<Spare> _spares;
  std::uint64_t _use_clock = 0;

  std::vector<Held> _pressed;  // insertion order
  std::uint8_t _mask = 0;
  std::optional<std::pair<double, double>> _pos;
};

}  // namespace

std::unique_ptr<veralume::InputInjector> make_injector(const std::string& display, bool swap_ctrl_cmd) {
  return std::make_unique<Injector>(display, swap_ctrl_cmd);
}

}  // namespace x11

std::unique_ptr<InputInjector> make_input_injector(bool swap_ctrl_cmd) {
  return x11::make_injector({}, swap_ctrl_cmd);
}

}  // namespace veralume
