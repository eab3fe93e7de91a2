// The framebuffer update loop with a scripted screen: what is sent, when, and how often.
#include <cstdlib>

#include "session/harness.h"
#include "support/pixel_formats.h"

namespace veralume::testing {
namespace {

class Updates : public ::testing::Test {
 protected:
  void start(double fps = 20.0) {
    server.settings.fps = fps;
    server.start();
  }
  static Rect rect_of(const ViewerRect& r) { return Rect{r.x, r.y, r.w, r.h}; }
  TestServer server;
};

TEST_F(Updates, FirstUpdateIsTheWholeFrameThenOnlyWhatChanged) {
  start();
  TestViewer v = server.viewer();
  v.set_encodings({rfb::ENC_RAW});
  v.request_update(true);  // even an incremental first request brings the whole frame
  FramebufferUpdate u = v.read_update();
  ASSERT_EQ(u.rects.size(), 1u);
  EXPECT_EQ(rect_of(u.rects[0]), (Rect{0, 0, 320, 200}));
  EXPECT_EQ(v.pixel(5, 5), server.screen.pixel(5, 5));

  server.screen.set_pixel(130, 70, 0xFF0000FF);
  server.screen.set_pixel(319, 199, 0xFF00FF00);
  v.request_update(true);
  u = v.read_update();
  ASSERT_EQ(u.rects.size(), 2u);
  // The changed pixels themselves, not their tiles.
  EXPECT_EQ(rect_of(u.rects[0]), (Rect{130, 70, 1, 1}));
  EXPECT_EQ(rect_of(u.rects[1]), (Rect{319, 199, 1, 1}));
  EXPECT_EQ(v.pixel(130, 70), 0xFF0000FFu);
  EXPECT_EQ(v.pixel(319, 199), 0xFF00FF00u);

  // A non-incremental request while nothing changed sends the whole frame again.
  v.request_update(false);
  u = v.read_update();
  ASSERT_EQ(u.rects.size(), 1u);
  EXPECT_EQ(rect_of(u.rects[0]), (Rect{0, 0, 320, 200}));
}

// A still screen is grabbed once per interval and nothing is sent, whether the grabber
// compares frames or reports what was drawn (then the grab thread watches it on its own).
class StillScreen : public Updates, public ::testing::WithParamInterface<bool> {
 protected:
  void SetUp() override {
    if (GetParam()) server.screen.report_changes();
  }
};

TEST_P(StillScreen, IsPolledOncePerIntervalWithoutSending) {
  start(10.0);  // 100 ms
  TestViewer v = server.viewer();
  v.set_encodings({rfb::ENC_RAW});
  v.request_update(false);
  v.read_update();
  v.request_update(true);
  int before = server.screen.grabs();
  // Six still grabs: each was answered by nothing (what a grab sends goes out before the next).
  ASSERT_TRUE(eventually([&] { return server.screen.grabs() - before >= 6; }, 10000ms));
  EXPECT_THROW(v.read_update(100ms), ViewerTimeout);
  // Never more often than the interval (a loaded machine may only make the gaps longer).
  auto times = server.screen.grab_times();
  for (std::size_t i = static_cast<std::size_t>(before) + 1; i < times.size(); ++i) {
    EXPECT_GE(times[i] - times[i - 1], 90ms) << "grab " << i;
  }
  // The pending request is answered as soon as a pixel changes.
  server.screen.set_pixel(1, 1, 0xFFFFFFFF);
  FramebufferUpdate u = v.read_update(1000ms);
  ASSERT_EQ(u.rects.size(), 1u);
  EXPECT_EQ(rect_of(u.rects[0]), (Rect{1, 1, 1, 1}));
}

// A whole frame, or another pixel format, asked for while the screen is still comes without
// any change: the screen never changes here, so an answer at all shows it.
TEST_P(StillScreen, AnswersAWholeFrameOrANewFormatAtOnce) {
  start(10.0);
  TestViewer v = server.viewer();
  v.set_encodings({rfb::ENC_RAW});
  v.request_update(false);
  v.read_update();
  auto still = [&] {
    // A few grabs of the still screen with the incremental request pending: nothing was sent.
    const int before = server.screen.grabs();
    ASSERT_TRUE(eventually([&] { return server.screen.grabs() - before >= 3; }, 10000ms));
    EXPECT_THROW(v.read_update(100ms), ViewerTimeout);
  };
  v.request_update(true);
  still();
  v.request_update(false);
  FramebufferUpdate u = v.read_update(5000ms);
  ASSERT_EQ(u.rects.size(), 1u);
  EXPECT_EQ(rect_of(u.rects[0]), (Rect{0, 0, 320, 200}));

  v.request_update(true);
  still();
  v.set_pixel_format(rgb565());
  u = v.read_update(5000ms);
  ASSERT_EQ(u.rects.size(), 1u);
  EXPECT_EQ(rect_of(u.rects[0]), (Rect{0, 0, 320, 200}));
}

INSTANTIATE_TEST_SUITE_P(Grabbers, StillScreen, ::testing::Values(false, true),
                         grabber_kind);

TEST_F(Updates, PacingAllowsOneUpdatePerInterval) {
  start(10.0);
  server.screen.change_every_grab(true);
  TestViewer v = server.viewer();
  v.set_encodings({rfb::ENC_ZLIB});
  v.request_update(false);
  int grabs_before = server.screen.grabs();
  // Every request is answered (the screen changes on every grab), but never sooner than the
  // interval after the last grab, however fast the viewer asks again.
  for (int updates = 0; updates < 10; ++updates) {
    v.read_update(5000ms);
    v.request_update(true);  // asks again at once; the server holds back
  }
  // No more grabs than intervals went by (one more for the first, answered at once). Not a
  // bound on each gap: after a grab that came late on a loaded machine, the next one keeps
  // to the schedule and so follows sooner.
  auto times = server.screen.grab_times();
  ASSERT_GT(times.size(), static_cast<std::size_t>(grabs_before) + 1);
  const auto span = times.back() - times[grabs_before];
  const auto gaps = static_cast<long>(times.size()) - grabs_before - 1;
  EXPECT_LE(gaps, span / 100ms + 1) << "over " << std::chrono::duration_cast<std::chrono::milliseconds>(span).count()
                                    << " ms";
}

TEST_F(Updates, RequestsArrivingTogetherCollapseIntoOneUpdate) {
  start(5.0);  // 200 ms
  TestViewer v = server.viewer();
  v.set_encodings({rfb::ENC_RAW});
  v.request_update(false);
  v.read_update();
  for (int i = 0; i < 5; ++i) v.request_update(true);
  // The server reads messages in order: once the text after them arrived, all five were read.
  v.client_cut_text("after the requests");
  ASSERT_TRUE(eventually([&] { return !server.clipboard->texts().empty(); }));
  server.screen.set_pixel(200, 100, 0xFF123456);
  FramebufferUpdate u = v.read_update(1000ms);
  EXPECT_EQ(u.rects.size(), 1u);
  EXPECT_THROW(v.read_update(700ms), ViewerTimeout);
}

TEST_F(Updates, SizeChangeSendsDesktopSizeThenTheWholeFrame) {
  start();
  TestViewer v = server.viewer();
  v.set_encodings({rfb::ENC_RAW, rfb::ENC_DESKTOP_SIZE});
  v.request_update(false);
  v.read_update();
  server.screen.resize(400, 300, 0xFF0A0B0C);
  v.request_update(true);
  FramebufferUpdate u = v.read_update();
  ASSERT_EQ(u.rects.size(), 1u);
  EXPECT_EQ(u.rects[0].encoding, rfb::ENC_DESKTOP_SIZE);
  EXPECT_EQ(rect_of(u.rects[0]), (Rect{0, 0, 400, 300}));
  EXPECT_EQ(u.bytes, 16u);
  v.request_update(true);  // incremental, yet the whole new frame
  u = v.read_update();
  ASSERT_EQ(u.rects.size(), 1u);
  EXPECT_EQ(u.rects[0].encoding, rfb::ENC_RAW);
  EXPECT_EQ(rect_of(u.rects[0]), (Rect{0, 0, 400, 300}));
  EXPECT_EQ(v.pixel(399, 299), 0xFF0A0B0Cu);
}

TEST_F(Updates, ViewerThatCannotResizeIsClosedOnASizeChange) {
  start();
  TestViewer v = server.viewer();
  const std::string who = v.peer();
  v.set_encodings({rfb::ENC_RAW});
  v.request_update(false);
  v.read_update();
  server.screen.resize(400, 300);
  v.request_update(true);
  EXPECT_TRUE(v.expect_closed(3000ms));
  EXPECT_TRUE(server.log.wait_for("WARNING " + who +
                                  " closing: screen resolution changed and viewer cannot resize"))
      << server.log.text();
  EXPECT_TRUE(server.log.wait_for(" disconnected ("));
  EXPECT_TRUE(server.log.wait_for("[disconnected]"));
}

TEST_F(Updates, CaptureFailureShowsTheNoticeOnceAndRecovers) {
  server.screen.fail("no permission to record the screen");
  start(10.0);
  ServerInitInfo info;
  TestViewer v = server.viewer({}, &info);
  EXPECT_EQ(info.width, 960);
  EXPECT_EQ(info.height, 540);
  EXPECT_EQ(info.name, "Veralume on " + security::host_name() + " (screen capture failed)");
  v.set_encodings({rfb::ENC_RAW, rfb::ENC_DESKTOP_SIZE});
  v.request_update(true);
  FramebufferUpdate u = v.read_update();
  ASSERT_EQ(u.rects.size(), 1u);
  EXPECT_EQ(rect_of(u.rects[0]), (Rect{0, 0, 960, 540}));
  EXPECT_EQ(v.pixel(900, 500) & 0xFFFFFFu, 0x1C1C1Cu);  // the notice's background

  // While the failure lasts: grabs go on every interval, nothing more is sent, one log line.
  v.request_update(true);
  int before = server.screen.grabs();
  ASSERT_TRUE(eventually([&] { return server.screen.grabs() - before >= 4; }, 10000ms));
  EXPECT_THROW(v.read_update(100ms), ViewerTimeout);
  EXPECT_EQ(server.log.count("screen capture failed"), 1);
  EXPECT_NE(server.log.text().find("ERROR 127.0.0.1:"), std::string::npos);

  // Recovery: the size goes back to the screen's, then the whole real frame comes.
  server.screen.recover();
  u = v.read_update(2000ms);
  ASSERT_EQ(u.rects.size(), 1u);
  EXPECT_EQ(u.rects[0].encoding, rfb::ENC_DESKTOP_SIZE);
  EXPECT_EQ(rect_of(u.rects[0]), (Rect{0, 0, 320, 200}));
  EXPECT_TRUE(server.log.wait_for("screen capture recovered"));
  v.request_update(true);
  u = v.read_update();
  ASSERT_EQ(u.rects.size(), 1u);
  EXPECT_EQ(rect_of(u.rects[0]), (Rect{0, 0, 320, 200}));
  EXPECT_EQ(v.pixel(10, 10), server.screen.pixel(10, 10));
}

// Many viewers cost one grab per interval between them, whatever their formats and encodings,
// and each still gets exactly its own picture of the screen.
TEST_F(Updates, ViewersShareTheGrabsAndEachSeesTheScreenInItsOwnFormat) {
  start(20.0);
  const rfb::PixelFormat native = rfb::NATIVE_PIXEL_FORMAT;
  rfb::PixelFormat big = native;
  big.big_endian = true;
  const rfb::PixelFormat rgb565{16, 16, false, true, 31, 63, 31, 11, 5, 0};
  struct Kind {
    std::vector<std::int32_t> encodings;
    rfb::PixelFormat pf;
  };
  // Three alike (one encode serves them), the same in other formats, and Zlib's own streams.
  const std::vector<Kind> kinds = {{{rfb::ENC_RAW}, native}, {{rfb::ENC_RAW}, native}, {{rfb::ENC_RAW}, native},
                                   {{rfb::ENC_RAW}, big},    {{rfb::ENC_RAW}, rgb565}, {{rfb::ENC_ZLIB}, native},
                                   {{rfb::ENC_ZLIB}, rgb565}};
  std::vector<TestViewer> viewers;
  for (const Kind& k : kinds) {
    viewers.push_back(server.viewer());
    viewers.back().set_pixel_format(k.pf);
    viewers.back().set_encodings(k.encodings);
    viewers.back().request_update(false);
    viewers.back().read_update();
  }
  // What a viewer in `pf` holds is the scripted screen up to the format's precision: each
  // channel within one step of its levels (exact for 8 bits). Measured against the screen
  // itself, not through the server's converters.
  auto matches = [&](const Bytes& framebuffer, const rfb::PixelFormat& pf) -> ::testing::AssertionResult {
    if (framebuffer.size() != 320u * 200 * 4) return ::testing::AssertionFailure() << "size " << framebuffer.size();
    const struct {
      int shift, levels;
      const char* name;
    } channels[] = {{16, pf.red_max, "red"}, {8, pf.green_max, "green"}, {0, pf.blue_max, "blue"}};
    for (int y = 0; y < 200; ++y)
      for (int x = 0; x < 320; ++x) {
        const std::uint32_t want = server.screen.pixel(x, y);
        std::uint32_t got;
        std::memcpy(&got, framebuffer.data() + (static_cast<std::size_t>(y) * 320 + x) * 4, 4);
        for (const auto& c : channels) {
          const int a = static_cast<int>((want >> c.shift) & 0xFF), b = static_cast<int>((got >> c.shift) & 0xFF);
          const int step = (255 + c.levels - 1) / c.levels;
          if (std::abs(a - b) > (c.levels == 255 ? 0 : step))
            return ::testing::AssertionFailure() << c.name << " at " << x << "," << y << ": " << b << " for " << a;
        }
      }
    return ::testing::AssertionSuccess();
  };

  const int rounds = 8;
  const int grabs_before = server.screen.grabs();
  for (int round = 0; round < rounds; ++round) {
    for (int i = 0; i < 3; ++i)
      server.screen.set_pixel((round * 97 + i * 41) % 320, (round * 53 + i * 29) % 200,
                              0xFF000000u | (0x3A5F17u * static_cast<std::uint32_t>(round * 3 + i + 1)));
    for (auto& v : viewers) v.request_update(true);
    for (std::size_t i = 0; i < viewers.size(); ++i) {
      viewers[i].read_update();
      EXPECT_TRUE(matches(viewers[i].framebuffer(), kinds[i].pf)) << "viewer " << i << ", round " << round;
    }
  }
  // One grab a round (two when a round's requests straddle an interval), not one a viewer.
  EXPECT_LE(server.screen.grabs() - grabs_before, 2 * rounds + 2);
}

// With no viewer left the run lets go of the grabber and what it keeps; the next viewer gets
// a new one and the screen as it is.
TEST_F(Updates, TheLastViewerLeavingReleasesTheGrabber) {
  start();
  const int idle = server.screen.live_grabbers();  // the one the capture was made with
  {
    TestViewer v = server.viewer();
    v.set_encodings({rfb::ENC_RAW});
    v.request_update(false);
    v.read_update();
    EXPECT_EQ(server.screen.live_grabbers(), idle + 1);
  }
  EXPECT_TRUE(eventually([&] { return server.screen.live_grabbers() == idle; }));
  server.screen.set_pixel(3, 3, 0xFF112233);
  TestViewer w = server.viewer();
  w.set_encodings({rfb::ENC_RAW});
  w.request_update(false);
  w.read_update();
  EXPECT_EQ(w.pixel(3, 3), 0xFF112233u);
  EXPECT_EQ(server.screen.live_grabbers(), idle + 1);
}

}  // namespace
}  // namespace veralume::testing
