// The X11 pointer through XFixes: one connection per source and so per thread. The picture
// is fetched only after XFixes reported that the shown cursor changed (and converted only
// when its serial did); otherwise a query asks for the position alone.
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdint>
#include <cstdlib>
#include <memory>

#include "server/capture/cursor.h"

namespace veralume {

namespace {

class X11CursorSource final : public CursorSource {
 public:
  X11CursorSource(xcb_connection_t* conn, xcb_window_t root, std::uint8_t notify_event)
      : _conn(conn), _root(root), _notify_event(notify_event) {}
  ~X11CursorSource() override { xcb_disconnect(_conn); }

  std::optional<CursorState> query() override {
    if (xcb_connection_has_error(_conn)) return std::nullopt;
    // The position's round trip also brings in every report sent before its answer.
    std::optional<CursorState> state = _last_known();
    while (xcb_generic_event_t* event = xcb_poll_for_queued_event(_conn)) {
      if ((event->response_type & 0x7f) == _notify_event) _shape_changed = true;
      std::free(event);
    }
    if (!state || !_shape_changed) return state;
    _shape_changed = false;  // a report arriving from here on fetches again
    xcb_xfixes_get_cursor_image_reply_t* reply =
        xcb_xfixes_get_cursor_image_reply(_conn, xcb_xfixes_get_cursor_image(_conn), nullptr);
    if (!reply) return state;  // refused: the last picture stays
    std::unique_ptr<xcb_xfixes_get_cursor_image_reply_t, decltype(&std::free)> owned(reply, &std::free);
    state->x = reply->x;
    state->y = reply->y;
    if (!_image || _image->serial != reply->cursor_serial) {
      const int pixels = xcb_xfixes_get_cursor_image_cursor_image_length(reply);
      if (reply->width == 0 || reply->height == 0 || pixels < reply->width * reply->height) {
        _image.reset();
      } else {
        _image = cursor_from_premultiplied_argb(xcb_xfixes_get_cursor_image_cursor_image(reply), reply->width,
                                                reply->height, reply->xhot, reply->yhot, reply->cursor_serial);
      }
    }
    state->image = _image;
    return state;
  }

 private:
  // The pointer's current place with the last picture. The server refuses the picture
  // (BadAccess) once the client that made the current cursor has gone: the last one stays.
  std::optional<CursorState> _last_known() {
    xcb_query_pointer_reply_t* pointer = xcb_query_pointer_reply(_conn, xcb_query_pointer(_conn, _root), nullptr);
    if (!pointer) return std::nullopt;
    CursorState state{_image, pointer->root_x, pointer->root_y};
    std::free(pointer);
    return state;
  }

  xcb_connection_t* _conn;
  xcb_window_t _root;
  std::uint8_t _notify_event;  // XFixes' CursorNotify
  bool _shape_changed = true;  // the first query fetches the picture
  CursorImagePtr _image;
};

}  // namespace

std::unique_ptr<CursorSource> make_cursor_source() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return nullptr;
  int screen_number = 0;
  xcb_connection_t* conn = xcb_connect(display, &screen_number);
  if (xcb_connection_has_error(conn)) {
    xcb_disconnect(conn);
    return nullptr;
  }
  // XFixes 4 reports the cursor image with its position.
  xcb_xfixes_query_version_reply_t* version =
      xcb_xfixes_query_version_reply(conn, xcb_xfixes_query_version(conn, 4, 0), nullptr);
  const bool usable = version && version->major_version >= 4;
  std::free(version);
  if (!usable) {
    xcb_disconnect(conn);
    return nullptr;
  }
  xcb_screen_iterator_t screens = xcb_setup_roots_iterator(xcb_get_setup(conn));
  for (int i = 0; i < screen_number && screens.rem > 0; ++i) xcb_screen_next(&screens);
  if (screens.rem == 0) {
    xcb_disconnect(conn);
    return nullptr;
  }
  const xcb_window_t root = screens.data->root;
  xcb_xfixes_select_cursor_input(conn, root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
  const std::uint8_t notify = xcb_get_extension_data(conn, &xcb_xfixes_id)->first_event + XCB_XFIXES_CURSOR_NOTIFY;
  return std::make_unique<X11CursorSource>(conn, root, notify);
}

}  // namespace veralume
