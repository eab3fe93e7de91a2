// The X11 pointer through XFixes: one connection per source and so per thread; the picture
// is converted only when its serial changes.
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <memory>

#include "server/cursor.h"

namespace veralume {

namespace {

// Owns the connection it is given and closes it on destruction. The last converted picture is kept
// between queries, so a pointer that only moves costs a round trip but no conversion.
class X11CursorSource final : public CursorSource {
 public:
  explicit X11CursorSource(xcb_connection_t* conn) : _conn(conn) {}
  ~X11CursorSource() override { xcb_disconnect(_conn); }

  std::optional<CursorState> query() override {
    if (xcb_connection_has_error(_conn)) return std::nullopt;
    xcb_xfixes_get_cursor_image_reply_t* reply =
        xcb_xfixes_get_cursor_image_reply(_conn, xcb_xfixes_get_cursor_image(_conn), nullptr);
    if (!reply) return std::nullopt;
    // xcb allocates replies with malloc, so the reply is freed with std::free on every path out.
    std::unique_ptr<xcb_xfixes_get_cursor_image_reply_t, decltype(&std::free)> owned(reply, &std::free);
    CursorState state;
    state.x = reply->x;
    state.y = reply->y;
    if (!_image || _image->serial != reply->cursor_serial) {
      const int pixels = xcb_xfixes_get_cursor_image_cursor_image_length(reply);
      // The conversion needs width * height pixels; a shorter reply would be read past its end.
      // Dropping the picture also forgets its serial, so the next query tries again, while the
      // position is still reported.
      if (reply->width == 0 || reply->height == 0 || pixels < reply->width * reply->height) {
        _image.reset();
      } else {
        _image = cursor_from_premultiplied_argb(xcb_xfixes_get_cursor_image_cursor_image(reply), reply->width,
                                                reply->height, reply->xhot, reply->yhot, reply->cursor_serial);
      }
    }
    state.image = _image;
    return state;
  }

 private:
  xcb_connection_t* _conn;
  CursorImagePtr _image;
};

}  // namespace

std::unique_ptr<CursorSource> make_cursor_source() {
  const char* display = std::getenv("DISPLAY");
  if (!display || !*display) return nullptr;
  xcb_connection_t* conn = xcb_connect(display, nullptr);
  // xcb_connect returns a connection object even when it fails, so failure shows only here and the
  // object must still be disconnected.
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
  // From here the source's destructor disconnects.
  return std::make_unique<X11CursorSource>(conn);
}

}  // namespace veralume
