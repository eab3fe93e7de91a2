/* Moving content for side-by-side server measurements: a photo-like texture (smooth colour
 * waves with fine noise) scrolls sideways in a window, redrawn FPS times a second, until killed.
 *   x11_animate [WIDTH HEIGHT FPS]   (DISPLAY selects the X server; 24-bit TrueColor assumed) */
#include <math.h>
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <time.h>
#include <xcb/xcb.h>

int main(int argc, char** argv) {
  int w = argc > 2 ? atoi(argv[1]) : 640, h = argc > 2 ? atoi(argv[2]) : 360;
  int fps = argc > 3 ? atoi(argv[3]) : 30;
  xcb_connection_t* c = xcb_connect(NULL, NULL);
  if (xcb_connection_has_error(c)) {
    fprintf(stderr, "x11_animate: cannot open display\n");
    return 1;
  }
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t win = xcb_generate_id(c);
  uint32_t values[] = {s->black_pixel};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, s->root, 0, 0, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    s->root_visual, XCB_CW_BACK_PIXEL, values);
  xcb_map_window(c, win);
  xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, win, 0, NULL);

  /* The texture is twice as wide as the window so that a scroll can wrap around. */
  int tw = 2 * w;
  xcb_pixmap_t tex = xcb_generate_id(c);
  xcb_create_pixmap(c, s->root_depth, tex, win, tw, h);
  uint32_t* row = malloc((size_t)tw * 4);
  unsigned seed = 12345;
  for (int y = 0; y < h; y++) {
    for (int x = 0; x < tw; x++) {
      double fx = x * 6.2831853 / w, fy = y * 6.2831853 / h;
      seed = seed * 1103515245u + 12345u;
      int noise = (int)((seed >> 16) & 31) - 16;
      int r = (int)(128 + 90 * sin(fx * 1.3 + fy * 0.7)) + noise;
      int g = (int)(128 + 90 * sin(fx * 0.6 - fy * 1.9 + 1.0)) + noise;
      int b = (int)(128 + 90 * sin(fx * 2.1 + fy * 1.1 + 2.0)) + noise;
      r = r < 0 ? 0 : r > 255 ? 255 : r;
      g = g < 0 ? 0 : g > 255 ? 255 : g;
      b = b < 0 ? 0 : b > 255 ? 255 : b;
      row[x] = ((uint32_t)r << 16) | ((uint32_t)g << 8) | (uint32_t)b;
    }
    xcb_put_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, tex, gc, tw, 1, 0, y, 0, s->root_depth, tw * 4, (uint8_t*)row);
  }
  free(row);

  long period = 1000000000L / (fps > 0 ? fps : 30);
  struct timespec pause = {period / 1000000000L, period % 1000000000L};
  for (unsigned frame = 0;; frame++) {
    int offset = (int)((frame * 6) % (unsigned)w);
    xcb_copy_area(c, tex, win, gc, offset, 0, 0, 0, w, h);
    xcb_flush(c);
    if (xcb_connection_has_error(c)) return 0;
    nanosleep(&pause, NULL);
  }
}
