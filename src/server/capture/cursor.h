// The host's mouse pointer: its picture and where it is. Screen grabs leave the pointer out;
// a viewer gets it either as the Cursor pseudo-encoding (it draws the pointer itself) or
// drawn into the frames it is sent.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <vector>

#include "common/bytes.h"
#include "common/rfb.h"
#include "server/capture/frame.h"

namespace veralume {

// A pointer picture: `height` rows of `width` pixels, 4 bytes each (blue, green, red, alpha),
// straight (not premultiplied) alpha. The hot spot is the pixel that points.
struct CursorImage {
  int width = 0;
  int height = 0;
  int hot_x = 0;
  int hot_y = 0;
  std::vector<std::uint8_t> bgra;
  std::uint64_t serial = 0;  // differs between different pictures of one source
};
using CursorImagePtr = std::shared_ptr<const CursorImage>;

// Where the pointer's hot spot is, in global screen points, and how it looks.
struct CursorState {
  CursorImagePtr image;  // null: the pointer is hidden
  int x = 0;
  int y = 0;
  friend bool operator==(const CursorState&, const CursorState&) = default;
};

// Not thread-safe: one instance per thread, like the screen grabber.
class CursorSource {
 public:
  virtual ~CursorSource() = default;
  // The pointer now; nothing when it cannot be read. Never throws.
  virtual std::optional<CursorState> query() = 0;
};
using CursorSourceFactory = std::function<std::unique_ptr<CursorSource>()>;

// The host's pointer source (defined by the platform layer); null where the platform cannot
// report the pointer.
std::unique_ptr<CursorSource> make_cursor_source();

// A picture from 32-bit ARGB words with premultiplied alpha (what X11 and most systems hand
// out), made straight.
CursorImagePtr cursor_from_premultiplied_argb(const std::uint32_t* argb, int width, int height, int hot_x,
                                              int hot_y, std::uint64_t serial);

// One Cursor pseudo-encoding rectangle (header, pixels in `pf`, transparency bitmask): pixels
// with alpha of at least 128 are shown. A hidden pointer is a 0 x 0 picture.
Bytes pack_cursor_rect(const CursorImage* image, const rfb::PixelFormat& pf);

// One pointer-position pseudo-rectangle (PointerPos, or `encoding` such as VMware's): the
// pointer at (x, y) in frame pixels.
Bytes pack_pointer_pos_rect(int x, int y, std::int32_t encoding = rfb::ENC_POINTER_POS);

// A copy of `frame` with `image` blended in so that its hot spot lands on frame pixel (x, y),
// without the capture's change tracking (it does not know where the pointer was drawn).
FramePtr draw_cursor(const Frame& frame, const CursorImage& image, int x, int y);
// The same, blended into `frame` itself.
void blend_cursor(Frame& frame, const CursorImage& image, int x, int y);
// Where `image` lands with its hot spot on (x, y), clipped to a frame of width x height
// (w or h 0 when nothing of it is inside).
Rect cursor_square(const CursorImage& image, int x, int y, int width, int height);

// Adds `count` rectangles (already packed, in `rects`) at the front of a FramebufferUpdate
// message; with no message, makes one that holds just them.
Bytes prepend_rects(std::optional<Bytes> update, const Bytes& rects, int count);

}  // namespace veralume
