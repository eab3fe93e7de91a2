// A window on an X display that shows a given picture for as long as the object lives: the
// picture is the window's background, so the X server repaints it by itself. Header only: the
// programs that use it link xcb.
#pragma once

#include <xcb/xcb.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <random>
#include <stdexcept>
#include <string>
#include <vector>

#include "support/xwd.h"

namespace veralume::testing {

class PictureWindow {
 public:
  PictureWindow(const std::string& display, int x, int y, const RgbImage& picture) {
    int screen_number = 0;
    _c = xcb_connect(display.c_str(), &screen_number);
    if (xcb_connection_has_error(_c)) throw std::runtime_error("cannot connect to " + display);
    xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(_c));
    for (int i = 0; i < screen_number; ++i) xcb_screen_next(&it);
    const xcb_screen_t* screen = it.data;
    if (screen->root_depth != 24) throw std::runtime_error("the display is not 24 bits deep");
    const auto w = static_cast<std::uint16_t>(picture.width), h = static_cast<std::uint16_t>(picture.height);

    const xcb_pixmap_t pixmap = xcb_generate_id(_c);
    xcb_create_pixmap(_c, 24, pixmap, screen->root, w, h);
    const xcb_gcontext_t gc = xcb_generate_id(_c);
    xcb_create_gc(_c, gc, pixmap, 0, nullptr);
    // 32-bit pixels B, G, R, X (the server's image byte order on a little-endian machine), a
    // few rows per request.
    const int rows = std::max(1, 60000 / (picture.width * 4));
    for (int y0 = 0; y0 < picture.height; y0 += rows) {
      const int n = std::min(rows, picture.height - y0);
      std::vector<std::uint8_t> data(static_cast<std::size_t>(picture.width) * n * 4);
      for (int y = 0; y < n; ++y)
        for (int x = 0; x < picture.width; ++x) {
          const std::uint8_t* p = picture.at(x, y0 + y);
          std::uint8_t* d = &data[(static_cast<std::size_t>(y) * picture.width + x) * 4];
          d[0] = p[2];
          d[1] = p[1];
          d[2] = p[0];
          d[3] = 0;
        }
      xcb_put_image(_c, XCB_IMAGE_FORMAT_Z_PIXMAP, pixmap, gc, w, static_cast<std::uint16_t>(n), 0,
                    static_cast<std::int16_t>(y0), 0, 24, static_cast<std::uint32_t>(data.size()), data.data());
    }
    const xcb_window_t window = xcb_generate_id(_c);
    const std::uint32_t values[] = {pixmap, 1};
    xcb_create_window(_c, XCB_COPY_FROM_PARENT, window, screen->root, static_cast<std::int16_t>(x),
                      static_cast<std::int16_t>(y), w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
                      XCB_CW_BACK_PIXMAP | XCB_CW_OVERRIDE_REDIRECT, values);
    xcb_map_window(_c, window);
    // A round trip: everything above is done once it returns.
    free(xcb_get_geometry_reply(_c, xcb_get_geometry(_c, window), nullptr));
  }
  ~PictureWindow() { xcb_disconnect(_c); }
  PictureWindow(const PictureWindow&) = delete;
  PictureWindow& operator=(const PictureWindow&) = delete;

 private:
  xcb_connection_t* _c = nullptr;
};

// A picture with what desktops show: a photo-like area of many colours, "text" of two colours,
// a few blocks of 3 to 17 colours, and a solid area.
inline RgbImage desktop_like_picture(int width, int height) {
  RgbImage img{width, height, std::vector<std::uint8_t>(static_cast<std::size_t>(width) * height * 3)};
  std::mt19937 rng(5);
  for (int y = 0; y < height; ++y)
    for (int x = 0; x < width; ++x) {
      std::uint8_t* p = img.rgb.data() + (static_cast<std::size_t>(y) * width + x) * 3;
      if (x < width / 3) {  // photo-like: smooth shapes and grain
        const int grain = static_cast<int>(rng() % 13) - 6;
        p[0] = static_cast<std::uint8_t>(std::clamp(int(128 + 100 * std::sin(x * 0.07 + y * 0.03)) + grain, 0, 255));
        p[1] = static_cast<std::uint8_t>(std::clamp(x * 255 / width + grain, 0, 255));
        p[2] = static_cast<std::uint8_t>(std::clamp(y * 255 / height - grain, 0, 255));
      } else if (x < 2 * width / 3) {  // text: dark strokes on white
        const bool ink = y % 12 < 9 && (x * 7 + (y % 12) * 3) % 11 < 4 && (x / 6) % 5 != 0;
        p[0] = p[1] = p[2] = ink ? 0x20 : 0xFF;
      } else if (y < height / 2) {  // blocks of 3 to 17 colours
        const int block = (y / 16) % 4;
        const int colours[] = {3, 5, 16, 17};
        const int k = (x / 3 + y / 2) % colours[block];
        p[0] = static_cast<std::uint8_t>(k * 15);
        p[1] = static_cast<std::uint8_t>(255 - k * 13);
        p[2] = static_cast<std::uint8_t>((k * 97) & 0xFF);
      } else {
        p[0] = 0x30, p[1] = 0x60, p[2] = 0x90;
      }
    }
  return img;
}

}  // namespace veralume::testing
