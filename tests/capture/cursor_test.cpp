// The pointer picture: from the system's premultiplied form, onto the wire, into a frame.
#include <gtest/gtest.h>

#include <array>
#include <cstring>

#include "common/bytes.h"
#include "server/capture/cursor.h"
#include "support/pixel_formats.h"

using namespace veralume;

namespace {

CursorImage solid(int w, int h, std::array<std::uint8_t, 4> bgra, int hot_x = 0, int hot_y = 0) {
  CursorImage c;
  c.width = w;
  c.height = h;
  c.hot_x = hot_x;
  c.hot_y = hot_y;
  for (int i = 0; i < w * h; ++i) c.bgra.insert(c.bgra.end(), bgra.begin(), bgra.end());
  return c;
}

}  // namespace

TEST(Cursor, PremultipliedArgbBecomesStraightBgra) {
  const std::uint32_t argb[] = {0xFF102030, 0x80404000, 0x00000000, 0x40202020};
  CursorImagePtr c = cursor_from_premultiplied_argb(argb, 2, 2, 1, 0, 7);
  EXPECT_EQ(c->hot_x, 1);
  EXPECT_EQ(c->serial, 7u);
  const std::vector<std::uint8_t> want = {0x30, 0x20, 0x10, 0xFF, 0x00, 0x80, 0x80, 0x80,
                                          0x00, 0x00, 0x00, 0x00, 0x80, 0x80, 0x80, 0x40};
  EXPECT_EQ(c->bgra, want);
}

TEST(Cursor, RectangleCarriesPixelsInTheViewersFormatAndAMaskOfOpaquePixels) {
  // 9 pixels wide: the mask takes two bytes a row, most significant bit first.
  CursorImage c = solid(9, 2, {0x00, 0x00, 0xFF, 0xFF}, 4, 1);
  c.bgra[3] = 127;       // (0, 0) mostly transparent: hidden
  c.bgra[8 * 4 + 3] = 128;  // (8, 0) just opaque enough: shown
  Bytes rect = pack_cursor_rect(&c, rfb::NATIVE_PIXEL_FORMAT);
  ASSERT_EQ(rect.size(), 12u + 9 * 2 * 4 + 2 * 2);
  EXPECT_EQ(Bytes(rect.begin(), rect.begin() + 12), rfb::pack_rect_header(4, 1, 9, 2, rfb::ENC_CURSOR));
  EXPECT_EQ(Bytes(rect.begin() + 12, rect.begin() + 15), (Bytes{0x00, 0x00, 0xFF}));  // red, as B G R (X)
  EXPECT_EQ(Bytes(rect.end() - 4, rect.end()), (Bytes{0x7F, 0x80, 0xFF, 0x80}));

  const rfb::PixelFormat rgb565 = veralume::testing::rgb565();
  EXPECT_EQ(pack_cursor_rect(&c, rgb565).size(), 12u + 9 * 2 * 2 + 2 * 2);
  // No picture: an empty rectangle hides the viewer's pointer.
  EXPECT_EQ(pack_cursor_rect(nullptr, rgb565), rfb::pack_rect_header(0, 0, 0, 0, rfb::ENC_CURSOR));
}

TEST(Cursor, DrawnWithItsHotSpotOnThePointBlendedAndClipped) {
  Frame frame(4, 3);
  std::memset(frame.pixels.data(), 0x10, frame.pixels.size());
  CursorImage c = solid(2, 2, {0xF0, 0xF0, 0xF0, 0xFF}, 1, 1);
  c.bgra[3 * 4 + 3] = 0x80;  // bottom-right half transparent
  FramePtr drawn = draw_cursor(frame, c, 0, 0);  // picture from (-1, -1): only its last pixel lands
  EXPECT_EQ(drawn->row(0)[0], (0xF0 * 0x80 + 0x10 * 0x7F + 127) / 255);
  EXPECT_EQ(drawn->row(0)[4], 0x10);
  EXPECT_EQ(frame.row(0)[0], 0x10);  // the source frame is untouched

  drawn = draw_cursor(frame, c, 4, 3);  // picture from (3, 2): only its first pixel lands
  EXPECT_EQ(drawn->row(2)[12], 0xF0);
  EXPECT_EQ(drawn->row(2)[15], 0x10);  // the fourth byte is the frame's own
  EXPECT_EQ(drawn->row(2)[8], 0x10);

  drawn = draw_cursor(frame, c, 100, 100);  // entirely outside
  EXPECT_EQ(drawn->pixels, frame.pixels);
}

TEST(Cursor, RectanglesGoInFrontOfAnUpdateOrMakeOne) {
  const Bytes rects = pack_pointer_pos_rect(3, 4);
  Bytes alone = prepend_rects(std::nullopt, rects, 1);
  EXPECT_EQ(alone, [&] {
    Bytes b = rfb::pack_fb_update_header(1);
    b.insert(b.end(), rects.begin(), rects.end());
    return b;
  }());

  Bytes update = rfb::pack_fb_update_header(2);
  update.push_back(0xAB);
  Bytes joined = prepend_rects(update, rects, 1);
  EXPECT_EQ(get_u16(joined.data() + 2), 3);
  EXPECT_EQ(Bytes(joined.begin() + 4, joined.begin() + 16), rects);
  EXPECT_EQ(joined.back(), 0xAB);
  EXPECT_THROW(prepend_rects(Bytes{3, 0, 0, 0}, rects, 1), std::invalid_argument);
}
