#include <gtest/gtest.h>

#include <cstring>
#include <random>
#include <utility>
#include <vector>

#include "server/capture/capture.h"

namespace veralume {
namespace {

Frame patterned(int width, int height) {
  Frame frame(width, height);
  for (std::size_t i = 0; i < frame.pixels.size(); ++i) frame.pixels[i] = static_cast<std::uint8_t>(i * 7 + 3);
  return frame;
}

// Changes one byte of the last real pixel of tile (column, row): only real pixels count,
// and the byte is the given one of the four (3 = the X byte).
void touch_tile(Frame& frame, int column, int row, int tile = TILE, int byte = 0) {
  const int x = std::min((column + 1) * tile, frame.width) - 1;
  const int y = std::min((row + 1) * tile, frame.height) - 1;
  frame.row(y)[x * 4 + byte] ^= 0x01;
}

TEST(DirtyRects, WholeFrameWithoutPreviousOrAfterResize) {
  const Frame cur = patterned(200, 150);
  EXPECT_EQ(dirty_rects(nullptr, cur), (std::vector<Rect>{{0, 0, 200, 150}}));
  const Frame other = patterned(150, 200);
  EXPECT_EQ(dirty_rects(&other, cur), (std::vector<Rect>{{0, 0, 200, 150}}));
}

TEST(DirtyRects, IdenticalFramesGiveNothing) {
  const Frame a = patterned(200, 150);
  const Frame b = a;
  EXPECT_TRUE(dirty_rects(&a, b).empty());
}

TEST(DirtyRects, FourthByteAloneMakesItsTileDirty) {
  const Frame a = patterned(200, 150);
  Frame b = a;
  b.row(70)[130 * 4 + 3] ^= 0x80;  // tile (2, 1)
  EXPECT_EQ(dirty_rects(&a, b), (std::vector<Rect>{{128, 64, 64, 64}}));
}

struct TileCase {
  const char* name;
  int width, height, tile;
  std::vector<std::pair<int, int>> dirty;  // (column, row)
  std::vector<Rect> expected;
};

class DirtyTiles : public ::testing::TestWithParam<TileCase> {};

TEST_P(DirtyTiles, RunsMergeDownwardsOnEqualSpans) {
  const TileCase& c = GetParam();
  const Frame a = patterned(c.width, c.height);
  Frame b = a;
  for (auto [column, row] : c.dirty) touch_tile(b, column, row, c.tile);
  EXPECT_EQ(dirty_rects(&a, b, c.tile), c.expected);
}

INSTANTIATE_TEST_SUITE_P(
    Cases, DirtyTiles,
    ::testing::Values(
        // Edge tiles are 8 wide and 22 high; the block of four merges, the right column too.
        TileCase{"block_and_edge", 200, 150, 64, {{0, 0}, {1, 0}, {0, 1}, {1, 1}, {3, 1}, {3, 2}},
                 {{0, 0, 128, 128}, {192, 64, 8, 86}}},
        // A wider run between two equal ones: the third does not join the first.
        TileCase{"no_join_across_a_wider_run",
                 200,
                 150,
                 64,
                 {{1, 0}, {2, 0}, {0, 1}, {1, 1}, {2, 1}, {1, 2}, {2, 2}},
                 {{64, 0, 128, 64}, {0, 64, 192, 64}, {64, 128, 128, 22}}},
        // A gap row breaks a column of equal runs.
        TileCase{"gap_row", 128, 192, 64, {{0, 0}, {0, 2}}, {{0, 0, 64, 64}, {0, 128, 64, 64}}},
        // Two runs in one row, each continuing downwards.
        TileCase{"two_columns", 200, 150, 64, {{0, 0}, {2, 0}, {0, 1}, {2, 1}},
                 {{0, 0, 64, 128}, {128, 0, 64, 128}}},
        // Another tile edge, and a frame smaller than one tile.
        TileCase{"tile_16", 40, 40, 16, {{2, 0}, {2, 1}, {0, 2}}, {{32, 0, 8, 32}, {0, 32, 16, 8}}},
        TileCase{"smaller_than_a_tile", 5, 3, 64, {{0, 0}}, {{0, 0, 5, 3}}}),
    [](const auto& info) { return std::string(info.param.name); });

// Random changes against a per-pixel reference: every changed pixel is covered, every
// rectangle holds a changed pixel in each of its tiles, rectangles never overlap, and
// they come top to bottom.
TEST(DirtyRects, RandomChangesAreCoveredExactly) {
  std::mt19937 random(1234);
  for (int round = 0; round < 40; ++round) {
    const int width = 1 + static_cast<int>(random() % 300);
    const int height = 1 + static_cast<int>(random() % 300);
    const int tile = round % 2 ? 64 : 1 + static_cast<int>(random() % 40);
    const Frame a = patterned(width, height);
    Frame b = a;
    const int changes = static_cast<int>(random() % 12);
    for (int i = 0; i < changes; ++i) b.pixels[random() % b.pixels.size()] ^= 0x10;
    const std::vector<Rect> rects = dirty_rects(&a, b, tile);

    std::vector<int> owner(static_cast<std::size_t>(width) * height, -1);
    for (std::size_t r = 0; r < rects.size(); ++r) {
      const Rect& rect = rects[r];
      ASSERT_TRUE(rect.w > 0 && rect.h > 0 && rect.x + rect.w <= width && rect.y + rect.h <= height);
      if (r > 0) {
        ASSERT_GE(rect.y, rects[r - 1].y);
      }
      for (int y = rect.y; y < rect.y + rect.h; ++y)
        for (int x = rect.x; x < rect.x + rect.w; ++x) {
          ASSERT_EQ(owner[y * width + x], -1) << "overlap at " << x << "," << y;
          owner[y * width + x] = static_cast<int>(r);
        }
      for (int ty = rect.y; ty < rect.y + rect.h; ty += tile)
        for (int tx = rect.x; tx < rect.x + rect.w; tx += tile) {
          bool changed = false;
          for (int y = ty; y < std::min(ty + tile, height); ++y)
            changed |= std::memcmp(a.row(y) + tx * 4, b.row(y) + tx * 4,
                                   static_cast<std::size_t>(std::min(tile, width - tx)) * 4) != 0;
          ASSERT_TRUE(changed) << "clean tile at " << tx << "," << ty;
        }
    }
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x)
        if (std::memcmp(a.row(y) + x * 4, b.row(y) + x * 4, 4) != 0) {
          ASSERT_NE(owner[y * width + x], -1) << "uncovered change at " << x << "," << y;
        }
  }
}

}  // namespace
}  // namespace veralume
