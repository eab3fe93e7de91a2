// The X11 injector against a real X server (Xvfb): a small X client with a focused
// full-screen window records what arrives and turns key presses back into text.
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "common/rfb.h"
#include "common/utf8.h"
#include "server/log.h"
#include "server/input/platform/linux/input_x11.h"
#include "support/keysym_text.h"
#include "support/process.h"

using namespace veralume;
using namespace std::chrono_literals;
using veralume::testing::keysym_char;

namespace {

std::string hex(std::uint32_t v) {
  char buf[16];
  std::snprintf(buf, sizeof buf, "%x", v);
  return buf;
}

// A client with one focused window covering the screen. Events are read only inside
// wait_until, so a test can inject first and look afterwards.
class XClient {
 public:
  explicit XClient(const std::string& display) {
    _conn = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(_conn)) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(_conn)).data;
    _window = xcb_generate_id(_conn);
    const std::uint32_t values[] = {
        1, XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
               XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(_conn, XCB_COPY_FROM_PARENT, _window, screen->root, 0, 0, screen->width_in_pixels,
                      screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(_conn, _window);
    xcb_flush(_conn);
    _syms = xcb_key_symbols_alloc(_conn);
    // Takes the map now: xcb_refresh_keyboard_mapping ignores a map still being fetched.
    xcb_key_symbols_get_keysym(_syms, xcb_get_setup(_conn)->min_keycode, 0);
    _ready = wait_until([&] { return _mapped; }, 5s);
    xcb_set_input_focus(_conn, XCB_INPUT_FOCUS_POINTER_ROOT, _window, XCB_CURRENT_TIME);
    sync();
  }
  ~XClient() {
    if (_syms) xcb_key_symbols_free(_syms);
    if (_conn) xcb_disconnect(_conn);
  }

  bool ok() const { return _ready; }
  xcb_connection_t* connection() { return _conn; }

  // Reads events until `done` holds, for at most `timeout`.
  bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5s) {
    const auto deadline = std::chrono::steady_clock::now() + timeout;
    while (!done()) {
      if (xcb_connection_has_error(_conn) || std::chrono::steady_clock::now() > deadline) return false;
      xcb_generic_event_t* event = xcb_poll_for_event(_conn);
      if (!event) {
        std::this_thread::sleep_for(2ms);
        continue;
      }
      handle(event);
      std::free(event);
    }
    return true;
  }

  // Waits until `count` events have arrived, then a little longer to catch extras.
  bool wait_for_events(std::size_t count) {
    const bool arrived = wait_until([&] { return events.size() >= count; });
    wait_until([] { return false; }, 100ms);
    return arrived;
  }

  void sync() { std::free(xcb_get_input_focus_reply(_conn, xcb_get_input_focus(_conn), nullptr)); }

  // Keys held at the server, as keycodes.
  std::vector<int> keys_down() {
    std::vector<int> down;
    auto* reply = xcb_query_keymap_reply(_conn, xcb_query_keymap(_conn), nullptr);
    if (!reply) return down;
    for (int kc = 0; kc < 256; ++kc)
      if (reply->keys[kc / 8] & (1 << (kc % 8))) down.push_back(kc);
    std::free(reply);
    return down;
  }

  // Keycodes without any keysym.
  int empty_keycodes() {
    const xcb_setup_t* setup = xcb_get_setup(_conn);
    auto* reply = xcb_get_keyboard_mapping_reply(
        _conn, xcb_get_keyboard_mapping(_conn, setup->min_keycode, setup->max_keycode - setup->min_keycode + 1),
        nullptr);
    int empty = 0;
    if (!reply) return -1;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    for (int kc = 0; kc <= setup->max_keycode - setup->min_keycode; ++kc) {
      bool none = true;
      for (int col = 0; col < reply->keysyms_per_keycode; ++col)
        none = none && syms[kc * reply->keysyms_per_keycode + col] == 0;
      empty += none;
    }
    std::free(reply);
    return empty;
  }

  // The first keycode without keysyms, or 0.
  int first_empty_keycode() {
    const xcb_setup_t* setup = xcb_get_setup(_conn);
    auto* reply = xcb_get_keyboard_mapping_reply(
        _conn, xcb_get_keyboard_mapping(_conn, setup->min_keycode, setup->max_keycode - setup->min_keycode + 1),
        nullptr);
    if (!reply) return 0;
    const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(reply);
    int found = 0;
    for (int kc = 0; kc <= setup->max_keycode - setup->min_keycode && !found; ++kc) {
      bool none = true;
      for (int col = 0; col < reply->keysyms_per_keycode; ++col)
        none = none && syms[kc * reply->keysyms_per_keycode + col] == 0;
      if (none) found = kc + setup->min_keycode;
    }
    std::free(reply);
    return found;
  }

  std::string text;                 // what the key presses typed, UTF-8
  std::vector<std::string> events;  // "kp:<base keysym>", "kr:...", "bp:<button>@x,y", "br:...", "mv@x,y[+b1]"

 private:
  void handle(xcb_generic_event_t* event) {
    switch (event->response_type & 0x7F) {
      case XCB_MAP_NOTIFY:
        _mapped = true;
        break;
      case XCB_MAPPING_NOTIFY:
        xcb_refresh_keyboard_mapping(_syms, reinterpret_cast<xcb_mapping_notify_event_t*>(event));
        break;
      case XCB_KEY_PRESS:
      case XCB_KEY_RELEASE: {
        auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
        const bool press = (event->response_type & 0x7F) == XCB_KEY_PRESS;
        events.push_back((press ? "kp:" : "kr:") + hex(xcb_key_symbols_get_keysym(_syms, key->detail, 0)));
        if (!press) break;
        const int shift = (key->state & XCB_MOD_MASK_SHIFT) ? 1 : 0;
        const int col = (key->state & XCB_MOD_MASK_5) ? 4 + shift : shift;
        xcb_keysym_t ks = xcb_key_symbols_get_keysym(_syms, key->detail, col);
        if (ks == 0 && (col & 1)) ks = xcb_key_symbols_get_keysym(_syms, key->detail, col - 1);
        if (auto ch = keysym_char(ks)) append_utf8(text, *ch);
        break;
      }
      case XCB_BUTTON_PRESS:
      case XCB_BUTTON_RELEASE: {
        auto* button = reinterpret_cast<xcb_button_press_event_t*>(event);
        const bool press = (event->response_type & 0x7F) == XCB_BUTTON_PRESS;
        events.push_back((press ? "bp:" : "br:") + std::to_string(button->detail) + "@" +
                         std::to_string(button->root_x) + "," + std::to_string(button->root_y));
        break;
      }
      case XCB_MOTION_NOTIFY: {
        auto* motion = reinterpret_cast<xcb_motion_notify_event_t*>(event);
        events.push_back("mv@" + std::to_string(motion->root_x) + "," + std::to_string(motion->root_y) +
                         ((motion->state & XCB_BUTTON_MASK_1) ? "+b1" : ""));
        break;
      }
      default: break;
    }
  }

  xcb_connection_t* _conn = nullptr;
  xcb_window_t _window = 0;
  xcb_key_symbols_t* _syms = nullptr;
  bool _mapped = false;
  bool _ready = false;
};

class X11Input : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    _xvfb = new veralume::testing::XvfbServer(640, 480);
    // Xvfb resets, dropping connections being set up, whenever its last client leaves; a
    // connection held for the whole suite keeps it from doing so between the tests.
    if (_xvfb->ok()) _keeper = xcb_connect(_xvfb->display().c_str(), nullptr);
  }
  static void TearDownTestSuite() {
    if (_keeper) xcb_disconnect(_keeper);
    _keeper = nullptr;
    delete _xvfb;
    _xvfb = nullptr;
  }

  void SetUp() override {
    ASSERT_TRUE(_xvfb->ok()) << "Xvfb did not start";
    client = std::make_unique<XClient>(_xvfb->display());
    ASSERT_TRUE(client->ok()) << "connection error " << xcb_connection_has_error(client->connection());
    empty_before = client->empty_keycodes();
  }

  void TearDown() override {
    if (!client || !client->ok()) return;
    injector.reset();  // releases everything it holds and restores the spare keycodes
    // The injector's last requests may still be on their way through its closed connection.
    client->wait_until([&] { return client->keys_down().empty() && client->empty_keycodes() == empty_before; }, 2s);
    EXPECT_EQ(client->keys_down(), std::vector<int>{});
    EXPECT_EQ(client->empty_keycodes(), empty_before) << "spare keycodes not restored";
  }

  void make(bool swap = false) { injector = x11::make_injector(_xvfb->display(), swap); }

  void type(std::u32string_view text) {
    for (char32_t ch : text) {
      injector->key(rfb::char_to_keysym(ch), true);
      injector->key(rfb::char_to_keysym(ch), false);
    }
  }

  static veralume::testing::XvfbServer* _xvfb;
  static xcb_connection_t* _keeper;
  std::unique_ptr<XClient> client;
  std::unique_ptr<InputInjector> injector;
  int empty_before = 0;
};

veralume::testing::XvfbServer* X11Input::_xvfb = nullptr;
xcb_connection_t* X11Input::_keeper = nullptr;

TEST_F(X11Input, TypedTextArrivesExactly) {
  make();
  const std::string expected = "Hello, World! \u00e9\u20ac";
  type(U"Hello, World! \u00e9\u20ac");
  EXPECT_TRUE(client->wait_until([&] { return client->text.size() >= expected.size(); }));
  EXPECT_EQ(client->text, expected);
  EXPECT_EQ(client->keys_down(), std::vector<int>{});  // no Shift left behind
  // The same characters again reuse the spare keycodes; a legacy keysym works as well.
  injector->key(0x20AC, true);
  injector->key(0x20AC, false);
  type(U"\u00e9~");
  EXPECT_TRUE(client->wait_until([&] { return client->text.size() >= expected.size() + 6; }));
  EXPECT_EQ(client->text, expected + "\u20ac\u00e9~");
}

TEST_F(X11Input, HeldModifiersAreNeitherPressedAgainNorReleased) {
  make();
  injector->key(rfb::XK_Shift_L, true);
  type(U"A!");
  injector->key(rfb::XK_Shift_L, false);
  ASSERT_TRUE(client->wait_for_events(6));
  EXPECT_EQ(client->events, (std::vector<std::string>{"kp:ffe1", "kp:61", "kr:61", "kp:31", "kr:31", "kr:ffe1"}));
  EXPECT_EQ(client->text, "A!");
  // Without a held Shift, the injector presses one around the key and lets it go at once.
  client->events.clear();
  injector->key('?', true);
  ASSERT_TRUE(client->wait_for_events(3));
  EXPECT_EQ(client->events, (std::vector<std::string>{"kp:ffe1", "kp:2f", "kr:ffe1"}));
  injector->key('?', false);
  ASSERT_TRUE(client->wait_for_events(4));
  EXPECT_EQ(client->text, "A!?");
}

TEST_F(X11Input, LevelsThreeAndFourPressIsoLevel3ShiftAroundTheKey) {
  // A key with four levels of group 1 (core columns 0, 1, 4 and 5).
  const int kc = client->first_empty_keycode();
  ASSERT_NE(kc, 0);
  const xcb_keysym_t four[6] = {'z', 'Z', 'z', 'Z', 0xE9, 0xC9};
  xcb_change_keyboard_mapping(client->connection(), 1, static_cast<xcb_keycode_t>(kc), 6, four);
  client->sync();
  make();
  injector->key(0xE9, true);
  injector->key(0xE9, false);
  injector->key(0xC9, true);
  injector->key(0xC9, false);
  injector->key(rfb::XK_ISO_Level3_Shift, true);  // held by the viewer: not pressed again
  injector->key(0xE9, true);
  injector->key(0xE9, false);
  injector->key(rfb::XK_ISO_Level3_Shift, false);
  const std::vector<std::string> expected = {
      "kp:fe03", "kp:7a",   "kr:fe03", "kr:7a",                        // level 3
      "kp:ffe1", "kp:fe03", "kp:7a",   "kr:fe03", "kr:ffe1", "kr:7a",  // level 4
      "kp:fe03", "kp:7a",   "kr:7a",   "kr:fe03",                      // level 3, modifier held
  };
  ASSERT_TRUE(client->wait_for_events(expected.size()));
  EXPECT_EQ(client->events, expected);
  const xcb_keysym_t none[6] = {};
  xcb_change_keyboard_mapping(client->connection(), 1, static_cast<xcb_keycode_t>(kc), 6, none);
  client->sync();
}

TEST_F(X11Input, SwapExchangesControlAndSuper) {
  make(true);
  injector->key(rfb::XK_Control_L, true);
  injector->key(rfb::XK_Control_L, false);
  injector->key(rfb::XK_Super_R, true);
  injector->key(rfb::XK_Super_R, false);
  ASSERT_TRUE(client->wait_for_events(4));
  EXPECT_EQ(client->events, (std::vector<std::string>{"kp:ffeb", "kr:ffeb", "kp:ffe4", "kr:ffe4"}));
}

TEST_F(X11Input, UntranslatableKeysymsAreDropped) {
  make();
  for (std::uint32_t ks : {0x0100D800u, 0x01110000u, 0u, 0x00FFFFFFu, 0x01000001u}) {
    injector->key(ks, true);
    injector->key(ks, false);
  }
  injector->key('q', true);
  injector->key('q', false);
  ASSERT_TRUE(client->wait_for_events(2));
  EXPECT_EQ(client->events, (std::vector<std::string>{"kp:71", "kr:71"}));
}

TEST_F(X11Input, ClicksDragsAndWheelArriveAtTheirPositions) {
  make();
  injector->pointer(0, 100.4, 200.6);
  injector->pointer(rfb::BTN_LEFT, 100.4, 200.6);
  injector->pointer(0, 100.4, 200.6);
  // A double click elsewhere.
  for (std::uint8_t mask : {1, 0, 1, 0}) injector->pointer(mask, 300, 310);
  // A drag.
  injector->pointer(rfb::BTN_LEFT, 10, 10);
  injector->pointer(rfb::BTN_LEFT, 50, 60);
  injector->pointer(0, 50, 60);
  // Right and middle, then one notch of each wheel direction.
  injector->pointer(rfb::BTN_RIGHT, 50, 60);
  injector->pointer(rfb::BTN_MIDDLE, 50, 60);
  injector->pointer(0, 50, 60);
  for (std::uint8_t mask : {8, 0, 16, 16, 0, 32, 0, 64, 0}) injector->pointer(mask, 50, 60);
  const std::vector<std::string> expected = {
      "mv@100,201", "bp:1@100,201", "br:1@100,201",                           // click
      "mv@300,310", "bp:1@300,310", "br:1@300,310", "bp:1@300,310", "br:1@300,310",  // double click
      "mv@10,10", "bp:1@10,10", "mv@50,60+b1", "br:1@50,60",                  // drag
      "bp:3@50,60", "bp:2@50,60", "br:3@50,60", "br:2@50,60",                 // right, middle
      "bp:4@50,60", "br:4@50,60", "bp:5@50,60", "br:5@50,60",                 // wheel
      "bp:6@50,60", "br:6@50,60", "bp:7@50,60", "br:7@50,60",
  };
  ASSERT_TRUE(client->wait_for_events(expected.size()));
  EXPECT_EQ(client->events, expected);
}

TEST_F(X11Input, ReleaseAllReleasesHeldKeysAndButtons) {
  make();
  injector->key('x', true);
  injector->key(0xE9, true);  // held on a spare keycode
  injector->key(rfb::XK_Control_R, true);
  injector->pointer(rfb::BTN_LEFT | rfb::BTN_RIGHT, 30, 40);
  ASSERT_TRUE(client->wait_for_events(6));
  EXPECT_EQ(client->keys_down().size(), 3u);
  client->events.clear();
  injector->release_all();
  ASSERT_TRUE(client->wait_for_events(5));
  EXPECT_EQ(client->events, (std::vector<std::string>{"kr:78", "kr:e9", "kr:ffe4", "br:1@30,40", "br:3@30,40"}));
  client->sync();
  EXPECT_EQ(client->keys_down(), std::vector<int>{});
  EXPECT_EQ(client->empty_keycodes(), empty_before);
  // Nothing is held any more: the releases the viewer still sends do nothing.
  client->events.clear();
  injector->key('x', false);
  injector->pointer(0, 30, 40);
  injector->release_all();
  client->wait_until([] { return false; }, 300ms);
  EXPECT_EQ(client->events, std::vector<std::string>{});
}

// The same server with another keyboard layout (setxkbmap), put back to us afterwards.
class X11Layouts : public X11Input {
 protected:
  void layout(const std::string& name) {
    auto result = veralume::testing::run_command({"setxkbmap", name}, 10s, {{"DISPLAY", _xvfb->display()}});
    ASSERT_EQ(result.status, 0) << result.output;
    client->sync();
  }
  void TearDown() override {
    injector.reset();
    layout("us");
    X11Input::TearDown();
  }
  // What a viewer with a US keyboard sends for a character: Shift around upper-case letters
  // and shifted symbols, held through the key's press and release.
  void type_us(std::u32string_view text) {
    static const std::u32string shifted = U"~!@#$%^&*()_+{}|:\"<>?";
    for (char32_t ch : text) {
      const bool shift = (ch >= U'A' && ch <= U'Z') || shifted.find(ch) != std::u32string::npos;
      const std::uint32_t keysym = ch == U'\u20AC' ? 0x20AC : rfb::char_to_keysym(ch);
      if (shift) injector->key(rfb::XK_Shift_L, true);
      injector->key(keysym, true);
      injector->key(keysym, false);
      if (shift) injector->key(rfb::XK_Shift_L, false);
    }
  }
};

std::u32string printable_ascii() {
  std::u32string all;
  for (char32_t c = 0x20; c < 0x7F; ++c) all.push_back(c);
  return all + U"\u00e9\u00e0\u00e7\u20ac\u00df";
}

// Every printable ASCII character and a few accented ones and symbols, typed as a US viewer
// sends them (the viewer's Shift held for '@' and the like), arrive exactly whatever the host's
// layout: a character on the host's AltGr level goes without the viewer's Shift, one the
// layout lacks goes through a spare keycode. No key is left down.
TEST_F(X11Layouts, EveryCharacterArrivesExactlyOnEachLayout) {
  const std::u32string text = printable_ascii();
  std::string expected;
  for (char32_t c : text) append_utf8(expected, c);
  for (const char* name : {"fr", "de", "gb", "us"}) {
    SCOPED_TRACE(name);
    layout(name);
    make();
    client->text.clear();
    type_us(text);
    EXPECT_TRUE(client->wait_until([&] { return client->text.size() >= expected.size(); }));
    EXPECT_EQ(client->text, expected);
    client->sync();
    EXPECT_EQ(client->keys_down(), std::vector<int>{});
    injector.reset();
  }
}

// The viewer's own modifiers are left alone where they do not change the character: Shift with
// an arrow or Tab still selects, Control with a letter is a shortcut on the key that carries
// that letter on the host (Control+Z on a German keyboard is the key labelled Z), and with
// Control held a letter keeps the viewer's Shift whatever case the viewer sent.
TEST_F(X11Layouts, ShortcutsAndShiftedKeysKeepTheViewersModifiers) {
  layout("de");
  make();
  injector->key(rfb::XK_Shift_L, true);
  for (std::uint32_t ks : {rfb::XK_Right, rfb::XK_Tab}) {
    injector->key(ks, true);
    injector->key(ks, false);
  }
  injector->key(rfb::XK_Shift_L, false);
  injector->key(rfb::XK_Control_L, true);
  injector->key('z', true);
  injector->key('z', false);
  injector->key(rfb::XK_Shift_L, true);
  injector->key('z', true);  // Control+Shift+z as some viewers send it
  injector->key('z', false);
  injector->key('Z', true);
  injector->key('Z', false);
  injector->key(rfb::XK_Shift_L, false);
  injector->key(rfb::XK_Control_L, false);
  const std::vector<std::string> expected = {
      "kp:ffe1", "kp:ff53", "kr:ff53", "kp:ff09", "kr:ff09", "kr:ffe1",  // no Shift let go
      "kp:ffe3", "kp:7a",   "kr:7a",                                     // the key that says z
      "kp:ffe1", "kp:7a",   "kr:7a",   "kp:7a",   "kr:7a",   "kr:ffe1", "kr:ffe3"};
  ASSERT_TRUE(client->wait_for_events(expected.size()));
  EXPECT_EQ(client->events, expected);
  EXPECT_EQ(client->text, "zZZ");
}

// Caps Lock on the host turns Shift around for letters: a lower-case letter is typed with
// Shift, an upper-case one without; symbols do not change.
TEST_F(X11Layouts, CapsLockOnTheHostIsTakenIntoAccount) {
  layout("us");
  make();
  injector->key(rfb::XK_Caps_Lock, true);
  injector->key(rfb::XK_Caps_Lock, false);
  type_us(U"aB1");
  injector->key(rfb::XK_Caps_Lock, true);
  injector->key(rfb::XK_Caps_Lock, false);
  const std::vector<std::string> expected = {
      "kp:ffe5", "kr:ffe5",                                          // Caps Lock on
      "kp:ffe1", "kp:61",   "kr:ffe1", "kr:61",                      // a: Shift added
      "kp:ffe1", "kr:ffe1", "kp:62",   "kp:ffe1", "kr:62", "kr:ffe1",  // B: the viewer's Shift lifted
      "kp:31",   "kr:31",   "kp:ffe5", "kr:ffe5"};
  ASSERT_TRUE(client->wait_for_events(expected.size()));
  EXPECT_EQ(client->events, expected);
}

// Keys by position: the scan code picks the host's key, and the host's layout decides what it
// types, dead keys included; a code without a host key goes by its keysym.
TEST_F(X11Layouts, KeysByPositionUseTheHostsLayout) {
  layout("fr");
  make();
  auto tap = [&](std::uint32_t qnum, std::uint32_t keysym) {
    injector->key_code(qnum, keysym, true);
    injector->key_code(qnum, keysym, false);
  };
  tap(0x10, 'a');  // where a US keyboard has Q, a French one has A
  injector->key_code(0x2A, rfb::XK_Shift_L, true);
  tap(0x02, '1');  // Shift + the first digit key: 1 on a French keyboard
  injector->key_code(0x2A, rfb::XK_Shift_L, false);
  tap(0x1A, 0xFE52);  // the dead circumflex, then e
  tap(0x12, 'e');
  tap(0x7F, 'x');  // no key there: by keysym
  const std::vector<std::string> expected = {"kp:61",   "kr:61",   "kp:ffe1", "kp:26",   "kr:26", "kr:ffe1",
                                             "kp:fe52", "kr:fe52", "kp:65",   "kr:65",   "kp:78", "kr:78"};
  ASSERT_TRUE(client->wait_for_events(expected.size()));
  EXPECT_EQ(client->events, expected);
  EXPECT_EQ(client->text, "a1ex");  // the client here does not compose
  // Held by position, released by release_all.
  injector->key_code(0x1D, rfb::XK_Control_L, true);
  injector->key_code(0x1E, 'q', true);
  client->sync();
  ASSERT_TRUE(client->wait_for_events(expected.size() + 2));
  injector->release_all();
  ASSERT_TRUE(client->wait_for_events(expected.size() + 4));
  EXPECT_EQ(client->keys_down(), std::vector<int>{});
}

TEST(X11InputNoDisplay, DropsEventsAndWarnsOnce) {
  static std::mutex lock;
  static std::vector<std::string> warnings;
  log::controller().add_handler([](const log::Record& r) {
    std::lock_guard guard(lock);
    if (r.level == log::Level::Warning) warnings.push_back(r.message);
  });
  struct stat st {};
  ASSERT_NE(stat("/tmp/.X11-unix/X1999", &st), 0);
  auto injector = x11::make_injector(":1999");
  injector->key('a', true);
  injector->pointer(1, 5, 5);
  injector->key('a', false);
  injector->release_all();
  std::lock_guard guard(lock);
  int count = 0;
  for (const auto& w : warnings) count += w.find("Cannot open X display \":1999\"") != std::string::npos;
  EXPECT_EQ(count, 1);
}

}  // namespace
