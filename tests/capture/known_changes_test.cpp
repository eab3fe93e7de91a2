// Grabbers that know where the screen changed: the capture turns their rectangles into
// frame pixels and chains them over the latest grabs, and change detection compares only
// there, with the same result as comparing everything.
#include <gtest/gtest.h>

#include <mutex>
#include <random>
#include <string>
#include <vector>

#include "capture/fake_grabber.h"
#include "server/capture/capture.h"
#include "server/capture/cursor.h"

namespace veralume {
namespace {

using testing::FakeScreen;
using testing::fake_factory;

void set_size(FakeScreen& screen, int width, int height) {
  screen.monitors = {{0, 0, width, height}, {0, 0, width, height}};
  screen.pixel_width = width;
  screen.pixel_height = height;
}

using Rects = std::vector<Rect>;

TEST(KnownChanges, SumTheGrabsInBetweenUntilAnUnknownOne) {
  FakeScreen screen;
  set_size(screen, 64, 32);
  ScreenCapture capture(fake_factory(screen));
  const FramePtr first = capture.grab();
  EXPECT_NE(first->source, 0u);
  EXPECT_EQ(known_changes(*first, *first), Rects{});

  screen.changed = Rects{{1, 2, 3, 4}};
  const FramePtr second = capture.grab();
  screen.changed = Rects{};  // nothing changed
  const FramePtr third = capture.grab();
  screen.changed = Rects{{10, 0, 5, 5}};
  const FramePtr fourth = capture.grab();
  EXPECT_EQ(third, second);  // nothing changed: the same frame again
  EXPECT_EQ(second->serial, first->serial + 1);
  EXPECT_EQ(fourth->source, first->source);
  EXPECT_EQ(known_changes(*third, *fourth), (Rects{{10, 0, 5, 5}}));
  EXPECT_EQ(known_changes(*second, *fourth), (Rects{{10, 0, 5, 5}}));
  EXPECT_EQ(known_changes(*first, *fourth), (Rects{{1, 2, 3, 4}, {10, 0, 5, 5}}));
  EXPECT_EQ(known_changes(*first, *third), (Rects{{1, 2, 3, 4}}));
  EXPECT_EQ(known_changes(*second, *third), Rects{});
  EXPECT_FALSE(known_changes(*fourth, *first));  // not backwards

  screen.changed.reset();  // a grab that does not know breaks the chain
  const FramePtr fifth = capture.grab();
  EXPECT_FALSE(known_changes(*fourth, *fifth));
  screen.changed = Rects{{0, 0, 1, 1}};
  const FramePtr sixth = capture.grab();
  EXPECT_EQ(known_changes(*fifth, *sixth), (Rects{{0, 0, 1, 1}}));
  EXPECT_FALSE(known_changes(*fourth, *sixth));
}

TEST(KnownChanges, AnIdleScreenStaysKnownAndOldChangesAreForgotten) {
  FakeScreen screen;
  set_size(screen, 64, 32);
  ScreenCapture capture(fake_factory(screen));
  const FramePtr base = capture.grab();
  screen.changed = Rects{};
  for (int i = 0; i < 1000; ++i) capture.grab();
  const FramePtr idle = capture.grab();
  EXPECT_EQ(known_changes(*base, *idle), Rects{});  // however long the screen stood still
  EXPECT_EQ(idle->changes, base->changes);          // and without a new log per grab

  // Beyond the log's capacity the oldest changes are forgotten: a frame from before them
  // is compared whole, a later one is not.
  std::vector<FramePtr> busy;
  for (std::size_t i = 0; i < ScreenCapture::MAX_LOGGED_GRABS + 5; ++i) {
    screen.changed = Rects{{static_cast<int>(i % 60), 0, 1, 1}};
    busy.push_back(capture.grab());
  }
  EXPECT_FALSE(known_changes(*idle, *busy.back()));
  EXPECT_EQ(known_changes(*busy[busy.size() - 3], *busy.back())->size(), 2u);
}

TEST(KnownChanges, OnlyAgainstTheSameGrabberAndArea) {
  FakeScreen screen;
  set_size(screen, 64, 32);
  screen.changed = Rects{{0, 0, 2, 2}};
  ScreenCapture capture(fake_factory(screen));
  const FramePtr first = capture.grab();  // the grabber's previous grab was not ours
  {
    std::lock_guard lock(screen.lock);
    screen.monitors = {{0, 0, 64, 32}, {0, 0, 64, 32}, {64, 0, 64, 32}};
  }
  const FramePtr second = capture.grab();
  EXPECT_EQ(known_changes(*first, *second), (Rects{{0, 0, 2, 2}}));
  {
    std::lock_guard lock(screen.lock);
    screen.monitors[1] = {64, 0, 64, 32};  // the display moved: its changes mean nothing
  }
  const FramePtr moved = capture.grab();
  EXPECT_FALSE(known_changes(*second, *moved));

  // A failed grab makes a new grabber, a new source.
  screen.fail_grab = "gone";
  EXPECT_THROW(capture.grab(), CaptureError);
  screen.fail_grab.reset();
  const FramePtr fresh = capture.grab();
  EXPECT_NE(fresh->source, first->source);
  EXPECT_FALSE(known_changes(*moved, *fresh));

  // Two captures never share a source.
  ScreenCapture other(fake_factory(screen));
  EXPECT_NE(other.grab()->source, fresh->source);
}

// A grabber that reports no change gets its previous frame back, untouched and uncopied
// (even though this fake's pixels did change), as long as the area is the same; the pointer
// drawn into such a frame is compared in full.
TEST(KnownChanges, NoChangeHandsOutThePreviousFrameOfTheSameArea) {
  FakeScreen screen;
  set_size(screen, 64, 32);
  screen.changed = Rects{};
  ScreenCapture capture(fake_factory(screen));
  const FramePtr first = capture.grab();  // nothing to repeat yet
  screen.fill = 0x00ffffff;
  const FramePtr again = capture.grab();
  EXPECT_EQ(again, first);
  EXPECT_EQ(again->row(0)[0], 0x30);
  EXPECT_EQ(dirty_rects(first.get(), *again), Rects{});
  {
    std::lock_guard lock(screen.lock);
    screen.monitors[1] = {0, 0, 64, 31};  // another area: a new frame
  }
  const FramePtr other = capture.grab();
  EXPECT_NE(other, first);
  EXPECT_EQ(other->row(0)[0], 0xff);
  EXPECT_EQ(capture.grab(), other);

  CursorImage arrow{2, 2, 0, 0, {0, 0, 0, 0xff, 0, 0, 0, 0xff, 0, 0, 0, 0xff, 0, 0, 0, 0xff}, 1};  // black
  const FramePtr here = draw_cursor(*other, arrow, 1, 1);
  const FramePtr there = draw_cursor(*other, arrow, 40, 20);
  EXPECT_EQ(dirty_rects(here.get(), *there), (Rects{{0, 0, 64, 32}}));
}

// A new frame may take over the memory of an older one only when nobody holds that any more.
TEST(KnownChanges, AFrameHeldElsewhereIsNeverOverwritten) {
  FakeScreen screen;
  set_size(screen, 64, 32);
  ScreenCapture capture(fake_factory(screen));
  const FramePtr held = capture.grab();
  const std::uint8_t* held_pixels = held->pixels.data();
  std::vector<const std::uint8_t*> seen;
  for (std::uint32_t fill = 1; fill <= 4; ++fill) {
    screen.fill = fill;
    const FramePtr frame = capture.grab();
    EXPECT_EQ(frame->row(31)[63 * 4], fill);
    EXPECT_NE(frame->pixels.data(), held_pixels);
    seen.push_back(frame->pixels.data());
  }
  EXPECT_EQ(held->row(0)[0], 0x30);
  EXPECT_EQ(seen[2], seen[0]);  // the frame before the last, let go of, served again
}

TEST(KnownChanges, ComparisonSparedOutsideTheKnownRectangles) {
  Frame prev(256, 128);
  Frame cur = prev;
  cur.row(10)[5 * 4] = 1;     // tile (0, 0): reported
  cur.row(100)[200 * 4] = 1;  // tile (3, 1): not reported, so not looked at
  cur.source = prev.source = 7;
  prev.serial = 3;
  cur.serial = 4;
  auto log = [](std::uint64_t known_from, Rects rects) {
    auto l = std::make_shared<ChangeLog>();
    l->known_from = known_from;
    l->entries.emplace_back(4, std::make_shared<const Rects>(std::move(rects)));
    return l;
  };
  cur.changes = log(3, {{0, 0, 10, 20}});
  EXPECT_EQ(dirty_rects(&prev, cur), (Rects{{0, 0, 64, 64}}));

  // A reported tile that did not change is not sent.
  cur.changes = log(3, {{0, 0, 10, 20}, {128, 0, 64, 64}});
  EXPECT_EQ(dirty_rects(&prev, cur), (Rects{{0, 0, 64, 64}}));

  // Changes not known that far back, another source, or no source: everything is compared.
  const Rects whole{{0, 0, 64, 64}, {192, 64, 64, 64}};
  cur.changes = log(4, {{0, 0, 10, 20}});
  EXPECT_EQ(dirty_rects(&prev, cur), whole);
  cur.changes = log(3, {{0, 0, 10, 20}});
  prev.source = 8;
  EXPECT_EQ(dirty_rects(&prev, cur), whole);
  prev.source = cur.source = 0;
  EXPECT_EQ(dirty_rects(&prev, cur), whole);
}

// At every scale, a grabber that reports exactly the changed pixels gives the same dirty
// rectangles as comparing the whole frames: the scaled rectangles cover the filter's spread.
class KnownChangesAtScale : public ::testing::TestWithParam<double> {};

TEST_P(KnownChangesAtScale, SameResultAsTheWholeComparison) {
  const double scale = GetParam();
  FakeScreen screen;
  set_size(screen, 301, 203);
  std::uint32_t generation = 0;
  Rect spot{0, 0, 0, 0};
  screen.pattern = [&](int x, int y) {
    const bool inside = x >= spot.x && x < spot.x + spot.w && y >= spot.y && y < spot.y + spot.h;
    return static_cast<std::uint32_t>(x * 2654435761u ^ y * 40503u) + (inside ? generation : 0);
  };
  ScreenCapture capture(fake_factory(screen), 1, scale);
  std::mt19937 random(42);
  FramePtr prev = capture.grab();
  for (int round = 0; round < 40; ++round) {
    const Rect old_spot = spot;  // its pixels go back to the pattern
    const int w = 1 + static_cast<int>(random() % 3);
    const int h = 1 + static_cast<int>(random() % 3);
    spot = {static_cast<int>(random() % (301 - w)), static_cast<int>(random() % (203 - h)), w, h};
    ++generation;
    screen.changed = std::vector<Rect>{old_spot, spot};
    const FramePtr cur = capture.grab();
    ASSERT_TRUE(known_changes(*prev, *cur));
    Frame unknown = *cur;
    unknown.changes.reset();
    EXPECT_EQ(dirty_rects(prev.get(), *cur), dirty_rects(prev.get(), unknown))
        << "spot " << spot.x << "," << spot.y << " " << spot.w << "x" << spot.h;
    prev = cur;
  }
}

INSTANTIATE_TEST_SUITE_P(Scales, KnownChangesAtScale, ::testing::Values(1.0, 0.5, 0.75, 0.3, 1.5),
                         [](const auto& info) { return std::to_string(static_cast<int>(info.param * 100)) + "_percent"; });

}  // namespace
}  // namespace veralume
