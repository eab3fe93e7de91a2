/*
 * Converts pointer pictures to straight alpha, then gets them to a viewer in one of two ways:
 * packed as pseudo-rectangles or blended into frame pixels. Packed rectangles join an update
 * through prepend_rects, which also corrects the message's rectangle count. Drawing and clipping
 * both subtract the hot spot from the pointer position to find the picture's top-left corner.
 */
#include "server/capture/cursor.h"

#include <algorithm>
#include <stdexcept>

namespace veralume {

CursorImagePtr cursor_from_premultiplied_argb(const std::uint32_t* argb, int width, int height, int hot_x,
                                              int hot_y, std::uint64_t serial) {
  auto image = std::make_shared<CursorImage>();
  image->width = width;
  image->height = height;
  image->hot_x = hot_x;
  image->hot_y = hot_y;
  image->serial = serial;
  image->bgra.resize(static_cast<std::size_t>(width) * height * 4);
  for (std::size_t i = 0; i < static_cast<std::size_t>(width) * height; ++i) {
    const std::uint32_t p = argb[i];
    const unsigned a = p >> 24;
    // Undoes the premultiplication, rounding to nearest: a = 128 and c = 64 give (16320 + 64) /
    // 128 = 128. Zero alpha must return early to avoid dividing by zero, and the cap handles a
    // colour larger than its alpha.
    auto straight = [a](unsigned c) -> std::uint8_t {
      if (a == 0) return 0;
      return static_cast<std::uint8_t>(std::min(255u, (c * 255 + a / 2) / a));
    };
    std::uint8_t* out = image->bgra.data() + i * 4;
    out[0] = straight(p & 0xFF);
    out[1] = straight((p >> 8) & 0xFF);
    out[2] = straight((p >> 16) & 0xFF);
    out[3] = static_cast<std::uint8_t>(a);
  }
  return image;
}

Bytes pack_cursor_rect(const CursorImage* image, const rfb::PixelFormat& pf) {
  const int w = image ? image->width : 0;
  const int h = image ? image->height : 0;
  Bytes out = rfb::pack_rect_header(image ? image->hot_x : 0, image ? image->hot_y : 0, w, h, rfb::ENC_CURSOR);
  // A null image has size 0 x 0, so it leaves here before being dereferenced below.
  if (w == 0 || h == 0) return out;
  pf.append_from_bgrx(out, image->bgra.data(), static_cast<std::size_t>(w) * 4, w, h);
  // Each mask row is padded to whole bytes: 10 pixels take 2 bytes, and x = 9 sets 0x40 in the
  // second.
  const std::size_t mask_row = (static_cast<std::size_t>(w) + 7) / 8;
  const std::size_t at = out.size();
  out.resize(at + mask_row * h, 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      if (image->bgra[(static_cast<std::size_t>(y) * w + x) * 4 + 3] >= 128)
        out[at + y * mask_row + x / 8] |= static_cast<std::uint8_t>(0x80 >> (x % 8));
    }
  }
  return out;
}

Bytes pack_pointer_pos_rect(int x, int y, std::int32_t encoding) {
  return rfb::pack_rect_header(std::clamp(x, 0, 65535), std::clamp(y, 0, 65535), 0, 0, encoding);
}

FramePtr draw_cursor(const Frame& frame, const CursorImage& image, int x, int y) {
  // Shared frames must not change, so the pointer is drawn into a copy.
  auto out = std::make_shared<Frame>(frame);
  // The capture's change log knows nothing of the pointer: a drawn frame compares whole.
  out->source = 0;
  out->changes.reset();
  blend_cursor(*out, image, x, y);
  return out;
}

Rect cursor_square(const CursorImage& image, int x, int y, int width, int height) {
  // Clamping both edges keeps the width from going negative: a 32-wide picture starting at -10
  // gives 0 to 22.
  const int x0 = std::clamp(x - image.hot_x, 0, width), x1 = std::clamp(x - image.hot_x + image.width, 0, width);
  const int y0 = std::clamp(y - image.hot_y, 0, height), y1 = std::clamp(y - image.hot_y + image.height, 0, height);
  return Rect{x0, y0, x1 - x0, y1 - y0};
}

void blend_cursor(Frame& frame, const CursorImage& image, int x, int y) {
  Frame* out = &frame;
  const int left = x - image.hot_x;
  const int top = y - image.hot_y;
  // A picture wholly outside leaves an empty range, so no pixel is touched.
  const int x0 = std::max(0, left), x1 = std::min(frame.width, left + image.width);
  const int y0 = std::max(0, top), y1 = std::min(frame.height, top + image.height);
  for (int fy = y0; fy < y1; ++fy) {
    std::uint8_t* dst = out->row(fy);
    const std::uint8_t* src = image.bgra.data() + (static_cast<std::size_t>(fy - top) * image.width) * 4;
    for (int fx = x0; fx < x1; ++fx) {
      const std::uint8_t* s = src + (fx - left) * 4;
      std::uint8_t* d = dst + fx * 4;
      const unsigned a = s[3];
      if (a == 0) continue;
      // Adding 127 rounds the division: 200 over 100 at alpha 128 gives 38427 / 255 = 150. The
      // frame's fourth byte stays as it was.
      for (int c = 0; c < 3; ++c) d[c] = static_cast<std::uint8_t>((s[c] * a + d[c] * (255 - a) + 127) / 255);
    }
  }
}

Bytes prepend_rects(std::optional<Bytes> update, const Bytes& rects, int count) {
  if (!update) {
    Bytes out = rfb::pack_fb_update_header(count);
    out.insert(out.end(), rects.begin(), rects.end());
    return out;
  }
  Bytes& message = *update;
  if (message.size() < 4 || message[0] != rfb::MSG_FB_UPDATE) throw std::invalid_argument("not a framebuffer update");
  // The count is big-endian in bytes 2 and 3: 1, 2 means 258, and adding one stores 1, 3.
  const int total = ((message[2] << 8) | message[3]) + count;
  if (total > 65535) throw std::invalid_argument("too many rectangles");
  message[2] = static_cast<std::uint8_t>(total >> 8);
  message[3] = static_cast<std::uint8_t>(total & 0xFF);
  message.insert(message.begin() + 4, rects.begin(), rects.end());
  // `message` is a reference, so without the move the buffer would be copied.
  return std::move(message);
}

}  // namespace veralume
