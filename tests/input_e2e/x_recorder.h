// A recording X client for end-to-end input tests and the input latency benchmark.
//
// It maps one override-redirect window covering the whole screen, gives it the input focus and
// records, on a thread of its own, every key, button and motion event the window receives, with
// the moment of receipt. Key presses are also turned back into text the way a client does: the
// keysym at the level the event's modifier state selects (Shift, and Mod5 for level 3), then the
// keysym's character (Latin-1 keysyms are their own character, 0x01000000 + c is U+c, EuroSign is
// U+20AC). A second connection answers queries (keys held, pointer position and buttons) and
// changes the window's colour so that the screen changes. Key auto-repeat is turned off on the
// X server, so that every key event recorded is one that was injected.
#pragma once

#include <poll.h>
#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <functional>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/rfb.h"
#include "common/utf8.h"
#include "support/keysym_text.h"

namespace veralume::testing {

struct XInputEvent {
  enum Kind { key_press, key_release, button_press, button_release, motion };
  Kind kind = key_press;
  int keycode = 0;
  std::uint32_t keysym = 0;  // keys: the keysym of the level the modifier state selects
  int button = 0;            // buttons
  int x = 0, y = 0;          // root coordinates
  std::uint16_t state = 0;   // modifier and button state before the event
  std::uint32_t server_time = 0;  // the X server's timestamp, in milliseconds
  std::chrono::steady_clock::time_point received;
};

class XRecorder {
 public:
  explicit XRecorder(const std::string& display) {
    _conn = xcb_connect(display.c_str(), nullptr);
    _query = xcb_connect(display.c_str(), nullptr);
    if (xcb_connection_has_error(_conn) || xcb_connection_has_error(_query)) return;
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(_conn)).data;
    _root = screen->root;
    _width = screen->width_in_pixels;
    _height = screen->height_in_pixels;
    _window = xcb_generate_id(_conn);
    const std::uint32_t values[] = {
        0x202020, 1,
        XCB_EVENT_MASK_KEY_PRESS | XCB_EVENT_MASK_KEY_RELEASE | XCB_EVENT_MASK_BUTTON_PRESS |
            XCB_EVENT_MASK_BUTTON_RELEASE | XCB_EVENT_MASK_POINTER_MOTION | XCB_EVENT_MASK_STRUCTURE_NOTIFY};
    xcb_create_window(_conn, XCB_COPY_FROM_PARENT, _window, _root, 0, 0, _width, _height, 0,
                      XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXEL | XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
    xcb_map_window(_conn, _window);
    xcb_flush(_conn);
    _syms = xcb_key_symbols_alloc(_conn);
    // Fetch the map now: a refresh is ignored while the first fetch is still outstanding.
    xcb_key_symbols_get_keysym(_syms, xcb_get_setup(_conn)->min_keycode, 0);
    // Wait for the window to be viewable before focusing it.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    bool mapped = false;
    while (!mapped && std::chrono::steady_clock::now() < deadline && !xcb_connection_has_error(_conn)) {
      xcb_generic_event_t* event = xcb_poll_for_event(_conn);
      if (!event) {
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
        continue;
      }
      mapped = (event->response_type & 0x7F) == XCB_MAP_NOTIFY;
      std::free(event);
    }
    if (!mapped) return;
    xcb_set_input_focus(_conn, XCB_INPUT_FOCUS_POINTER_ROOT, _window, XCB_CURRENT_TIME);
    // A key held longer than the repeat delay must not add presses of its own.
    const std::uint32_t repeat_off = XCB_AUTO_REPEAT_MODE_OFF;
    xcb_change_keyboard_control(_conn, XCB_KB_AUTO_REPEAT_MODE, &repeat_off);
    std::free(xcb_get_input_focus_reply(_conn, xcb_get_input_focus(_conn), nullptr));
    if (pipe(_stop) != 0) return;
    _thread = std::thread([this] { _run(); });
    _ok = true;
  }

  ~XRecorder() {
    if (_thread.joinable()) {
      const char byte = 0;
      (void)!write(_stop[1], &byte, 1);
      _thread.join();
    }
    if (_stop[0] >= 0) close(_stop[0]);
    if (_stop[1] >= 0) close(_stop[1]);
    if (_syms) xcb_key_symbols_free(_syms);
    if (_conn) xcb_disconnect(_conn);
    if (_query) xcb_disconnect(_query);
  }

  XRecorder(const XRecorder&) = delete;
  XRecorder& operator=(const XRecorder&) = delete;

  bool ok() const { return _ok; }
  int width() const { return _width; }
  int height() const { return _height; }

  std::vector<XInputEvent> events() const {
    std::lock_guard lock(_lock);
    return _events;
  }
  std::size_t count() const {
    std::lock_guard lock(_lock);
    return _events.size();
  }
  // What the key presses typed, as UTF-8.
  std::string text() const {
    std::lock_guard lock(_lock);
    return _text;
  }
  void clear() {
    std::lock_guard lock(_lock);
    _events.clear();
    _text.clear();
  }

  // Waits until `done` holds for the events so far; false on time-out.
  bool wait_for(const std::function<bool(const std::vector<XInputEvent>&)>& done,
                std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(_lock);
    return _changed.wait_for(lock, timeout, [&] { return done(_events); });
  }
  bool wait_for_count(std::size_t n, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    return wait_for([n](const std::vector<XInputEvent>& e) { return e.size() >= n; }, timeout);
  }
  bool wait_for_text(std::size_t utf8_bytes, std::chrono::milliseconds timeout = std::chrono::seconds(10)) const {
    std::unique_lock lock(_lock);
    return _changed.wait_for(lock, timeout, [&] { return _text.size() >= utf8_bytes; });
  }

  // Keycodes the X server reports as held.
  std::vector<int> keys_down() {
    std::vector<int> down;
    auto* reply = xcb_query_keymap_reply(_query, xcb_query_keymap(_query), nullptr);
    if (!reply) return down;
    for (int kc = 0; kc < 256; ++kc)
      if (reply->keys[kc / 8] & (1 << (kc % 8))) down.push_back(kc);
    std::free(reply);
    return down;
  }

  struct Pointer {
    int x = -1, y = -1;
    std::uint16_t mask = 0;  // key and button state
    std::uint16_t buttons() const {
      return mask & (XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_2 | XCB_BUTTON_MASK_3 | XCB_BUTTON_MASK_4 |
                     XCB_BUTTON_MASK_5);
    }
  };
  Pointer pointer() {
    Pointer p;
    if (auto* reply = xcb_query_pointer_reply(_query, xcb_query_pointer(_query, _root), nullptr)) {
      p = Pointer{reply->root_x, reply->root_y, reply->mask};
      std::free(reply);
    }
    return p;
  }
  void warp_pointer(int x, int y) {
    xcb_warp_pointer(_query, XCB_NONE, _root, 0, 0, 0, 0, static_cast<std::int16_t>(x), static_cast<std::int16_t>(y));
    sync();
  }
  // Repaints the window in a new colour (the screen changes).
  void repaint(std::uint32_t rgb) {
    xcb_change_window_attributes(_query, _window, XCB_CW_BACK_PIXEL, &rgb);
    xcb_clear_area(_query, 0, _window, 0, 0, 0, 0);
    sync();
  }
  // A round trip on the query connection: its requests have been processed.
  void sync() { std::free(xcb_get_input_focus_reply(_query, xcb_get_input_focus(_query), nullptr)); }
  xcb_connection_t* query_connection() { return _query; }
  xcb_window_t root() const { return _root; }

 private:
  void _run() {
    const int fd = xcb_get_file_descriptor(_conn);
    for (;;) {
      while (xcb_generic_event_t* event = xcb_poll_for_event(_conn)) {
        const auto now = std::chrono::steady_clock::now();
        _handle(event, now);
        std::free(event);
      }
      if (xcb_connection_has_error(_conn)) return;
      pollfd fds[2] = {{fd, POLLIN, 0}, {_stop[0], POLLIN, 0}};
      if (poll(fds, 2, -1) < 0) continue;
      if (fds[1].revents) return;
    }
  }

  void _handle(xcb_generic_event_t* event, std::chrono::steady_clock::time_point now) {
    XInputEvent e;
    e.received = now;
    switch (event->response_type & 0x7F) {
      case XCB_MAPPING_NOTIFY:
        xcb_refresh_keyboard_mapping(_syms, reinterpret_cast<xcb_mapping_notify_event_t*>(event));
        return;
      case XCB_KEY_PRESS:
      case XCB_KEY_RELEASE: {
        auto* key = reinterpret_cast<xcb_key_press_event_t*>(event);
        e.kind = (event->response_type & 0x7F) == XCB_KEY_PRESS ? XInputEvent::key_press : XInputEvent::key_release;
        e.keycode = key->detail;
        e.state = key->state;
        e.server_time = key->time;
        e.x = key->root_x;
        e.y = key->root_y;
        const int shift = (key->state & XCB_MOD_MASK_SHIFT) ? 1 : 0;
        const int col = (key->state & XCB_MOD_MASK_5) ? 4 + shift : shift;
        xcb_keysym_t ks = xcb_key_symbols_get_keysym(_syms, key->detail, col);
        if (ks == 0 && (col & 1)) ks = xcb_key_symbols_get_keysym(_syms, key->detail, col - 1);
        e.keysym = ks;
        break;
      }
      case XCB_BUTTON_PRESS:
      case XCB_BUTTON_RELEASE: {
        auto* button = reinterpret_cast<xcb_button_press_event_t*>(event);
        e.kind = (event->response_type & 0x7F) == XCB_BUTTON_PRESS ? XInputEvent::button_press
                                                                  : XInputEvent::button_release;
        e.button = button->detail;
        e.state = button->state;
        e.server_time = button->time;
        e.x = button->root_x;
        e.y = button->root_y;
        break;
      }
      case XCB_MOTION_NOTIFY: {
        auto* motion = reinterpret_cast<xcb_motion_notify_event_t*>(event);
        e.kind = XInputEvent::motion;
        e.state = motion->state;
        e.server_time = motion->time;
        e.x = motion->root_x;
        e.y = motion->root_y;
        break;
      }
      default:
        return;
    }
    {
      std::lock_guard lock(_lock);
      if (e.kind == XInputEvent::key_press)
        if (auto ch = keysym_char(e.keysym)) append_utf8(_text, *ch);
      _events.push_back(e);
    }
    _changed.notify_all();
  }

  xcb_connection_t* _conn = nullptr;   // the window's connection, read by the thread
  xcb_connection_t* _query = nullptr;  // queries from the test's thread
  xcb_window_t _root = 0;
  xcb_window_t _window = 0;
  int _width = 0, _height = 0;
  xcb_key_symbols_t* _syms = nullptr;  // used by the thread only once it runs
  int _stop[2] = {-1, -1};
  std::thread _thread;
  bool _ok = false;

  mutable std::mutex _lock;
  mutable std::condition_variable _changed;
  std::vector<XInputEvent> _events;
  std::string _text;
};

}  // namespace veralume::testing
