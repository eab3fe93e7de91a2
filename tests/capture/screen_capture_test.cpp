/*
 * Checks scale_image on synthetic images whose pixel values reveal where they came from, then
 * ScreenCapture on top of a fake screen. The capture tests build a FakeScreen, pass it through
 * fake_factory, change its public state and compare the next grab() and monitor() with that state.
 * Counters in the fake show how many grabbers were made and whether one was called from a wrong
 * thread, which is how the one-grabber-per-thread rule is observed. The threaded test changes the
 * fake's monitor list only under its lock.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <string>
#include <thread>
#include <vector>

#include "capture/fake_grabber.h"
#include "server/capture/capture.h"

namespace veralume {
namespace {

using testing::FakeScreen;
using testing::fake_factory;

// An image with row padding, every pixel a distinct word built from its position.
struct TestImage {
  int width, height;
  std::size_t pitch;
  std::vector<std::uint32_t> words;
  // Each row carries pad extra words of 0xabababab. Pixel (3, 2) is 0x5a020003, so a scaler that
  // ignores the pitch and reads padding as picture yields a word that fails the comparison.
  TestImage(int w, int h, int pad = 5) : width(w), height(h), pitch((w + pad) * 4ull), words(pitch / 4 * h, 0xabababab) {
    for (int y = 0; y < h; ++y)
      for (int x = 0; x < w; ++x) words[y * pitch / 4 + x] = static_cast<std::uint32_t>(y) << 16 | x | 0x5a000000u;
  }
  // The view borrows the words, so the TestImage must outlive every use of it.
  GrabbedImage view() const { return {reinterpret_cast<const std::uint8_t*>(words.data()), width, height, pitch}; }
};

std::uint32_t word_at(const Frame& frame, int x, int y) {
  std::uint32_t w;
  // Frame rows are plain bytes, so memcpy reads the word without alignment or aliasing trouble.
  std::memcpy(&w, frame.row(y) + x * 4, 4);
  return w;
}

struct SizeCase {
  int width, height;
  double scale;
  int out_width, out_height;
};

class ScaleSizes : public ::testing::TestWithParam<SizeCase> {};

TEST_P(ScaleSizes, FollowTheScaleRules) {
  const SizeCase c = GetParam();
  const TestImage image(c.width, c.height);
  const FramePtr frame = scale_image(image.view(), c.scale);
  EXPECT_EQ(frame->width, c.out_width);
  EXPECT_EQ(frame->height, c.out_height);
  // Exactly four bytes per output pixel means that no row padding is left in the frame.
  EXPECT_EQ(frame->pixels.size(), static_cast<std::size_t>(c.out_width) * c.out_height * 4);
}

// Half scale rounds up: 2881 / 2 = 1440.5 becomes 1441. Other scales round down: 333 * 0.75 =
// 249.75 becomes 249. No side falls below 1, as 100 * 0.001 = 0.1 shows.
INSTANTIATE_TEST_SUITE_P(Cases, ScaleSizes,
                         ::testing::Values(SizeCase{2881, 1801, 0.5, 1441, 901},
                                           SizeCase{2880, 1800, 0.75, 2160, 1350},
                                           SizeCase{100, 100, 0.001, 1, 1},
                                           SizeCase{1, 1, 0.5, 1, 1},
                                           SizeCase{333, 77, 1.0, 333, 77},
                                           SizeCase{333, 77, 0.75, 249, 57},
                                           SizeCase{10, 10, 1.5, 15, 15}),
                         [](const auto& info) {
                           // Test names may hold only letters, digits and underscores, so the
                           // scale is written in thousandths: 0.75 becomes 750. It also keeps the
                           // two 333x77 reductions and copies apart.
                           const SizeCase& c = info.param;
                           return std::to_string(c.width) + "x" + std::to_string(c.height) + "_at_" +
                                  std::to_string(static_cast<int>(c.scale * 1000)) + "_permille";
                         });

TEST(Scale, HalfKeepsEveryEvenRowAndColumnAndDropsThePadding) {
  for (int width : {1, 2, 7, 8, 9, 17, 33}) {  // odd edges and the vector tail
    const TestImage image(width, 5);
    const FramePtr frame = scale_image(image.view(), 0.5);
    // Output (x, y) is source (2x, 2y). Width 7 has 12 words per row with padding, so output (3,
    // 1) must equal word 2 * 12 + 6 = 30, the last real column.
    ASSERT_EQ(frame->width, (width + 1) / 2);
    ASSERT_EQ(frame->height, 3);
    for (int y = 0; y < frame->height; ++y)
      for (int x = 0; x < frame->width; ++x)
        ASSERT_EQ(word_at(*frame, x, y), image.words[2 * y * image.pitch / 4 + 2 * x]) << width << ": " << x << "," << y;
  }
}

TEST(Scale, OneCopiesTheImageTightlyPacked) {
  const TestImage image(13, 4);
  const FramePtr frame = scale_image(image.view(), 1.0);
  for (int y = 0; y < 4; ++y)
    for (int x = 0; x < 13; ++x) ASSERT_EQ(word_at(*frame, x, y), image.words[y * image.pitch / 4 + x]);
}

// A one-pixel checkerboard reduced to 75 % comes out grey: every output pixel mixes the
// black and white source pixels under it, none is a plain sample of either.
TEST(Scale, ReductionAveragesEverySourcePixel) {
  const int w = 400, h = 300;
  std::vector<std::uint32_t> board(w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) board[y * w + x] = (x + y) % 2 ? 0xffffffffu : 0x00000000u;
  const FramePtr frame = scale_image({reinterpret_cast<const std::uint8_t*>(board.data()), w, h, w * 4ull}, 0.75);
  ASSERT_EQ(frame->width, 300);
  ASSERT_EQ(frame->height, 225);
  double sum = 0;
  for (std::uint8_t v : frame->pixels) {
    // The limits lie about a quarter of 255 away from black and white, so an output byte copied
    // from a single source pixel, 0 or 255, fails.
    ASSERT_GE(v, 64);
    ASSERT_LE(v, 191);
    sum += v;
  }
  // Half of the source bytes are 0 and half are 255, so averaging has to keep the mean near 127.5.
  EXPECT_NEAR(sum / static_cast<double>(frame->pixels.size()), 127.5, 4.0);
}

// All four bytes are channels of their own: a zero fourth byte neither darkens the colour
// nor becomes 255, and the fourth byte is averaged like the others.
TEST(Scale, ReductionTreatsTheFourthByteAsAChannel) {
  const int w = 64, h = 48;
  std::vector<std::uint32_t> pixels(w * h);
  for (int y = 0; y < h; ++y)
    for (int x = 0; x < w; ++x) pixels[y * w + x] = (x % 2 ? 0xc0000000u : 0x40000000u) | 0x00804020u;
  const FramePtr frame = scale_image({reinterpret_cast<const std::uint8_t*>(pixels.data()), w, h, w * 4ull}, 0.75);
  for (int y = 0; y < frame->height; ++y)
    for (int x = 0; x < frame->width; ++x) {
      const std::uint32_t v = word_at(*frame, x, y);
      // The lower three bytes are the same in every source pixel, so averaging must return them
      // exactly. The fourth alternates between 0x40 and 0xc0 by column, so a real mix lies
      // strictly between the two.
      ASSERT_EQ(v & 0x00ffffffu, 0x00804020u);
      ASSERT_GT(v >> 24, 0x40u);
      ASSERT_LT(v >> 24, 0xc0u);
    }
}

TEST(Scale, RejectsNonsense) {
  const TestImage image(4, 4);
  EXPECT_THROW(scale_image(image.view(), 0.0), std::invalid_argument);
  // NaN compares false with everything, so a check written as scale <= 0 would let it through.
  EXPECT_THROW(scale_image(image.view(), NAN), std::invalid_argument);
  EXPECT_THROW(scale_image({nullptr, 4, 4, 16}, 1.0), std::invalid_argument);
  // 4 * 1e9 does not fit an int, so the output size has to be refused before it is converted.
  EXPECT_THROW(scale_image(image.view(), 1e9), std::invalid_argument);
}

TEST(ScreenCaptureFake, GrabsTheChosenDisplayAtItsScale) {
  // The capture keeps reading this object, which is why later changes to it show up in the next
  // grab. It is declared first so that it outlives the capture.
  FakeScreen screen;
  screen.monitors = {{-100, 0, 300, 50}, {0, 0, 200, 50}, {-100, 10, 100, 40}};
  screen.pixel_width = 400;  // a high-density display: twice the points
  screen.pixel_height = 80;
  ScreenCapture capture(fake_factory(screen), 2, 0.5);
  EXPECT_EQ(capture.display(), 2);
  EXPECT_EQ(capture.scale(), 0.5);
  EXPECT_EQ(capture.monitor(), (Monitor{-100, 10, 100, 40}));

  const FramePtr frame = capture.grab();
  // The frame size follows the grabbed pixels, 400 x 80 halved, and not the monitor's 100 x 40.
  EXPECT_EQ(frame->width, 200);
  EXPECT_EQ(frame->height, 40);
  EXPECT_EQ(word_at(*frame, 199, 39), screen.fill);
  EXPECT_EQ(screen.grabbed_areas.back(), (Monitor{-100, 10, 100, 40}));

  // A new geometry reaches both the grab and monitor().
  screen.monitors[2] = {-50, 0, 50, 50};
  capture.grab();
  EXPECT_EQ(capture.monitor(), (Monitor{-50, 0, 50, 50}));
  EXPECT_EQ(screen.grabbed_areas.back(), (Monitor{-50, 0, 50, 50}));
  // Construction and both grabs ran on one thread, so they share a grabber; a changed geometry
  // does not call for a new one.
  EXPECT_EQ(screen.grabbers_made, 1);
}

TEST(ScreenCaptureFake, MissingDisplayFailsReadably) {
  FakeScreen screen;
  try {
    ScreenCapture capture(fake_factory(screen), 2);
    FAIL() << "no error";
  } catch (const CaptureError& e) {
    // Entry 0 of the monitor list is not counted as a display; numbering starts at 1.
    EXPECT_STREQ(e.what(), "display 2 does not exist (1 display found)");
  }
  EXPECT_THROW(ScreenCapture(fake_factory(screen), -1), CaptureError);
  EXPECT_THROW(ScreenCapture(fake_factory(screen), 1, 0.0), std::invalid_argument);
  // A factory that returns null must end in a CaptureError instead of a null dereference.
  EXPECT_THROW(ScreenCapture([] { return std::unique_ptr<ScreenGrabber>(); }), CaptureError);

  // A display that goes away after construction fails the grab, not the process.
  ScreenCapture capture(fake_factory(screen), 1);
  {
    std::lock_guard lock(screen.lock);
    screen.monitors.pop_back();
  }
  EXPECT_THROW(capture.grab(), CaptureError);
  EXPECT_EQ(capture.monitor(), (Monitor{0, 0, 8, 4}));  // the last good geometry stays
}

TEST(ScreenCaptureFake, GrabFailurePassesOnAndAFreshGrabberRecovers) {
  FakeScreen screen;
  ScreenCapture capture(fake_factory(screen), 1);
  // Set only after construction, so that the failure comes from grab() and not from the
  // constructor.
  screen.fail_grab = "no permission";
  try {
    capture.grab();
    FAIL() << "no error";
  } catch (const CaptureError& e) {
    EXPECT_STREQ(e.what(), "no permission");
  }
  screen.fail_grab.reset();
  EXPECT_EQ(capture.grab()->width, 8);
  EXPECT_EQ(screen.grabbers_made, 2);  // the failed grabber was replaced
}

// Each thread gets its own grabber and only ever uses that one; monitor() can be read
// while another thread grabs.
TEST(ScreenCaptureFake, OneGrabberPerThread) {
  FakeScreen screen;
  ScreenCapture capture(fake_factory(screen), 1);
  std::atomic<bool> stop{false};
  std::thread reader([&] {
    while (!stop) {
      const Monitor m = capture.monitor();
      // Only these two geometries are ever stored, so any other value is a mix of two updates.
      if (!(m == Monitor{0, 0, 8, 4}) && !(m == Monitor{1, 2, 3, 4})) ADD_FAILURE() << "torn geometry";
    }
  });
  std::vector<std::thread> workers;
  for (int t = 0; t < 2; ++t)
    workers.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        {
          std::lock_guard lock(screen.lock);
          // The workers start out of phase, t = 0 with the 8 x 4 geometry and t = 1 with the
          // other, so the geometry keeps changing under the reader.
          screen.monitors[1] = (i + t) % 2 ? Monitor{1, 2, 3, 4} : Monitor{0, 0, 8, 4};
        }
        capture.grab();
      }
    });
  for (auto& w : workers) w.join();
  // Stopped only after the workers have finished, so the reader overlaps all of their grabs.
  stop = true;
  reader.join();
  // Back on the constructing thread, this grab must reuse the first grabber, or the count below
  // would be 4.
  capture.grab();
  EXPECT_EQ(screen.grabbers_made, 3);  // the constructing thread's and one per worker
  EXPECT_EQ(screen.wrong_thread_calls, 0);
}

TEST(ScreenCaptureFake, SeparateCapturesHaveSeparateGrabbers) {
  FakeScreen first, second;
  second.fill = 0x00ffeedd;
  auto a = std::make_unique<ScreenCapture>(fake_factory(first), 1);
  ScreenCapture b(fake_factory(second), 1);
  EXPECT_EQ(word_at(*a->grab(), 0, 0), first.fill);
  EXPECT_EQ(word_at(*b.grab(), 0, 0), second.fill);
  // Replacing one capture by another on the same thread must not disturb b, which still has to
  // return the second screen's fill.
  a.reset();
  auto c = std::make_unique<ScreenCapture>(fake_factory(first), 1);
  EXPECT_EQ(word_at(*c->grab(), 0, 0), first.fill);
  EXPECT_EQ(word_at(*b.grab(), 0, 0), second.fill);
}

}  // namespace
}  // namespace veralume
