/* Terminal-like content for the slow-link and echo benches, drawn as a terminal draws it: black
 * text in the server's "fixed" font on a white window, scrolled with CopyArea.
 *   x11_term scroll [LINES_PER_SECOND]   an 800x624 window at the top left; new log lines at the
 *                                        bottom, the rest scrolled up (default 10 a second)
 *   x11_term drag [MOVES_PER_SECOND]     a 480x320 window full of text that moves over the
 *                                        desktop along a loop, as a window being dragged (default 30)
 *   x11_term inplace [TICKS_PER_SECOND]  an 800x624 window at the top left whose text changes in
 *                                        place, as a `top` or a `watch` does: every tick rewrites
 *                                        three of its lines (default 10 ticks a second)
 *   x11_term echo                        an 800x400 window with the keyboard focus; as a terminal
 *                                        running `cat`, every key pressed goes to a `cat` child
 *                                        through a pipe and what comes back is drawn
 * Runs until killed. DISPLAY selects the X server. */
#include <stdint.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <poll.h>
#include <signal.h>
#include <time.h>
#include <unistd.h>
#include <xcb/xcb.h>

enum { kCharW = 6, kLineH = 13, kAscent = 10 };

static unsigned g_seed = 2024;
static unsigned next_rand(void) {
  g_seed = g_seed * 1103515245u + 12345u;
  return g_seed >> 8;
}

/* A plausible log line of about 60 to 120 characters. */
static int log_line(char* out, size_t size, unsigned n) {
  static const char* const levels[] = {"INFO ", "DEBUG", "INFO ", "WARN ", "INFO "};
  static const char* const words[] = {"request", "served", "cache", "miss", "hit", "session", "opened",
                                      "closed", "frame", "encoded", "worker", "queue", "flushed", "bytes",
                                      "client", "update", "region", "merged", "timeout", "retry"};
  int len = snprintf(out, size, "12:%02u:%02u.%03u [worker-%u] %s", (n / 600) % 60, (n / 10) % 60,
                     (n * 97) % 1000, next_rand() % 8, levels[next_rand() % 5]);
  int count = 6 + (int)(next_rand() % 12);
  for (int i = 0; i < count && len < (int)size - 24; i++) {
    if (next_rand() % 3 == 0)
      len += snprintf(out + len, size - len, " %u", next_rand() % 100000);
    else
      len += snprintf(out + len, size - len, " %s", words[next_rand() % 20]);
  }
  return len;
}

static void pause_ns(long ns) {
  struct timespec t = {ns / 1000000000L, ns % 1000000000L};
  nanosleep(&t, NULL);
}

int main(int argc, char** argv) {
  const char* mode = argc > 1 ? argv[1] : "scroll";
  int rate = argc > 2 ? atoi(argv[2]) : (!strcmp(mode, "drag") ? 30 : 10);
  if (rate <= 0) rate = 10;
  int w = 800, h = 624;
  if (!strcmp(mode, "drag")) w = 480, h = 320;
  if (!strcmp(mode, "echo")) h = 400;

  xcb_connection_t* c = xcb_connect(NULL, NULL);
  if (xcb_connection_has_error(c)) {
    fprintf(stderr, "x11_term: cannot open display\n");
    return 1;
  }
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  xcb_window_t win = xcb_generate_id(c);
  uint32_t values[] = {s->white_pixel, XCB_EVENT_MASK_EXPOSURE | XCB_EVENT_MASK_KEY_PRESS};
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, s->root, 0, 0, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    s->root_visual, XCB_CW_BACK_PIXEL | XCB_CW_EVENT_MASK, values);
  xcb_font_t font = xcb_generate_id(c);
  xcb_open_font(c, font, 5, "fixed");
  xcb_gcontext_t gc = xcb_generate_id(c);
  uint32_t gcv[] = {s->black_pixel, s->white_pixel, font, 0};
  xcb_create_gc(c, gc, win, XCB_GC_FOREGROUND | XCB_GC_BACKGROUND | XCB_GC_FONT | XCB_GC_GRAPHICS_EXPOSURES, gcv);
  xcb_map_window(c, win);
  if (!strcmp(mode, "echo")) xcb_set_input_focus(c, XCB_INPUT_FOCUS_POINTER_ROOT, win, XCB_CURRENT_TIME);
  xcb_flush(c);

  int rows = h / kLineH, cols = w / kCharW;
  char line[256];
  unsigned n = 0;
  /* The static text of the dragged window, redrawn on exposure. */
  char page[32][256];
  for (int r = 0; r < rows && r < 32; r++) {
    log_line(page[r], sizeof page[r], n++);
    page[r][cols] = 0;
  }

  if (!strcmp(mode, "scroll")) {
    long period = 1000000000L / rate;
    for (;; n++) {
      xcb_copy_area(c, win, win, gc, 0, kLineH, 0, 0, w, (rows - 1) * kLineH);
      xcb_clear_area(c, 0, win, 0, (rows - 1) * kLineH, w, h - (rows - 1) * kLineH);
      int len = log_line(line, sizeof line, n);
      if (len > cols) len = cols;
      xcb_image_text_8(c, len, win, gc, 2, (rows - 1) * kLineH + kAscent, line);
      xcb_flush(c);
      if (xcb_connection_has_error(c)) return 0;
      xcb_generic_event_t* e;
      while ((e = xcb_poll_for_event(c))) free(e);
      pause_ns(period);
    }
  }
  if (!strcmp(mode, "inplace")) {
    long period = 1000000000L / rate;
    for (int r = 0; r < rows; r++) {
      int len = log_line(line, sizeof line, n++);
      if (len > cols) len = cols;
      xcb_image_text_8(c, len, win, gc, 2, r * kLineH + kAscent, line);
    }
    for (;;) {
      for (int k = 0; k < 3; k++) {
        int r = (int)(next_rand() % (unsigned)rows);
        int len = log_line(line, sizeof line, n++);
        if (len > cols) len = cols;
        xcb_clear_area(c, 0, win, 0, r * kLineH, w, kLineH);
        xcb_image_text_8(c, len, win, gc, 2, r * kLineH + kAscent, line);
      }
      xcb_flush(c);
      if (xcb_connection_has_error(c)) return 0;
      xcb_generic_event_t* e;
      while ((e = xcb_poll_for_event(c))) free(e);
      pause_ns(period);
    }
  }
  if (!strcmp(mode, "drag")) {
    long period = 1000000000L / rate;
    int x = 100, y = 100, dx = 9, dy = 5;
    xcb_screen_t* screen = s;
    for (;;) {
      xcb_generic_event_t* e;
      while ((e = xcb_poll_for_event(c))) {
        if ((e->response_type & 0x7f) == XCB_EXPOSE)
          for (int r = 0; r < rows && r < 32; r++)
            xcb_image_text_8(c, strlen(page[r]), win, gc, 2, r * kLineH + kAscent, page[r]);
        free(e);
      }
      x += dx;
      y += dy;
      if (x < 0 || x + w > screen->width_in_pixels) dx = -dx, x += 2 * dx;
      if (y < 0 || y + h > screen->height_in_pixels) dy = -dy, y += 2 * dy;
      uint32_t pos[] = {(uint32_t)x, (uint32_t)y};
      xcb_configure_window(c, win, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, pos);
      xcb_flush(c);
      if (xcb_connection_has_error(c)) return 0;
      pause_ns(period);
    }
  }
  /* echo: keys -> cat -> the window */
  int to_cat[2], from_cat[2];
  if (pipe(to_cat) || pipe(from_cat)) return 1;
  signal(SIGPIPE, SIG_IGN);
  pid_t cat = fork();
  if (cat == 0) {
    dup2(to_cat[0], 0);
    dup2(from_cat[1], 1);
    close(to_cat[1]);
    close(from_cat[0]);
    execlp("cat", "cat", (char*)NULL);
    _exit(127);
  }
  close(to_cat[0]);
  close(from_cat[1]);
  int col = 0, row = 0;
  struct pollfd fds[2] = {{xcb_get_file_descriptor(c), POLLIN, 0}, {from_cat[0], POLLIN, 0}};
  for (;;) {
    xcb_generic_event_t* e;
    while ((e = xcb_poll_for_event(c))) {
      if ((e->response_type & 0x7f) == XCB_KEY_PRESS) {
        char ch = (char)('a' + n++ % 26);
        if (write(to_cat[1], &ch, 1) != 1) return 0;
      }
      free(e);
    }
    if (xcb_connection_has_error(c)) break;
    if (poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents) {
      char got[64];
      ssize_t k = read(from_cat[0], got, sizeof got);
      if (k <= 0) break;
      for (ssize_t i = 0; i < k; i++) {
        xcb_image_text_8(c, 1, win, gc, 2 + col * kCharW, row * kLineH + kAscent, &got[i]);
        if (++col == cols) {
          col = 0;
          if (++row == rows) {
            row = 0;
            xcb_clear_area(c, 0, win, 0, 0, w, h);
          }
        }
      }
      xcb_flush(c);
    }
  }
  kill(cat, SIGTERM);
  return 0;
}
