// Frames with the pointer drawn in: one per frame and pointer state for every viewer, and
// their own change log, which must find exactly what comparing whole frames finds.
#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "server/capture/capture.h"
#include "server/capture/pointer_frames.h"

using namespace veralume;

namespace {

CursorImagePtr arrow(std::uint32_t bgra, std::uint64_t serial) {
  auto image = std::make_shared<CursorImage>();
  image->width = 12;
  image->height = 18;
  image->hot_x = 1;
  image->hot_y = 2;
  image->serial = serial;
  image->bgra.resize(12 * 18 * 4);
  for (int i = 0; i < 12 * 18; ++i) {
    std::uint32_t v = (i % 12) < (i / 12) ? bgra : 0;  // a triangle, the rest transparent
    std::memcpy(&image->bgra[i * 4], &v, 4);
  }
  return image;
}

// Base frames as a capture with a change log hands them out.
struct FakeCapture {
  std::uint64_t source = new_change_source();
  std::shared_ptr<ChangeLog> log = std::make_shared<ChangeLog>();
  std::shared_ptr<Frame> last;
  std::uint64_t serial = 0;

  FramePtr next(const std::vector<std::pair<Rect, std::uint32_t>>& paint) {
    auto f = last ? std::make_shared<Frame>(*last) : std::make_shared<Frame>(320, 200);
    auto rects = std::make_shared<std::vector<Rect>>();
    for (auto [r, colour] : paint) {
      for (int y = r.y; y < r.y + r.h; ++y)
        for (int x = r.x; x < r.x + r.w; ++x) std::memcpy(f->row(y) + x * 4, &colour, 4);
      rects->push_back(r);
    }
    ++serial;
    auto next_log = std::make_shared<ChangeLog>(*log);
    if (!last) next_log->known_from = serial;
    if (!rects->empty()) next_log->entries.emplace_back(serial, rects);
    log = next_log;
    f->source = source;
    f->serial = serial;
    f->changes = log;
    last = f;
    return f;
  }
};

// The same pixels without any change tracking: dirty_rects compares them whole.
FramePtr untracked(const FramePtr& f) {
  auto copy = std::make_shared<Frame>(*f);
  copy->source = 0;
  copy->changes.reset();
  return copy;
}

TEST(PointerFrames, OneFramePerStateDrawnRight) {
  PointerFrames frames;
  FakeCapture capture;
  FramePtr base = capture.next({{Rect{0, 0, 320, 200}, 0xFF102030u}});
  CursorImagePtr red = arrow(0xFF0000FFu, 1);
  FramePtr a = frames.get(base, red, 50, 60);
  EXPECT_EQ(frames.get(base, red, 50, 60), a);  // the next viewer gets the same frame
  EXPECT_NE(frames.get(base, red, 51, 60), a);
  EXPECT_EQ(frames.drawn(), 2u);
  // The triangle's opaque pixels cover the frame, the transparent ones leave it.
  std::uint32_t px;
  std::memcpy(&px, a->row(60 - 2 + 10) + (50 - 1 + 2) * 4, 4);
  EXPECT_EQ(px, 0xFF0000FFu);
  std::memcpy(&px, a->row(60 - 2 + 1) + (50 - 1 + 10) * 4, 4);
  EXPECT_EQ(px, 0xFF102030u);
  EXPECT_EQ(base->row(60)[0], 0x30);  // the base is left alone
}

TEST(PointerFrames, ChangesFoundOnlyWhereTheyCanBeAreAllOfThem) {
  PointerFrames frames;
  FakeCapture capture;
  CursorImagePtr red = arrow(0xFF0000FFu, 1), green = arrow(0xFF00FF00u, 2);
  std::vector<FramePtr> drawn;
  FramePtr base = capture.next({{Rect{0, 0, 320, 200}, 0xFF102030u}});
  drawn.push_back(frames.get(base, red, 50, 60));
  drawn.push_back(frames.get(base, red, 150, 60));  // the pointer moves on a still screen
  base = capture.next({{Rect{200, 100, 30, 30}, 0xFFFFFFFFu}});
  drawn.push_back(frames.get(base, red, 150, 60));  // the screen changes under a still pointer
  base = capture.next({{Rect{140, 50, 20, 20}, 0xFF00FFFFu}});
  drawn.push_back(frames.get(base, red, 150, 60));  // ... right under it
  drawn.push_back(frames.get(base, green, 150, 60));  // another shape
  base = capture.next({{Rect{10, 150, 5, 5}, 0xFF000000u}});
  drawn.push_back(frames.get(base, green, 300, 190));  // both at once, near the edge
  drawn.push_back(frames.get(base, green, 300, 190));
  for (std::size_t i = 0; i < drawn.size(); ++i) {
    for (std::size_t j = i + 1; j < drawn.size(); ++j) {
      SCOPED_TRACE(std::to_string(i) + " -> " + std::to_string(j));
      EXPECT_TRUE(known_changes(*drawn[i], *drawn[j]).has_value()) << "compared whole";
      EXPECT_EQ(dirty_rects(drawn[i].get(), *drawn[j]), dirty_rects(untracked(drawn[i]).get(), *untracked(drawn[j])));
    }
  }
  // A still screen with a still pointer: nothing to compare at all.
  EXPECT_TRUE(known_changes(*drawn[5], *drawn[6])->empty());
}

// Frames no viewer holds any more are drawn into again, brought up to date by copying only
// what changed: each must still be exactly its base with the pointer drawn in.
TEST(PointerFrames, ReusedFramesAreExact) {
  PointerFrames frames;
  FakeCapture capture;
  CursorImagePtr red = arrow(0xFF0000FFu, 1), green = arrow(0xFF00FF00u, 2);
  FramePtr base = capture.next({{Rect{0, 0, 320, 200}, 0xFF102030u}});
  const Frame* first = nullptr;
  bool reused = false;
  for (int i = 0; i < 40; ++i) {
    SCOPED_TRACE(i);
    if (i % 3 == 0) base = capture.next({{Rect{(i * 37) % 300, (i * 23) % 180, 20, 20}, 0xFF000000u + i * 0x010203u}});
    const int x = (i * 29) % 330 - 5, y = (i * 17) % 210 - 5;  // now and then past the edges
    FramePtr drawn = frames.get(base, i % 5 == 0 ? green : red, x, y);
    if (i == 0) first = drawn.get();
    reused |= i > 0 && drawn.get() == first;
    FramePtr want = draw_cursor(*base, i % 5 == 0 ? *green : *red, x, y);
    ASSERT_TRUE(drawn->pixels == want->pixels);
  }
  EXPECT_TRUE(reused) << "no frame was drawn into again";
}

}  // namespace
