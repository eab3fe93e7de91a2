// The scroll detector: moved bands found in a table of screens, each checked by replaying the
// moves and the remaining rectangles on the old frame, as a viewer would, and comparing with
// the new one.
#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>
#include <functional>

#include "common/rfb.h"
#include "server/capture/capture.h"
#include "server/encoding/scroll.h"

using namespace veralume;

namespace {

std::uint32_t noise(std::uint32_t a, std::uint32_t b, std::uint32_t seed) {
  std::uint32_t h = a * 0x9E3779B1u ^ (b + 0x7F4A7C15u) * 0x85EBCA6Bu ^ seed * 0xC2B2AE35u;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 12;
  return h;
}

// Text-like: sparse dark "ink" on a light page; every line of the page differs.
std::uint32_t page(int x, int line, std::uint32_t seed = 1) {
  return noise(x, line, seed) % 5 == 0 ? 0xFF202020u : 0xFFF0F0F0u;
}
// Behind the window: a busy picture, so that columns beside the window do not shift.
std::uint32_t wallpaper(int x, int y) { return 0xFF000000u | (noise(x, y, 99) & 0xFFFFFF); }

constexpr int W = 320, H = 240;
const Rect WINDOW{30, 40, 260, 160};  // not on tile edges

using Painter = std::function<std::uint32_t(int x, int y)>;

Frame paint(const Painter& p) {
  Frame f(W, H);
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) {
      const std::uint32_t v = p(x, y);
      std::memcpy(f.row(y) + x * 4, &v, 4);
    }
  return f;
}

bool inside(const Rect& r, int x, int y) { return x >= r.x && x < r.x + r.w && y >= r.y && y < r.y + r.h; }

// A window showing the page scrolled by (dx, dy) lines, over the wallpaper.
Painter window(int dx, int dy, std::uint32_t seed = 1) {
  return [=](int x, int y) { return inside(WINDOW, x, y) ? page(x + dx, y + dy, seed) : wallpaper(x, y); };
}

// A window showing a fixed page, its top-left corner at `at` plus (dx, dy), over the wallpaper
// or over one plain colour.
Painter dragged(Rect at, int dx, int dy, bool plain_background = false, std::uint32_t seed = 1) {
  return [=](int x, int y) {
    const Rect r{at.x + dx, at.y + dy, at.w, at.h};
    if (inside(r, x, y)) return page(x - r.x, y - r.y, seed);
    return plain_background ? 0xFF3A6EA5u : wallpaper(x, y);
  };
}

// What a viewer holding `prev` shows after the moves (each as through a buffer) and the rest
// taken from `cur`.
Frame replay(const Frame& prev, const Frame& cur, const ScrollResult& r) {
  Frame fb = prev;
  for (const CopyMove& m : r.moves) {
    EXPECT_TRUE(m.src_x >= 0 && m.src_y >= 0 && m.src_x + m.dst.w <= W && m.src_y + m.dst.h <= H);
    std::vector<std::uint8_t> block(static_cast<std::size_t>(m.dst.w) * m.dst.h * 4);
    for (int j = 0; j < m.dst.h; ++j)
      std::memcpy(block.data() + j * m.dst.w * 4, fb.row(m.src_y + j) + m.src_x * 4, m.dst.w * 4);
    for (int j = 0; j < m.dst.h; ++j)
      std::memcpy(fb.row(m.dst.y + j) + m.dst.x * 4, block.data() + j * m.dst.w * 4, m.dst.w * 4);
  }
  for (const Rect& q : r.rest)
    for (int j = 0; j < q.h; ++j) std::memcpy(fb.row(q.y + j) + q.x * 4, cur.row(q.y + j) + q.x * 4, q.w * 4);
  return fb;
}

long long area(const std::vector<Rect>& rects) {
  long long a = 0;
  for (const Rect& r : rects) a += static_cast<long long>(r.w) * r.h;
  return a;
}

struct ScrollCase {
  const char* name;
  Painter before, after;
  int moved_x, moved_y;      // the shift expected: destination minus source (0, 0: nothing moves)
  long long max_rest_area;   // what may still need encoding
};

void PrintTo(const ScrollCase& c, std::ostream* os) { *os << c.name; }

class Scroll : public ::testing::TestWithParam<ScrollCase> {};

TEST_P(Scroll, FindsTheMoveAndLeavesExactlyTheRest) {
  const ScrollCase& c = GetParam();
  const Frame prev = paint(c.before), cur = paint(c.after);
  const std::vector<Rect> changed = dirty_rects(&prev, cur);
  const ScrollResult r = detect_scroll(prev, cur, changed);
  const Frame shown = replay(prev, cur, r);
  EXPECT_TRUE(shown.pixels == cur.pixels) << "the viewer would not show the new frame";
  if (c.moved_x == 0 && c.moved_y == 0) {
    EXPECT_TRUE(r.moves.empty());
    EXPECT_EQ(r.rest, changed);
    return;
  }
  ASSERT_FALSE(r.moves.empty());
  for (const CopyMove& m : r.moves) {
    EXPECT_EQ(m.dst.x - m.src_x, c.moved_x);
    EXPECT_EQ(m.dst.y - m.src_y, c.moved_y);
  }
  EXPECT_LE(area(r.rest), c.max_rest_area) << "of " << area(changed) << " changed";
}

const long long STRIP = WINDOW.w;  // one line of the window
// What a window moved by (dx, dy) leaves bare.
long long exposed(int dx, int dy) { return 1LL * WINDOW.w * std::abs(dy) + 1LL * WINDOW.h * std::abs(dx); }
const Rect AT_EDGE{100, 50, 260, 160};  // reaches past the right edge of the screen

INSTANTIATE_TEST_SUITE_P(
    Screens, Scroll,
    ::testing::Values(
        // Up: the bottom lines are new.
        ScrollCase{"UpOneLine", window(0, 0), window(0, 1), 0, -1, 1 * STRIP},
        ScrollCase{"UpSixteen", window(0, 0), window(0, 16), 0, -16, 16 * STRIP},
        // Down: the top lines are new.
        ScrollCase{"DownTwentyFour", window(0, 0), window(0, -24), 0, 24, 24 * STRIP},
        // Sideways, a page panned left by 12 columns.
        ScrollCase{"LeftTwelve", window(0, 0), window(12, 0), -12, 0, 12LL * WINDOW.h},
        // A band of the window scrolls, a status line under it changes too.
        ScrollCase{"PartialBandAndAStatusLine", window(0, 0),
                   [](int x, int y) {
                     if (inside(Rect{WINDOW.x, WINDOW.y + WINDOW.h - 10, WINDOW.w, 10}, x, y))
                       return page(x, y, 7);
                     return window(0, 8)(x, y);
                   },
                   0, -8, 18 * STRIP},
        // A pointer drawn into the new frame over the scrolled text: its rows are sent again.
        ScrollCase{"PointerOverTheText", window(0, 0),
                   [](int x, int y) {
                     if (inside(Rect{100, 120, 12, 18}, x, y)) return 0xFFFF0000u;
                     return window(0, 5)(x, y);
                   },
                   0, -5, 5 * STRIP + 18 * STRIP},
        // Dragged diagonally: one move, only what the window uncovered is left.
        ScrollCase{"DraggedRightDown", dragged(WINDOW, 0, 0), dragged(WINDOW, 9, 5), 9, 5, exposed(9, 5)},
        ScrollCase{"DraggedLeftDown", dragged(WINDOW, 0, 0), dragged(WINDOW, -9, 5), -9, 5, exposed(9, 5)},
        ScrollCase{"DraggedLeftUpFar", dragged(WINDOW, 0, 0), dragged(WINDOW, -40, -23), -40, -23, exposed(40, 23)},
        ScrollCase{"DraggedOverAPlainBackground", dragged(WINDOW, 0, 0, true), dragged(WINDOW, 9, 5, true), 9, 5,
                   exposed(9, 5)},
        // Part of the window is beyond the screen's edge before and after: what shows moves.
        ScrollCase{"DraggedPartlyOffTheScreen", dragged(AT_EDGE, 0, 0), dragged(AT_EDGE, 9, 5), 9, 5,
                   exposed(9, 5)},
        // A pointer over the dragged window: one move, the largest block that matches (here the
        // rows above the pointer); the rows from the pointer to the window's foot are sent again.
        ScrollCase{"DraggedUnderThePointer", dragged(WINDOW, 0, 0),
                   [](int x, int y) {
                     if (inside(Rect{200, 150, 12, 18}, x, y)) return 0xFFFF0000u;
                     return dragged(WINDOW, 9, 5)(x, y);
                   },
                   9, 5, exposed(9, 5) + 60LL * WINDOW.w},
        // Not a move: a window that moved diagonally and shows a new page.
        ScrollCase{"DraggedWithNewContent", dragged(WINDOW, 0, 0), dragged(WINDOW, 9, 5, false, 2), 0, 0, 0},
        // Not a move: scattered changes, a new page, nothing at all.
        ScrollCase{"Noise", window(0, 0),
                   [](int x, int y) { return noise(x, y, 5) % 97 == 0 ? 0xFF0000FFu : window(0, 0)(x, y); }, 0, 0, 0},
        ScrollCase{"NewPage", window(0, 0), window(0, 0, 2), 0, 0, 0},
        ScrollCase{"NothingChanged", window(0, 0), window(0, 0), 0, 0, 0}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(Scroll, NoMovesAcrossASizeChange) {
  const Frame prev = paint(window(0, 0));
  Frame cur(W, H + 8);
  const std::vector<Rect> changed{Rect{0, 0, W, H}};
  const ScrollResult r = detect_scroll(prev, cur, changed);
  EXPECT_TRUE(r.moves.empty());
  EXPECT_EQ(r.rest, changed);
}

// Several bands of one move are sent so that no copy overwrites a source still to be read:
// the detector's order replayed one after another gives the new frame (checked in the table),
// and here: content moving down comes bottom band first.
TEST(Scroll, BandsMovingDownStartAtTheBottom) {
  const Frame prev = paint(window(0, 0));
  const Frame cur = paint([](int x, int y) {
    if (y == WINDOW.y + 80 && inside(WINDOW, x, y)) return 0xFF00FF00u;  // splits the band in two
    return window(0, -10)(x, y);
  });
  const ScrollResult r = detect_scroll(prev, cur, dirty_rects(&prev, cur));
  ASSERT_GE(r.moves.size(), 2u);
  for (std::size_t i = 1; i < r.moves.size(); ++i) EXPECT_LT(r.moves[i].dst.y, r.moves[i - 1].dst.y);
  EXPECT_TRUE(replay(prev, cur, r).pixels == cur.pixels);
}

TEST(Scroll, UpdateWithMoves) {
  const std::vector<CopyMove> moves{{Rect{0, 0, 10, 20}, 0, 5}, {Rect{0, 20, 10, 20}, 0, 25}};
  Bytes encoded = rfb::pack_fb_update_header(1);
  rfb::append_rect_header(encoded, 0, 40, 10, 1, rfb::ENC_RAW);
  encoded.resize(encoded.size() + 40, 0xAB);
  const Bytes out = update_with_moves(moves, encoded);
  ASSERT_EQ(out.size(), 4u + 2 * 16 + 12 + 40);
  EXPECT_EQ(hex_upper(ByteView(out).first(4 + 16), ' '),
            "00 00 00 03 00 00 00 00 00 0A 00 14 00 00 00 01 00 00 00 05");
  EXPECT_TRUE(std::equal(encoded.begin() + 4, encoded.end(), out.begin() + 36));
  // Only moves.
  EXPECT_EQ(update_with_moves(moves, std::nullopt).size(), 4u + 2 * 16);
  // An update that ends with LastRect keeps its count and its end marker.
  Bytes last = rfb::pack_fb_update_header(0xFFFF);
  rfb::append_rect_header(last, 0, 0, 0, 0, rfb::ENC_LAST_RECT);
  const Bytes joined = update_with_moves(moves, last);
  EXPECT_EQ(joined[2], 0xFF);
  EXPECT_EQ(joined[3], 0xFF);
  EXPECT_EQ(joined.size(), 4u + 2 * 16 + 12);
}

}  // namespace
