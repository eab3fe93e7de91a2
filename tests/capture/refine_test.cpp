// Changed tiles made fine: a change costs about its own pixels, neighbouring changes join
// while that is cheap, and every changed pixel stays covered by rectangles that never overlap.
#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <vector>

#include "server/capture/capture.h"

namespace veralume {
namespace {

Frame patterned(int width, int height) {
  Frame frame(width, height);
  for (std::size_t i = 0; i < frame.pixels.size(); ++i) frame.pixels[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return frame;
}

void change(Frame& f, int x, int y, int w = 1, int h = 1, int byte = 0) {
  for (int j = y; j < y + h; ++j)
    for (int i = x; i < x + w; ++i) f.row(j)[i * 4 + byte] ^= 0x5A;
}

std::vector<Rect> refine(const Frame& a, const Frame& b) {
  const std::vector<Rect> tiles = dirty_rects(&a, b);
  return refine_changes(a, b, tiles);
}

bool overlap(const Rect& a, const Rect& b) {
  return a.x < b.x + b.w && b.x < a.x + a.w && a.y < b.y + b.h && b.y < a.y + a.h;
}

// Every differing pixel covered, no two rectangles overlapping, all inside the frame.
void expect_sound(const Frame& a, const Frame& b, const std::vector<Rect>& rects) {
  for (std::size_t i = 0; i < rects.size(); ++i) {
    const Rect& r = rects[i];
    EXPECT_TRUE(r.w > 0 && r.h > 0 && r.x >= 0 && r.y >= 0 && r.x + r.w <= b.width && r.y + r.h <= b.height);
    for (std::size_t j = i + 1; j < rects.size(); ++j) EXPECT_FALSE(overlap(r, rects[j])) << i << " " << j;
  }
  for (int y = 0; y < b.height; ++y)
    for (int x = 0; x < b.width; ++x) {
      if (std::memcmp(a.row(y) + x * 4, b.row(y) + x * 4, 4) == 0) continue;
      bool covered = false;
      for (const Rect& r : rects) covered = covered || (x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h);
      ASSERT_TRUE(covered) << x << "," << y;
    }
}

TEST(RefineChanges, OnePixelIsOnePixel) {
  const Frame a = patterned(300, 200);
  Frame b = a;
  change(b, 100, 70, 1, 1, 3);  // the fourth byte counts as well
  EXPECT_EQ(refine(a, b), (std::vector<Rect>{{100, 70, 1, 1}}));
}

TEST(RefineChanges, ATypedWordCostsItsPixels) {
  // Five letters of 6 x 13 typed across a tile border at x = 128.
  const Frame a = patterned(400, 200);
  Frame b = a;
  for (int k = 0; k < 5; ++k) change(b, 110 + 6 * k + 1, 41, 4, 11);
  EXPECT_EQ(refine(a, b), (std::vector<Rect>{{111, 41, 28, 11}}));
}

TEST(RefineChanges, FarApartChangesStayApartNearOnesJoin) {
  const Frame a = patterned(640, 128);
  Frame b = a;
  change(b, 10, 10, 5, 5);    // tile 0
  change(b, 300, 20, 5, 5);   // tile 4: far to the right of the first
  change(b, 330, 22, 3, 3);   // tile 5, 25 pixels on: joined, 131 pixels more cost less than a rectangle
  EXPECT_EQ(refine(a, b), (std::vector<Rect>{{10, 10, 5, 5}, {300, 20, 33, 5}}));
}

TEST(RefineChanges, AWindowAcrossTilesIsOneRectangle) {
  const Frame a = patterned(500, 400);
  Frame b = a;
  change(b, 37, 45, 300, 210);
  EXPECT_EQ(refine(a, b), (std::vector<Rect>{{37, 45, 300, 210}}));
  // A whole frame changed: the frame.
  Frame c = a;
  change(c, 0, 0, 500, 400);
  EXPECT_EQ(refine(a, c), (std::vector<Rect>{{0, 0, 500, 400}}));
}

TEST(RefineChanges, LinesOfTextBandByBand) {
  // Lines rewritten in place: two with the space of a line between them (three rows) go
  // together, one 14 rows further down and one in the tile row below go on their own (the
  // rows between would cost more than a rectangle).
  const Frame a = patterned(400, 128);
  Frame b = a;
  change(b, 2, 3, 200, 10);
  change(b, 2, 16, 200, 10);
  change(b, 2, 40, 200, 10);
  change(b, 2, 80, 120, 10);
  const std::vector<Rect> got = refine(a, b);
  EXPECT_EQ(got, (std::vector<Rect>{{2, 3, 200, 23}, {2, 40, 200, 10}, {2, 80, 120, 10}}));
  expect_sound(a, b, got);
  // In a narrow area a longer gap is cheap: one rectangle.
  Frame d = a;
  change(d, 2, 3, 10, 10);
  change(d, 2, 24, 10, 10);
  const std::vector<Rect> narrow = {{0, 0, 16, 64}};
  EXPECT_EQ(refine_changes(a, d, narrow), (std::vector<Rect>{{2, 3, 10, 31}}));
}

TEST(RefineChanges, RandomChangesStayCoveredWithoutOverlaps) {
  std::mt19937 rng(11);
  for (int round = 0; round < 40; ++round) {
    const Frame a = patterned(333, 222);
    Frame b = a;
    const int n = 1 + static_cast<int>(rng() % 30);
    for (int k = 0; k < n; ++k) {
      const int w = 1 + static_cast<int>(rng() % 90), h = 1 + static_cast<int>(rng() % 40);
      const int x = static_cast<int>(rng() % (333 - w)), y = static_cast<int>(rng() % (222 - h));
      change(b, x, y, w, h);
    }
    // Whatever rectangles the changes come in, from the tiles or from elsewhere.
    expect_sound(a, b, refine(a, b));
    const std::vector<Rect> halves = {{0, 0, 333, 100}, {0, 100, 333, 122}};
    expect_sound(a, b, refine_changes(a, b, halves));
  }
  // Nothing changed: nothing.
  const Frame a = patterned(100, 100);
  const std::vector<Rect> all = {{0, 0, 100, 100}};
  EXPECT_TRUE(refine_changes(a, a, all).empty());
}

}  // namespace
}  // namespace veralume
