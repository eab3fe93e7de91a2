// What a viewer holds only approximately: lossy areas as updates mark and clear them, copies
// that carry them, and which of them are due to be sent again exactly.
#include <gtest/gtest.h>

#include <chrono>
#include <vector>

#include "server/encoding/lossy.h"

namespace veralume {
namespace {

using namespace std::chrono_literals;
using Clock = LossyAreas::Clock;

const Clock::time_point T0 = Clock::time_point{} + 100s;
constexpr auto STILL = 1000ms;
constexpr std::size_t ALL = 1u << 30;

// Every lossy pixel of a screen as one count (cells are 16 x 16, clipped).
int lossy_pixels(const LossyAreas& a) {
  int n = 0;
  for (int y = 0; y < a.height(); ++y)
    for (int x = 0; x < a.width(); ++x) n += a.lossy_at(x, y);
  return n;
}

std::vector<Rect> none;
std::vector<CopyMove> no_moves;

TEST(LossyAreas, JpegMarksWholeCellsAndOnlyWholeExactCoverClears) {
  LossyAreas a;
  a.reset(100, 50);  // 7 x 4 cells, the last column 4 wide, the last row 2 high
  EXPECT_FALSE(a.any());
  // A JPEG part of 20 x 10 at (10, 5) meets cells (0..1, 0).
  const std::vector<Rect> jpeg = {{10, 5, 20, 10}};
  a.sent(no_moves, jpeg, jpeg, T0);
  EXPECT_TRUE(a.any());
  EXPECT_EQ(a.count(), 2u);
  EXPECT_TRUE(a.lossy_at(0, 0));
  EXPECT_TRUE(a.lossy_at(31, 15));
  EXPECT_FALSE(a.lossy_at(32, 0));
  EXPECT_FALSE(a.lossy_at(0, 16));

  // Exact pixels over part of a cell leave it lossy; over the whole cell they clear it.
  const std::vector<Rect> part = {{0, 0, 16, 8}};
  a.sent(no_moves, part, none, T0 + 10ms);
  EXPECT_EQ(a.count(), 2u);
  const std::vector<Rect> whole = {{0, 0, 17, 16}};
  a.sent(no_moves, whole, none, T0 + 20ms);
  EXPECT_EQ(a.count(), 1u);
  EXPECT_FALSE(a.lossy_at(5, 5));
  EXPECT_TRUE(a.lossy_at(20, 5));

  // Cells at the screen's edges are whole once clipped: 4 x 2 pixels at the bottom right.
  const std::vector<Rect> corner = {{96, 48, 4, 2}};
  a.sent(no_moves, corner, corner, T0);
  EXPECT_TRUE(a.lossy_at(99, 49));
  a.sent(no_moves, corner, none, T0);
  EXPECT_FALSE(a.lossy_at(99, 49));

  // Rectangles reaching past the screen are clipped; a whole frame sent starts afresh.
  const std::vector<Rect> wide = {{-5, -5, 500, 500}};
  a.sent(no_moves, wide, wide, T0);
  EXPECT_EQ(lossy_pixels(a), 100 * 50);
  a.reset(100, 50);
  EXPECT_FALSE(a.any());
}

TEST(LossyAreas, DueOnceStillLeavingOutWhatIsSentAnyway) {
  LossyAreas a;
  a.reset(128, 64);
  const std::vector<Rect> photo = {{0, 0, 64, 32}}, later = {{64, 32, 32, 32}};
  a.sent(no_moves, photo, photo, T0);
  a.sent(no_moves, later, later, T0 + 600ms);
  // Not yet still long enough.
  EXPECT_TRUE(a.due(T0 + 999ms, STILL, none, ALL).empty());
  // The first area a second after it arrived; the second one not yet.
  EXPECT_EQ(a.due(T0 + 1000ms, STILL, none, ALL), (std::vector<Rect>{{0, 0, 64, 32}}));
  // Both later, top to bottom.
  EXPECT_EQ(a.due(T0 + 2s, STILL, none, ALL), (std::vector<Rect>{{0, 0, 64, 32}, {64, 32, 32, 32}}));
  // Cells an update sends anyway are left out.
  const std::vector<Rect> busy = {{0, 0, 20, 5}};
  EXPECT_EQ(a.due(T0 + 2s, STILL, busy, ALL), (std::vector<Rect>{{32, 0, 32, 16}, {0, 16, 64, 16}, {64, 32, 32, 32}}));
  // A budget takes the first rows of cells that fit, and one row at least.
  EXPECT_EQ(a.due(T0 + 2s, STILL, none, 64 * 16), (std::vector<Rect>{{0, 0, 64, 16}}));
  EXPECT_EQ(a.due(T0 + 2s, STILL, none, 100), (std::vector<Rect>{{0, 0, 64, 16}}));
  EXPECT_EQ(a.due(T0 + 2s, STILL, none, 64 * 32 + 10), (std::vector<Rect>{{0, 0, 64, 32}}));

  // Sent again exactly (the refresh): nothing is lossy or due any more.
  const std::vector<Rect> refreshed = a.due(T0 + 2s, STILL, none, ALL);
  a.sent(no_moves, refreshed, none, T0 + 2s);
  EXPECT_FALSE(a.any());
  EXPECT_TRUE(a.due(T0 + 10s, STILL, none, ALL).empty());

  // An area sent as JPEG again (it keeps changing, a video) is never due meanwhile.
  for (int i = 0; i < 30; ++i) {
    const auto now = T0 + 3s + i * 100ms;
    a.sent(no_moves, photo, photo, now);
    EXPECT_TRUE(a.due(now, STILL, none, ALL).empty());
  }
}

TEST(LossyAreas, CopiesCarryWhatTheirSourceHolds) {
  LossyAreas a;
  a.reset(160, 160);
  // A lossy band at the top: rows 0..31.
  const std::vector<Rect> photo = {{0, 0, 160, 32}};
  a.sent(no_moves, photo, photo, T0);

  // Scrolled up by 16 over the whole screen: the copy reads rows 16..159 into 0..143. The band
  // moves up (rows 0..15 lossy), the rest was exact and stays so; the new bottom rows are sent.
  const std::vector<CopyMove> up = {{Rect{0, 0, 160, 144}, 0, 16}};
  const std::vector<Rect> bottom = {{0, 144, 160, 16}};
  a.sent(up, bottom, none, T0 + 500ms);
  EXPECT_TRUE(a.lossy_at(0, 0));
  EXPECT_TRUE(a.lossy_at(159, 15));
  EXPECT_FALSE(a.lossy_at(0, 16));
  EXPECT_FALSE(a.lossy_at(0, 159));
  // A copy's destination is fresh: due a second after the copy, not after the JPEG.
  EXPECT_TRUE(a.due(T0 + 1200ms, STILL, none, ALL).empty());
  EXPECT_EQ(a.due(T0 + 1500ms, STILL, none, ALL), (std::vector<Rect>{{0, 0, 160, 16}}));

  // Copied down by 8 (not a whole cell): every cell the lossy rows reach is lossy, and a cell
  // the copy covers only in part keeps what it held.
  const std::vector<CopyMove> down = {{Rect{0, 8, 160, 152}, 0, 0}};
  const std::vector<Rect> top = {{0, 0, 160, 8}};
  a.sent(down, top, none, T0 + 2s);
  EXPECT_TRUE(a.lossy_at(0, 0));    // kept: the copy covers rows 8..15 of the cell only
  EXPECT_TRUE(a.lossy_at(0, 16));   // rows 16..23 came from rows 8..15, lossy
  EXPECT_FALSE(a.lossy_at(0, 32));  // rows 32..47 came from rows 24..39, exact

  // A copy from an exact source over a lossy area makes wholly covered cells exact.
  LossyAreas b;
  b.reset(160, 160);
  const std::vector<Rect> left = {{0, 0, 64, 64}};
  b.sent(no_moves, left, left, T0);
  const std::vector<CopyMove> over = {{Rect{0, 0, 40, 64}, 100, 50}};
  b.sent(over, none, none, T0 + 1s);
  EXPECT_FALSE(b.lossy_at(0, 0));   // cells of columns 0..15 and 16..31: wholly covered
  EXPECT_FALSE(b.lossy_at(31, 63));
  EXPECT_TRUE(b.lossy_at(32, 0));   // columns 32..47: covered up to 39 only
  EXPECT_TRUE(b.lossy_at(63, 63));

  // Moves one after another read what the ones before left: a band copied twice ends where
  // the second copy put it, lossy, and its first place is what the second copy left.
  LossyAreas c;
  c.reset(64, 64);
  const std::vector<Rect> corner = {{0, 0, 16, 16}};
  c.sent(no_moves, corner, corner, T0);
  const std::vector<CopyMove> twice = {{Rect{16, 0, 16, 16}, 0, 0}, {Rect{32, 32, 16, 16}, 16, 0}};
  c.sent(twice, none, none, T0 + 1s);
  EXPECT_TRUE(c.lossy_at(0, 0));
  EXPECT_TRUE(c.lossy_at(16, 0));
  EXPECT_TRUE(c.lossy_at(32, 32));
  EXPECT_EQ(c.count(), 3u);

  // Nothing lossy: copies change nothing.
  LossyAreas d;
  d.reset(64, 64);
  d.sent(twice, none, none, T0);
  EXPECT_FALSE(d.any());
}

}  // namespace
}  // namespace veralume
