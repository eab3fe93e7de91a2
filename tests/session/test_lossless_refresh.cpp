// A viewer that asks for JPEG gets it only where the screen is photo-like, and what it holds
// only approximately is sent again exactly once the screen has been still for a while: a still
// screen ends pixel-exact, also where a copy carried approximate pixels along.
#include "session/harness.h"

#include <cmath>

namespace veralume::testing {
namespace {

constexpr int W = 320, H = 200, PHOTO_X = 160;

std::uint32_t hash(int x, int y) {
  std::uint32_t h = static_cast<std::uint32_t>(x) * 0x9E3779B1u ^ static_cast<std::uint32_t>(y) * 0x85EBCA6Bu;
  h ^= h >> 15;
  h *= 0x2C1B3C6Du;
  h ^= h >> 13;
  return h;
}

// Text on the left, a photo-like picture on the right, in the same rows; row `y` of the
// content, which scrolls through the screen.
std::uint32_t content(int x, int y) {
  if (x < PHOTO_X) return hash(x, y) % 5 == 0 ? 0xFF202020u : 0xFFF0F0F0u;
  const int grain = static_cast<int>(hash(x, y) % 17) - 8;
  auto c = [](double v) { return static_cast<std::uint32_t>(std::clamp(static_cast<int>(v), 0, 255)); };
  const std::uint32_t r = c(128 + 90 * std::sin(x * 0.05 + y * 0.03) + grain);
  const std::uint32_t g = c(128 + 90 * std::sin(x * 0.02 - y * 0.07 + 1) + grain);
  const std::uint32_t b = c(128 + 90 * std::sin((x + y) * 0.04 + 2) + grain);
  return 0xFF000000u | r << 16 | g << 8 | b;
}

void show(ScriptedScreen& screen, int scrolled) {
  for (int y = 0; y < H; ++y)
    for (int x = 0; x < W; ++x) screen.set_pixel(x, y, content(x, y + scrolled));
}

// Pixels of the area that the viewer shows otherwise than the screen.
int wrong(const TestViewer& v, const ScriptedScreen& screen, int x0, int x1) {
  int n = 0;
  for (int y = 0; y < H; ++y)
    for (int x = x0; x < x1; ++x) n += (v.pixel(x, y) & 0xFFFFFF) != (screen.pixel(x, y) & 0xFFFFFF);
  return n;
}

int jpegs(const FramebufferUpdate& u) {
  int n = 0;
  for (const ViewerRect& r : u.rects) n += r.encoding == rfb::ENC_TIGHT && r.tight_control == 0x90;
  return n;
}

// Keeps one request outstanding until the viewer shows the whole screen exactly; the time that
// took, or nothing when it did not within `limit`. Counts the JPEG rectangles that came.
std::optional<std::chrono::milliseconds> until_exact(TestViewer& v, const ScriptedScreen& screen,
                                                      std::chrono::milliseconds limit, int& jpeg_rects) {
  const auto start = std::chrono::steady_clock::now();
  v.request_update(true);
  while (std::chrono::steady_clock::now() - start < limit) {
    try {
      jpeg_rects += jpegs(v.read_update(200ms));
      if (wrong(v, screen, 0, W) == 0)
        return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
      v.request_update(true);
    } catch (const ViewerTimeout&) {
    }
  }
  return std::nullopt;
}

TEST(LosslessRefresh, TextExactAtOnceAndAStillScreenEndsExact) {
  TestServer server;
  server.settings.fps = 50;
  show(server.screen, 0);
  server.start();
  TestViewer v = server.viewer();
  v.set_encodings({rfb::ENC_TIGHT, rfb::ENC_COPYRECT, -24});  // JPEG quality level 8
  v.request_update(false);
  const FramebufferUpdate first = v.read_update();
  EXPECT_GT(jpegs(first), 0) << "the photo should go as JPEG";
  EXPECT_EQ(wrong(v, server.screen, 0, PHOTO_X), 0) << "the text must arrive exactly";
  EXPECT_GT(wrong(v, server.screen, PHOTO_X, W), 0) << "the photo arrived exactly: was it sent as JPEG?";

  // Still: the photo comes again exactly once it has been still for about a second.
  int jpeg_rects = 0;
  auto took = until_exact(v, server.screen, 5000ms, jpeg_rects);
  ASSERT_TRUE(took) << wrong(v, server.screen, 0, W) << " pixels still differ";
  EXPECT_GE(*took, 700ms) << "refreshed before the screen had been still for a while";
  EXPECT_EQ(jpeg_rects, 0) << "the refresh is exact";

  // The content moves on (the photo's new rows go as JPEG again), then everything scrolls up
  // by 8 rows: the copy carries the approximate photo along, and that too ends exact.
  show(server.screen, 40);
  v.request_update(true);
  EXPECT_GT(jpegs(v.read_update()), 0);
  EXPECT_EQ(wrong(v, server.screen, 0, PHOTO_X), 0);
  show(server.screen, 48);
  v.request_update(true);
  const FramebufferUpdate moved = v.read_update();
  int copies = 0;
  for (const ViewerRect& r : moved.rects) copies += r.encoding == rfb::ENC_COPYRECT;
  EXPECT_GE(copies, 1);
  EXPECT_EQ(wrong(v, server.screen, 0, PHOTO_X), 0) << "the text must stay exact";
  EXPECT_GT(wrong(v, server.screen, PHOTO_X, W), 0) << "the copied photo is still approximate";
  jpeg_rects = 0;
  took = until_exact(v, server.screen, 5000ms, jpeg_rects);
  ASSERT_TRUE(took) << wrong(v, server.screen, 0, W) << " pixels still differ after the copy";
  EXPECT_EQ(jpeg_rects, 0);
}

// Without a quality level nothing is lossy and nothing is sent again.
TEST(LosslessRefresh, ALosslessViewerGetsNoRefresh) {
  TestServer server;
  server.settings.fps = 50;
  show(server.screen, 0);
  server.start();
  TestViewer v = server.viewer();
  v.set_encodings({rfb::ENC_TIGHT, rfb::ENC_COPYRECT});
  v.request_update(false);
  EXPECT_EQ(jpegs(v.read_update()), 0);
  EXPECT_EQ(wrong(v, server.screen, 0, W), 0);
  v.request_update(true);
  EXPECT_THROW(v.read_update(1800ms), ViewerTimeout);
}

}  // namespace
}  // namespace veralume::testing
