// The host pointer reaches every viewer: as Cursor (and PointerPos) pseudo-rectangles for a
// viewer that lists them, drawn into the frame for one that does not.
#include "session/harness.h"

namespace veralume::testing {
namespace {

constexpr std::uint32_t RED = 0xFFFF0000;  // straight BGRA word: opaque red

// Run with a grabber that compares frames and with one that reports what was drawn (then a
// still screen is watched on the grab thread, and only the pointer wakes the viewer).
class Pointer : public ::testing::TestWithParam<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) server.screen.report_changes();
    server.settings.fps = 50.0;
    server.cursor.set(4, 3, RED, 1, 1, 100, 50);
    server.start();
  }
  static const ViewerRect* find(const FramebufferUpdate& u, std::int32_t encoding) {
    for (const auto& r : u.rects)
      if (r.encoding == encoding) return &r;
    return nullptr;
  }
  // Reads updates until one holds a rectangle of `encoding`.
  static FramebufferUpdate update_with(TestViewer& v, std::int32_t encoding) {
    for (int i = 0; i < 20; ++i) {
      v.request_update(true);
      FramebufferUpdate u = v.read_update(2000ms);
      if (find(u, encoding)) return u;
    }
    ADD_FAILURE() << "no rectangle of encoding " << encoding;
    return {};
  }
  TestServer server;
};

TEST_P(Pointer, PictureGoesToViewersThatDrawItOnlyWhenItChanges) {
  TestViewer v = server.viewer();
  v.set_encodings({rfb::ENC_RAW, rfb::ENC_CURSOR});
  v.request_update(false);
  FramebufferUpdate u = v.read_update();
  const ViewerRect* cursor = find(u, rfb::ENC_CURSOR);
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ((Rect{cursor->x, cursor->y, cursor->w, cursor->h}), (Rect{1, 1, 4, 3}));
  // 12 native pixels, then a mask of one byte per row with the four left bits set.
  ASSERT_EQ(cursor->payload.size(), 4u * 3 * 4 + 3);
  EXPECT_EQ(Bytes(cursor->payload.begin(), cursor->payload.begin() + 3), (Bytes{0x00, 0x00, 0xFF}));  // red: B G R
  EXPECT_EQ(cursor->payload[48], 0xF0);
  EXPECT_EQ(v.pixel(100, 50), server.screen.pixel(100, 50));  // nothing drawn into the frame

  // Moving it sends nothing to such a viewer; a new picture is sent once.
  server.cursor.move(20, 20);
  v.request_update(true);
  EXPECT_THROW(v.read_update(400ms), ViewerTimeout);
  server.cursor.set(2, 2, 0xFF00FF00, 0, 0, 20, 20);
  u = v.read_update(2000ms);
  cursor = find(u, rfb::ENC_CURSOR);
  ASSERT_NE(cursor, nullptr);
  EXPECT_EQ(cursor->w, 2);
  v.request_update(true);
  EXPECT_THROW(v.read_update(400ms), ViewerTimeout);
}

TEST_P(Pointer, PositionGoesToViewersThatFollowTheHostPointer) {
  TestViewer v = server.viewer();
  v.set_encodings({rfb::ENC_RAW, rfb::ENC_CURSOR, rfb::ENC_POINTER_POS});
  v.request_update(false);
  v.read_update();
  server.cursor.move(200, 150);
  FramebufferUpdate u = update_with(v, rfb::ENC_POINTER_POS);
  const ViewerRect* pos = find(u, rfb::ENC_POINTER_POS);
  ASSERT_NE(pos, nullptr);
  EXPECT_EQ(pos->x, 200);
  EXPECT_EQ(pos->y, 150);

  // While the viewer moves the pointer itself, the host's position is not sent back.
  v.pointer_event(0, 10, 10);
  server.cursor.move(10, 10);
  v.request_update(true);
  EXPECT_THROW(v.read_update(400ms), ViewerTimeout);
}

TEST_P(Pointer, DrawnIntoTheFrameForViewersThatDoNotDrawIt) {
  TestViewer v = server.viewer();
  v.set_encodings({rfb::ENC_RAW});
  v.request_update(false);
  v.read_update();
  // The picture's top-left is one pixel up and left of the hot spot at (100, 50).
  EXPECT_EQ(v.pixel(99, 49) & 0xFFFFFF, 0xFF0000u);
  EXPECT_EQ(v.pixel(102, 50) & 0xFFFFFF, 0xFF0000u);
  EXPECT_EQ(v.pixel(103, 50), server.screen.pixel(103, 50));
  EXPECT_EQ(v.pixel(98, 49), server.screen.pixel(98, 49));

  // It follows the pointer, and the place it left shows the screen again.
  server.cursor.move(10, 10);
  for (int i = 0; i < 20 && (v.pixel(10, 10) & 0xFFFFFF) != 0xFF0000u; ++i) {
    v.request_update(true);
    v.read_update(2000ms);
  }
  EXPECT_EQ(v.pixel(10, 10) & 0xFFFFFF, 0xFF0000u);
  EXPECT_EQ(v.pixel(100, 50), server.screen.pixel(100, 50));
}

INSTANTIATE_TEST_SUITE_P(Grabbers, Pointer, ::testing::Values(false, true),
                         grabber_kind);

}  // namespace
}  // namespace veralume::testing
