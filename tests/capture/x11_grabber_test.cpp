// The real X11 grabber against Xvfb: what it grabs equals what xwd dumps of the same
// screen, byte for byte, and after the first grab it reads and reports only what was drawn.
// Linux only: elsewhere the host's grabber is another one.
#if defined(__linux__)

#include <gtest/gtest.h>

#include <unistd.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "server/capture/capture.h"
#include "server/capture/platform/linux/grabber_x11.h"
#include "support/process.h"

namespace veralume {
namespace {

namespace fs = std::filesystem;
using testing::run_command;
using testing::XvfbServer;

// Sets DISPLAY for the test and puts the old value back afterwards.
class DisplayVariable {
 public:
  explicit DisplayVariable(const std::optional<std::string>& value) {
    if (const char* old = std::getenv("DISPLAY")) _old = old;
    if (value)
      setenv("DISPLAY", value->c_str(), 1);
    else
      unsetenv("DISPLAY");
  }
  ~DisplayVariable() {
    if (_old)
      setenv("DISPLAY", _old->c_str(), 1);
    else
      unsetenv("DISPLAY");
  }

 private:
  std::optional<std::string> _old;
};

struct TempDir {
  fs::path path;
  TempDir() {
    std::string pattern = (fs::temp_directory_path() / "veralume-capture-XXXXXX").string();
    path = mkdtemp(pattern.data());
  }
  ~TempDir() { fs::remove_all(path); }
};

// An xwd dump: the header's 25 big-endian words, the window name, the colour table,
// then the Z-pixmap rows.
struct XwdImage {
  int width = 0, height = 0, bits_per_pixel = 0, bytes_per_line = 0, byte_order = 0;
  std::vector<std::uint8_t> pixels;
};

std::optional<XwdImage> read_xwd(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  std::vector<std::uint8_t> data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (data.size() < 100) return std::nullopt;
  auto word = [&](int i) {
    const std::uint8_t* p = data.data() + 4 * i;
    return static_cast<std::uint32_t>(p[0]) << 24 | p[1] << 16 | p[2] << 8 | p[3];
  };
  const std::uint32_t header_size = word(0);
  if (word(1) != 7 || word(2) != 2) return std::nullopt;  // version 7, Z-pixmap
  XwdImage image;
  image.width = static_cast<int>(word(4));
  image.height = static_cast<int>(word(5));
  image.byte_order = static_cast<int>(word(7));
  image.bits_per_pixel = static_cast<int>(word(11));
  image.bytes_per_line = static_cast<int>(word(12));
  const std::size_t colours = word(19);
  const std::size_t offset = header_size + colours * 12;
  const std::size_t size = static_cast<std::size_t>(image.bytes_per_line) * image.height;
  if (data.size() < offset + size) return std::nullopt;
  image.pixels.assign(data.begin() + static_cast<std::ptrdiff_t>(offset),
                      data.begin() + static_cast<std::ptrdiff_t>(offset + size));
  return image;
}

// Paints the root window with a tiled 16 x 8 bitmap in two colours.
void paint_root(const std::string& display, const fs::path& dir) {
  const fs::path bitmap = dir / "pattern.xbm";
  std::ofstream(bitmap) << "#define p_width 16\n#define p_height 8\nstatic unsigned char p_bits[] = {\n"
                           "0x01,0x80,0x03,0xc0,0x07,0xe0,0x0f,0xf0,0x1f,0xf8,0x3f,0xfc,0x55,0x55,0xaa,0xaa};\n";
  const auto result = run_command({"xsetroot", "-display", display, "-bitmap", bitmap.string(), "-fg", "#102030",
                                   "-bg", "#c0a070"});
  ASSERT_EQ(result.status, 0) << result.output;
}

XwdImage dump_root(const std::string& display, const fs::path& dir) {
  const fs::path file = dir / "root.xwd";
  const auto result = run_command({"xwd", "-root", "-silent", "-display", display, "-out", file.string()});
  EXPECT_EQ(result.status, 0) << result.output;
  auto image = read_xwd(file);
  EXPECT_TRUE(image.has_value());
  return image.value_or(XwdImage{});
}

class X11Grabber : public ::testing::Test {
 protected:
  void SetUp() override {
    xvfb = std::make_unique<XvfbServer>(640, 480, 24);
    ASSERT_TRUE(xvfb->ok()) << "Xvfb did not start";
    display.emplace(xvfb->display());
  }
  std::unique_ptr<XvfbServer> xvfb;
  std::optional<DisplayVariable> display;
  TempDir dir;
};

TEST_F(X11Grabber, GrabEqualsTheXwdDump) {
  // The capture's connection also keeps the server from resetting (and dropping the
  // root's background) when xsetroot disconnects.
  ScreenCapture capture(1, 1.0);
  paint_root(xvfb->display(), dir.path);
  const XwdImage dump = dump_root(xvfb->display(), dir.path);
  ASSERT_EQ(dump.width, 640);
  ASSERT_EQ(dump.height, 480);
  ASSERT_EQ(dump.bits_per_pixel, 32);
  ASSERT_EQ(dump.byte_order, 0);  // least significant byte first: B, G, R, X

  const FramePtr frame = capture.grab();
  ASSERT_EQ(frame->width, 640);
  ASSERT_EQ(frame->height, 480);
  int mismatches = 0;
  for (int y = 0; y < 480; ++y)
    if (std::memcmp(frame->row(y), dump.pixels.data() + static_cast<std::size_t>(dump.bytes_per_line) * y, 640 * 4))
      ++mismatches;
  EXPECT_EQ(mismatches, 0);
  // The pattern really is there: both colours, in memory order B, G, R.
  EXPECT_EQ(std::memcmp(frame->row(0), "\x30\x20\x10", 3), 0);
  EXPECT_EQ(std::memcmp(frame->row(0) + 4, "\x70\xa0\xc0", 3), 0);

  // Half scale keeps the even pixels of the same picture.
  ScreenCapture half(1, 0.5);
  const FramePtr small = half.grab();
  ASSERT_EQ(small->width, 320);
  ASSERT_EQ(small->height, 240);
  for (int y = 0; y < 240; ++y)
    for (int x = 0; x < 320; ++x)
      ASSERT_EQ(std::memcmp(small->row(y) + 4 * x, frame->row(2 * y) + 8 * x, 4), 0) << x << "," << y;

  // A changed screen is seen by the next grab, and only the changed tiles are dirty.
  ASSERT_EQ(run_command({"xsetroot", "-display", xvfb->display(), "-solid", "#102030"}).status, 0);
  const FramePtr solid = capture.grab();
  EXPECT_EQ(std::memcmp(solid->row(479) + 639 * 4, "\x30\x20\x10", 3), 0);
  EXPECT_FALSE(dirty_rects(frame.get(), *solid).empty());
  EXPECT_TRUE(dirty_rects(solid.get(), *capture.grab()).empty());
}

// A client that draws on the test's X server: filled rectangles on the root window or in
// windows of its own. Every call returns once the server has done it.
class Painter {
 public:
  explicit Painter(const std::string& display) : _conn(xcb_connect(display.c_str(), nullptr)) {
    if (xcb_connection_has_error(_conn)) return;
    const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(_conn)).data;
    _root = screen->root;
    _gc = xcb_generate_id(_conn);
    xcb_create_gc(_conn, _gc, _root, 0, nullptr);
  }
  ~Painter() { xcb_disconnect(_conn); }
  bool ok() { return !xcb_connection_has_error(_conn); }

  void fill(xcb_drawable_t where, std::uint32_t rgb, const std::vector<xcb_rectangle_t>& rects) {
    xcb_change_gc(_conn, _gc, XCB_GC_FOREGROUND, &rgb);
    xcb_poly_fill_rectangle(_conn, where ? where : _root, _gc, static_cast<std::uint32_t>(rects.size()), rects.data());
    _sync();
  }
  xcb_window_t window(std::int16_t x, std::int16_t y, std::uint16_t w, std::uint16_t h, std::uint32_t background) {
    const xcb_window_t id = xcb_generate_id(_conn);
    xcb_create_window(_conn, XCB_COPY_FROM_PARENT, id, _root, x, y, w, h, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                      XCB_COPY_FROM_PARENT, XCB_CW_BACK_PIXEL, &background);
    xcb_map_window(_conn, id);
    _sync();
    return id;
  }

 private:
  void _sync() { std::free(xcb_get_input_focus_reply(_conn, xcb_get_input_focus(_conn), nullptr)); }
  xcb_connection_t* _conn;
  xcb_window_t _root = 0;
  xcb_gcontext_t _gc = 0;
};

bool covers(const std::vector<Rect>& rects, const Rect& r) {
  // Every pixel of `r` lies in one of `rects`.
  for (int y = r.y; y < r.y + r.h; ++y)
    for (int x = r.x; x < r.x + r.w; ++x)
      if (std::none_of(rects.begin(), rects.end(),
                       [&](const Rect& c) { return x >= c.x && x < c.x + c.w && y >= c.y && y < c.y + c.h; }))
        return false;
  return true;
}

// The rows of `image` equal those of a full read by a fresh grabber.
void expect_same_as_a_fresh_read(const GrabbedImage& image, const Monitor& area) {
  auto fresh = make_screen_grabber();
  fresh->monitors();
  const GrabbedImage full = fresh->grab(area);
  EXPECT_FALSE(full.changed);
  ASSERT_EQ(full.width, image.width);
  ASSERT_EQ(full.height, image.height);
  for (int y = 0; y < image.height; ++y)
    ASSERT_EQ(std::memcmp(image.data + image.pitch * y, full.data + full.pitch * y, image.width * 4u), 0)
        << "row " << y;
}

std::uint32_t pixel(const GrabbedImage& image, int x, int y) {
  std::uint32_t value;
  std::memcpy(&value, image.data + image.pitch * y + 4 * x, 4);
  return value & 0xffffff;
}

// Through DAMAGE: an untouched screen is not read again, what was drawn (on the root window
// or in a window above it) is read and reported, and the image stays equal to a full read.
TEST_F(X11Grabber, ReadsAndReportsOnlyWhatWasDrawn) {
  Painter painter(xvfb->display());
  ASSERT_TRUE(painter.ok());
  auto grabber = make_screen_grabber();
  // Each grab comes after a monitor query, as the capture does it.
  auto grab = [&](const Monitor& area) {
    grabber->monitors();
    return grabber->grab(area);
  };
  const Monitor screen{0, 0, 640, 480};
  const GrabbedImage first = grab(screen);
  EXPECT_FALSE(first.changed);  // the first grab reads all and knows nothing
  const GrabbedImage idle = grab(screen);
  ASSERT_TRUE(idle.changed);
  EXPECT_TRUE(idle.changed->empty());
  EXPECT_EQ(idle.data, first.data);

  // A small rectangle on the root window.
  painter.fill(0, 0xff8000, {{200, 100, 30, 20}});
  GrabbedImage drawn = grab(screen);
  ASSERT_TRUE(drawn.changed);
  EXPECT_TRUE(covers(*drawn.changed, {200, 100, 30, 20}));
  EXPECT_FALSE(covers(*drawn.changed, {0, 0, 640, 480}));
  EXPECT_EQ(pixel(drawn, 210, 110), 0xff8000u);
  expect_same_as_a_fresh_read(drawn, screen);
  ASSERT_TRUE(grab(screen).changed->empty());

  // A window mapped over the root and drawn into: its place is reported (window pixels are
  // not root pixels, yet they are what the screen shows).
  const xcb_window_t window = painter.window(400, 300, 64, 48, 0x203040);
  painter.fill(window, 0x00ff00, {{4, 4, 8, 8}});
  drawn = grab(screen);
  ASSERT_TRUE(drawn.changed);
  EXPECT_TRUE(covers(*drawn.changed, {400, 300, 64, 48}));
  EXPECT_EQ(pixel(drawn, 406, 306), 0x00ff00u);
  EXPECT_EQ(pixel(drawn, 420, 320), 0x203040u);
  expect_same_as_a_fresh_read(drawn, screen);

  // Many scattered rectangles, each drawn on its own: read as their bounding box.
  for (int i = 0; i < 40; ++i)
    painter.fill(0, 0x0000ff, {{static_cast<std::int16_t>(10 + 15 * i), static_cast<std::int16_t>(5 + 7 * i), 3, 3}});
  drawn = grab(screen);
  ASSERT_TRUE(drawn.changed);
  EXPECT_EQ(*drawn.changed, (std::vector<Rect>{{10, 5, 15 * 39 + 3, 7 * 39 + 3}}));
  expect_same_as_a_fresh_read(drawn, screen);

  // Part of the screen: changes are clipped to it and relative to it; drawing elsewhere is
  // nothing. Another area is a first grab again.
  const Monitor part{100, 50, 200, 150};
  EXPECT_FALSE(grab(part).changed);
  painter.fill(0, 0xffffff, {{280, 190, 40, 40}, {500, 400, 10, 10}});
  drawn = grab(part);
  ASSERT_TRUE(drawn.changed);
  EXPECT_EQ(*drawn.changed, (std::vector<Rect>{{180, 140, 20, 10}}));
  expect_same_as_a_fresh_read(drawn, part);
  painter.fill(0, 0x123456, {{600, 10, 10, 10}});
  ASSERT_TRUE(grab(part).changed);
  EXPECT_TRUE(grab(part).changed->empty());
}

// However quiet the damage reports, the whole screen is read again every few seconds and
// compared: what differs is reported like damage, a still screen as no change. The damage
// reports are dropped here, as a driver that misses them would: the drawing shows only through
// that read, and the clock is the test's.
TEST_F(X11Grabber, LooksAtEverythingNowAndThen) {
  Painter painter(xvfb->display());
  ASSERT_TRUE(painter.ok());
  auto now = std::make_shared<std::chrono::steady_clock::time_point>(std::chrono::steady_clock::now());
  auto grabber = x11::make_grabber(
      {.full_read_interval = std::chrono::seconds(5), .now = [now] { return *now; }, .drop_damage_reports = true});
  const Monitor screen{0, 0, 640, 480};
  grabber->grab(screen);
  ASSERT_TRUE(grabber->grab(screen).changed);
  painter.fill(0, 0x40c0ff, {{300, 200, 16, 300}});  // reaches past the bottom: clipped
  // Within the interval the drawing goes unseen (nothing else reports it)...
  *now += std::chrono::milliseconds(4900);
  const GrabbedImage missed = grabber->grab(screen);
  ASSERT_TRUE(missed.changed);
  EXPECT_TRUE(missed.changed->empty());
  EXPECT_NE(pixel(missed, 305, 479), 0x40c0ffu);
  // ...and once it is over, the full read finds it and reports only where it differs.
  *now += std::chrono::milliseconds(100);
  const GrabbedImage looked = grabber->grab(screen);
  ASSERT_TRUE(looked.changed);
  EXPECT_TRUE(covers(*looked.changed, {300, 200, 16, 280}));
  EXPECT_FALSE(covers(*looked.changed, {0, 0, 640, 480}));
  EXPECT_EQ(pixel(looked, 305, 479), 0x40c0ffu);
  expect_same_as_a_fresh_read(looked, screen);
  const GrabbedImage still = grabber->grab(screen);
  ASSERT_TRUE(still.changed);
  EXPECT_TRUE(still.changed->empty());
}

// A capture of an untouched screen hands out the same frame again; a change makes a new one
// that differs exactly where it was drawn.
TEST_F(X11Grabber, CaptureOfAStillScreenRepeatsItsFrame) {
  Painter painter(xvfb->display());
  ASSERT_TRUE(painter.ok());
  ScreenCapture capture(1, 1.0);
  const FramePtr first = capture.grab();
  const FramePtr again = capture.grab();
  EXPECT_EQ(again, first);
  EXPECT_TRUE(dirty_rects(first.get(), *again).empty());
  painter.fill(0, 0xabcdef, {{130, 70, 4, 4}});
  const FramePtr changed = capture.grab();
  EXPECT_NE(changed, first);
  EXPECT_GT(changed->serial, first->serial);
  EXPECT_EQ(dirty_rects(first.get(), *changed), (std::vector<Rect>{{128, 64, 64, 64}}));
  EXPECT_EQ(capture.grab(), changed);
}

TEST_F(X11Grabber, MonitorsOfAPlainScreen) {
  auto grabber = make_screen_grabber();
  const std::vector<Monitor> expected = {{0, 0, 640, 480}, {0, 0, 640, 480}};
  EXPECT_EQ(grabber->monitors(), expected);
  ScreenCapture all(0, 1.0);
  EXPECT_EQ(all.monitor(), (Monitor{0, 0, 640, 480}));
  EXPECT_EQ(all.grab()->width, 640);
}

// Monitors defined through RandR become displays 1..n; each grabs its own rectangle.
TEST_F(X11Grabber, MonitorsFollowRandR) {
  ScreenCapture all(0, 1.0);  // stays connected, so the server keeps the monitors
  paint_root(xvfb->display(), dir.path);
  const std::string d = xvfb->display();
  ASSERT_EQ(run_command({"xrandr", "-display", d, "--setmonitor", "left", "320/100x480/100+0+0", "none"}).status, 0);
  ASSERT_EQ(run_command({"xrandr", "-display", d, "--setmonitor", "right", "300/100x200/100+320+100", "none"}).status, 0);
  const std::vector<Monitor> expected = {{0, 0, 640, 480}, {0, 0, 320, 480}, {320, 100, 300, 200}, {0, 0, 640, 480}};
  EXPECT_EQ(make_screen_grabber()->monitors(), expected);

  ScreenCapture right(2, 1.0);
  EXPECT_EQ(right.monitor(), (Monitor{320, 100, 300, 200}));
  const FramePtr frame = right.grab();
  ASSERT_EQ(frame->width, 300);
  ASSERT_EQ(frame->height, 200);
  const XwdImage dump = dump_root(d, dir.path);
  for (int y = 0; y < 200; ++y)
    ASSERT_EQ(std::memcmp(frame->row(y), dump.pixels.data() + dump.bytes_per_line * (100 + y) + 320 * 4, 300 * 4), 0)
        << "row " << y;

  // A monitor that goes away fails the grab with a readable text.
  ASSERT_EQ(run_command({"xrandr", "-display", d, "--delmonitor", "right"}).status, 0);
  ASSERT_EQ(run_command({"xrandr", "-display", d, "--delmonitor", "left"}).status, 0);
  try {
    right.grab();
    FAIL() << "no error";
  } catch (const CaptureError& e) {
    EXPECT_STREQ(e.what(), "display 2 does not exist (1 display found)");
  }
  EXPECT_EQ(right.monitor(), (Monitor{320, 100, 300, 200}));
}

// Every thread grabs through a connection of its own.
TEST_F(X11Grabber, GrabsFromAnotherThread) {
  ScreenCapture capture(1, 0.75);
  FramePtr there;
  std::thread worker([&] { there = capture.grab(); });
  worker.join();
  ASSERT_TRUE(there);
  EXPECT_EQ(there->width, 480);
  EXPECT_EQ(there->height, 360);
  EXPECT_TRUE(dirty_rects(there.get(), *capture.grab()).empty());
}

// The pointer comes with every grab: where it is, and its picture, also after the client that
// made the current cursor has gone (the server then refuses the picture itself).
TEST_F(X11Grabber, PointerFollowsTheHostAndKeepsItsPicture) {
  ScreenCapture capture(1, 1.0);
  ASSERT_EQ(testing::run_command({"xdotool", "mousemove", "--screen", "0", "123", "45"}, std::chrono::seconds(10),
                                 {{"DISPLAY", xvfb->display()}}).status, 0);
  capture.grab();
  std::optional<CursorState> at = capture.cursor();
  ASSERT_TRUE(at);
  EXPECT_EQ(at->x, 123);
  EXPECT_EQ(at->y, 45);
  ASSERT_TRUE(at->image);
  EXPECT_GT(at->image->width, 0);
  EXPECT_EQ(at->image->bgra.size(), static_cast<std::size_t>(at->image->width) * at->image->height * 4);

  // xsetroot's cursor outlives xsetroot itself.
  ASSERT_EQ(testing::run_command({"xsetroot", "-cursor_name", "watch"}, std::chrono::seconds(10),
                                 {{"DISPLAY", xvfb->display()}}).status, 0);
  ASSERT_EQ(testing::run_command({"xdotool", "mousemove", "--screen", "0", "300", "200"}, std::chrono::seconds(10),
                                 {{"DISPLAY", xvfb->display()}}).status, 0);
  capture.grab();
  at = capture.cursor();
  ASSERT_TRUE(at);
  EXPECT_EQ(at->x, 300);
  EXPECT_EQ(at->y, 200);
  EXPECT_TRUE(at->image);
}

TEST_F(X11Grabber, MissingDisplayIndex) {
  try {
    ScreenCapture capture(2, 1.0);
    FAIL() << "no error";
  } catch (const CaptureError& e) {
    EXPECT_STREQ(e.what(), "display 2 does not exist (1 display found)");
  }
}

TEST_F(X11Grabber, DeadServerIsAnErrorNotACrash) {
  ScreenCapture capture(1, 1.0);
  ASSERT_EQ(capture.grab()->width, 640);
  const std::string name = xvfb->display();
  xvfb.reset();
  for (int i = 0; i < 3; ++i) {
    try {
      capture.grab();
      FAIL() << "grab of a dead display succeeded";
    } catch (const CaptureError& e) {
      const std::string text = e.what();
      // The first failure is the lost connection; later grabs cannot reconnect.
      EXPECT_TRUE(text == "the connection to X display \"" + name + "\" was lost" ||
                  text == "cannot open X display \"" + name + "\"")
          << text;
    }
  }
}

TEST(X11GrabberSetup, NoDisplay) {
  {
    DisplayVariable unset(std::nullopt);
    try {
      make_screen_grabber();
      FAIL() << "no error";
    } catch (const CaptureError& e) {
      EXPECT_STREQ(e.what(), "DISPLAY is not set: there is no X display to capture");
    }
  }
  {
    DisplayVariable nowhere(":4321");
    try {
      ScreenCapture capture(1, 1.0);
      FAIL() << "no error";
    } catch (const CaptureError& e) {
      EXPECT_STREQ(e.what(), "cannot open X display \":4321\"");
    }
  }
}

}  // namespace
}  // namespace veralume

#endif  // __linux__
