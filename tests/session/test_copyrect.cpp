// Scrolling sent as CopyRect by the real server: the test viewer, which copies as viewers do,
// must end up with exactly the screen; a viewer that did not list CopyRect never gets one,
// also when both are in step and share their updates.
#include "session/harness.h"

namespace veralume::testing {
namespace {

std::uint32_t ink(int x, int line) {
  std::uint32_t h = static_cast<std::uint32_t>(x) * 0x9E3779B1u ^ static_cast<std::uint32_t>(line) * 0x85EBCA6Bu;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 13;
  return h % 5 == 0 ? 0xFF202020u : 0xFFF0F0F0u;
}

// Text lines `first`.. in rows 20..179 of the 320 x 200 screen, columns 10..299.
void show_text(ScriptedScreen& screen, int first) {
  for (int y = 20; y < 180; ++y)
    for (int x = 10; x < 300; ++x) screen.set_pixel(x, y, ink(x, first + y));
}

int copies(const FramebufferUpdate& u) {
  int n = 0;
  for (const ViewerRect& r : u.rects) n += r.encoding == rfb::ENC_COPYRECT;
  return n;
}

bool same_as_screen(const TestViewer& v, const ScriptedScreen& screen) {
  for (int y = 0; y < 200; ++y)
    for (int x = 0; x < 320; ++x)
      if (v.pixel(x, y) != screen.pixel(x, y)) return false;
  return true;
}

TEST(CopyRect, ScrolledTextArrivesAsMovesAndTheViewerHasTheScreen) {
  TestServer server;
  server.settings.fps = 50;
  show_text(server.screen, 0);
  server.start();
  TestViewer with = server.viewer();
  TestViewer without = server.viewer();
  with.set_encodings({rfb::ENC_COPYRECT, rfb::ENC_RAW});
  without.set_encodings({rfb::ENC_RAW});
  for (TestViewer* v : {&with, &without}) {
    v->request_update(false);
    v->read_update();
  }
  for (int scrolled : {3, 16, 40}) {  // up by 3, 13 and 24 lines
    SCOPED_TRACE(scrolled);
    show_text(server.screen, scrolled);
    for (TestViewer* v : {&with, &without}) v->request_update(true);
    FramebufferUpdate moved = with.read_update(3000ms);
    FramebufferUpdate plain = without.read_update(3000ms);
    EXPECT_GE(copies(moved), 1);
    EXPECT_EQ(moved.rects.front().encoding, rfb::ENC_COPYRECT);  // moves come first
    EXPECT_EQ(copies(plain), 0);
    EXPECT_LT(moved.bytes * 4, plain.bytes) << "the moves should spare most of the bytes";
    EXPECT_TRUE(same_as_screen(with, server.screen));
    EXPECT_TRUE(same_as_screen(without, server.screen));
  }
}

// A pointer drawn into the frame (a viewer without the Cursor pseudo-encoding) over text that
// scrolls: the copy would carry the old pointer along, so those pixels are sent again.
TEST(CopyRect, DrawnPointerStaysRightWhileTheTextUnderItScrolls) {
  TestServer server;
  server.settings.fps = 50;
  show_text(server.screen, 0);
  server.cursor.set(8, 12, 0xFF0000FFu, 0, 0, 100, 80);
  server.start();
  TestViewer v = server.viewer();
  v.set_encodings({rfb::ENC_COPYRECT, rfb::ENC_RAW});
  v.request_update(false);
  v.read_update();
  for (int scrolled : {5, 11}) {
    show_text(server.screen, scrolled);
    v.request_update(true);
    FramebufferUpdate u = v.read_update(3000ms);
    EXPECT_GE(copies(u), 1);
    for (int y = 0; y < 200; ++y)
      for (int x = 0; x < 320; ++x) {
        const bool pointer = x >= 100 && x < 108 && y >= 80 && y < 92;
        ASSERT_EQ(v.pixel(x, y) & 0xFFFFFF, (pointer ? 0xFF0000FFu : server.screen.pixel(x, y)) & 0xFFFFFF)
            << "at " << x << "," << y;
      }
  }
}

}  // namespace
}  // namespace veralume::testing
