// Grabbers that know where the screen changed: the capture turns their rectangles into
// frame pixels and chains them over the latest grabs, and change detection compares only
// there, with the same result as comparing everything.
#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "capture/fake_grabber.h"
#include "server/capture.h"

namespace veralume {
namespace {

using testing::FakeScreen;
using testing::fake_factory;

void set_size(FakeScreen& screen, int width, int height) {
  screen.monitors = {{0, 0, width, height}, {0, 0, width, height}};
  screen.pixel_width = width;
  screen.pixel_height = height;
}

TEST(KnownChanges, ChainOverTheLatestGrabsUntilAnUnknownStep) {
  FakeScreen screen;
  set_size(screen, 64, 32);
  ScreenCapture capture(fake_factory(screen));
  const FramePtr first = capture.grab();
  EXPECT_NE(first->source, 0u);
  EXPECT_TRUE(first->known_changes.empty());  // nothing before it

  screen.changed = std::vector<Rect>{{1, 2, 3, 4}};
  const FramePtr second = capture.grab();
  screen.changed = std::vector<Rect>{};  // nothing changed
  const FramePtr third = capture.grab();
  screen.changed = std::vector<Rect>{{10, 0, 5, 5}};
  const FramePtr fourth = capture.grab();
  EXPECT_EQ(second->serial, first->serial + 1);
  EXPECT_EQ(fourth->source, first->source);

  ASSERT_EQ(fourth->known_changes.size(), 3u);
  EXPECT_EQ(fourth->known_changes[0].since, third->serial);
  EXPECT_EQ(fourth->known_changes[0].rects, (std::vector<Rect>{{10, 0, 5, 5}}));
  EXPECT_EQ(fourth->known_changes[1].since, second->serial);
  EXPECT_EQ(fourth->known_changes[1].rects, (std::vector<Rect>{{10, 0, 5, 5}}));
  EXPECT_EQ(fourth->known_changes[2].since, first->serial);
  EXPECT_EQ(fourth->known_changes[2].rects, (std::vector<Rect>{{10, 0, 5, 5}, {1, 2, 3, 4}}));

  screen.changed.reset();  // a grab that does not know breaks the chain
  const FramePtr fifth = capture.grab();
  EXPECT_TRUE(fifth->known_changes.empty());
  screen.changed = std::vector<Rect>{{0, 0, 1, 1}};
  const FramePtr sixth = capture.grab();
  ASSERT_EQ(sixth->known_changes.size(), 1u);
  EXPECT_EQ(sixth->known_changes[0].since, fifth->serial);
}

TEST(KnownChanges, OnlyAgainstTheSameGrabberAndArea) {
  FakeScreen screen;
  set_size(screen, 64, 32);
  screen.changed = std::vector<Rect>{{0, 0, 2, 2}};
  ScreenCapture capture(fake_factory(screen));
  const FramePtr first = capture.grab();
  EXPECT_TRUE(first->known_changes.empty());  // the grabber's previous grab was not ours

  {
    std::lock_guard lock(screen.lock);
    screen.monitors = {{0, 0, 64, 32}, {0, 0, 64, 32}, {64, 0, 64, 32}};
  }
  EXPECT_EQ(capture.grab()->known_changes.size(), 1u);
  {
    std::lock_guard lock(screen.lock);
    screen.monitors[1] = {64, 0, 64, 32};  // the display moved: its changes mean nothing
  }
  EXPECT_TRUE(capture.grab()->known_changes.empty());

  // A failed grab makes a new grabber, a new source whose first frame knows nothing.
  screen.fail_grab = "gone";
  EXPECT_THROW(capture.grab(), CaptureError);
  screen.fail_grab.reset();
  const FramePtr fresh = capture.grab();
  EXPECT_NE(fresh->source, first->source);
  EXPECT_TRUE(fresh->known_changes.empty());

  // Two captures never share a source.
  ScreenCapture other(fake_factory(screen));
  EXPECT_NE(other.grab()->source, fresh->source);
}

TEST(KnownChanges, ComparisonSparedOutsideTheKnownRectangles) {
  Frame prev(256, 128);
  Frame cur = prev;
  cur.row(10)[5 * 4] = 1;     // tile (0, 0): reported
  cur.row(100)[200 * 4] = 1;  // tile (3, 1): not reported, so not looked at
  cur.source = prev.source = 7;
  prev.serial = 3;
  cur.serial = 4;
  cur.known_changes = {{3, {{0, 0, 10, 20}}}};
  EXPECT_EQ(dirty_rects(&prev, cur), (std::vector<Rect>{{0, 0, 64, 64}}));

  // A reported tile that did not change is not sent.
  cur.known_changes = {{3, {{0, 0, 10, 20}, {128, 0, 64, 64}}}};
  EXPECT_EQ(dirty_rects(&prev, cur), (std::vector<Rect>{{0, 0, 64, 64}}));

  // Another earlier frame, another source, or no source: everything is compared.
  const std::vector<Rect> whole{{0, 0, 64, 64}, {192, 64, 64, 64}};
  cur.known_changes = {{2, {{0, 0, 10, 20}}}};
  EXPECT_EQ(dirty_rects(&prev, cur), whole);
  cur.known_changes = {{3, {{0, 0, 10, 20}}}};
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
    ASSERT_FALSE(cur->known_changes.empty());
    Frame unknown = *cur;
    unknown.known_changes.clear();
    EXPECT_EQ(dirty_rects(prev.get(), *cur), dirty_rects(prev.get(), unknown))
        << "spot " << spot.x << "," << spot.y << " " << spot.w << "x" << spot.h;
    prev = cur;
  }
}

INSTANTIATE_TEST_SUITE_P(Scales, KnownChangesAtScale, ::testing::Values(1.0, 0.5, 0.75, 0.3, 1.5),
                         [](const auto& info) { return std::to_string(static_cast<int>(info.param * 100)) + "_percent"; });

}  // namespace
}  // namespace veralume
