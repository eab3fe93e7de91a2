// Continuous updates and fences with the real server and the test viewer: the announcement,
// fence answers, pushed updates inside the viewer's area, switching off, and the pacing of
// pushed updates by the answers to the server's own fences.
#include "session/harness.h"
#include "support/pixel_formats.h"

namespace veralume::testing {
namespace {

const std::vector<std::int32_t> CU_ENCODINGS = {rfb::ENC_RAW, rfb::ENC_DESKTOP_SIZE, rfb::ENC_FENCE,
                                                rfb::ENC_CONTINUOUS_UPDATES};

class Continuous : public ::testing::Test {
 protected:
  // A viewer that listed both extensions, has read their announcement and the whole frame.
  TestViewer viewer(double fps = 20.0) {
    server.settings.fps = fps;
    server.start();
    TestViewer v = server.viewer();
    v.set_encodings(CU_ENCODINGS);
    ServerMessage first = v.read_message();
    EXPECT_EQ(first.type, rfb::MSG_SERVER_FENCE);
    EXPECT_TRUE(first.fence.flags & rfb::FENCE_REQUEST);
    EXPECT_EQ(v.read_message().type, rfb::MSG_END_OF_CONTINUOUS_UPDATES);
    v.request_update(false);
    v.read_update();
    return v;
  }
  static Rect rect_of(const ViewerRect& r) { return Rect{r.x, r.y, r.w, r.h}; }
  // The server's own count of pushed updates (the whole frame asked for included) and of the
  // requests meanwhile, logged when they are switched off.
  std::string off_line() {
    for (const auto& l : server.log.lines())
      if (l.find("continuous updates off") != std::string::npos) return l;
    return {};
  }
  TestServer server;
};

TEST_F(Continuous, AnnouncedOnceAndOnlyWithFences) {
  server.start();
  TestViewer v = server.viewer();
  v.set_encodings({rfb::ENC_RAW, rfb::ENC_CONTINUOUS_UPDATES});  // no fences: no continuous updates
  v.set_encodings({rfb::ENC_RAW, rfb::ENC_FENCE, rfb::ENC_CONTINUOUS_UPDATES});
  v.set_encodings({rfb::ENC_RAW, rfb::ENC_FENCE, rfb::ENC_CONTINUOUS_UPDATES});
  ServerMessage m = v.read_message();
  ASSERT_EQ(m.type, rfb::MSG_SERVER_FENCE);
  EXPECT_EQ(m.fence.flags, rfb::FENCE_REQUEST);
  EXPECT_EQ(m.fence.payload, Bytes(1, 0));
  EXPECT_EQ(v.read_message().type, rfb::MSG_END_OF_CONTINUOUS_UPDATES);
  EXPECT_THROW(v.read_message(500ms), ViewerTimeout);
}

struct FenceCase {
  const char* name;
  std::uint32_t flags;
  std::uint32_t answer;
};

class FenceAnswers : public Continuous, public ::testing::WithParamInterface<FenceCase> {};

TEST_P(FenceAnswers, EchoThePayloadWithRequestAndUnknownBitsCleared) {
  TestViewer v = viewer();
  const Bytes payload = {'v', 'i', 'e', 'w', 0, 255};
  v.fence(GetParam().flags, payload);
  ServerMessage m = v.read_message();
  ASSERT_EQ(m.type, rfb::MSG_SERVER_FENCE);
  EXPECT_EQ(m.fence.flags, GetParam().answer);
  EXPECT_EQ(m.fence.payload, payload);
}

INSTANTIATE_TEST_SUITE_P(
    Flags, FenceAnswers,
    ::testing::Values(FenceCase{"RequestOnly", rfb::FENCE_REQUEST, 0},
                      FenceCase{"Blocking", rfb::FENCE_REQUEST | rfb::FENCE_BLOCK_BEFORE | rfb::FENCE_BLOCK_AFTER,
                                rfb::FENCE_BLOCK_BEFORE | rfb::FENCE_BLOCK_AFTER},
                      FenceCase{"UnknownBits", rfb::FENCE_REQUEST | rfb::FENCE_BLOCK_BEFORE | 0x70000100u,
                                rfb::FENCE_BLOCK_BEFORE}),
    [](const auto& info) { return std::string(info.param.name); });

TEST_F(Continuous, SyncNextIsAnsweredOnceTheNextMessageIsDone) {
  TestViewer v = viewer();
  v.fence(rfb::FENCE_REQUEST | rfb::FENCE_SYNC_NEXT, Bytes{7});
  EXPECT_THROW(v.read_message(400ms), ViewerTimeout);
  v.key_event(0x61, true);
  ServerMessage m = v.read_message();
  ASSERT_EQ(m.type, rfb::MSG_SERVER_FENCE);
  EXPECT_EQ(m.fence.flags, rfb::FENCE_SYNC_NEXT);
  EXPECT_EQ(m.fence.payload, Bytes{7});
  EXPECT_EQ(server.input->of(InputEvent::key).size(), 1u);  // handled before the answer

  // An answer to a fence nobody asked about is not answered.
  v.fence(0, Bytes{1, 2});
  EXPECT_THROW(v.read_message(400ms), ViewerTimeout);
}

TEST_F(Continuous, OversizedFenceEndsTheSession) {
  TestViewer v = viewer();
  Bytes bad = rfb::pack_fence(rfb::MSG_CLIENT_FENCE, rfb::FENCE_REQUEST, Bytes(10, 1));
  bad[8] = 65;  // longer than a fence may be
  bad.resize(9 + 65, 1);
  v.send_bytes(bad);
  EXPECT_TRUE(v.expect_closed(3000ms));
  EXPECT_TRUE(server.log.wait_for("protocol error: fence payload too long"));
}

TEST_F(Continuous, EnablingWithoutListingThemEndsTheSession) {
  server.start();
  TestViewer v = server.viewer();
  v.set_encodings({rfb::ENC_RAW});
  v.continuous_updates(true);
  EXPECT_TRUE(v.expect_closed(3000ms));
  EXPECT_TRUE(server.log.wait_for("protocol error: continuous updates without fences"));
}

// On: changes arrive without requests, incremental requests change nothing, a request for
// the whole frame is still answered. Off: the end marker at once, then only requests count.
TEST_F(Continuous, PushesChangesUntilSwitchedOff) {
  TestViewer v = viewer();
  v.answer_fences(true);
  v.continuous_updates(true);
  for (std::uint32_t colour : {0xFF0000FFu, 0xFF00FF00u, 0xFFFF0000u}) {
    server.screen.set_pixel(100, 50, colour);
    FramebufferUpdate u = v.read_update(2000ms);
    ASSERT_EQ(u.rects.size(), 1u);
    EXPECT_EQ(rect_of(u.rects[0]), (Rect{100, 50, 1, 1}));
    EXPECT_EQ(v.pixel(100, 50), colour);
  }
  EXPECT_GE(v.fences_seen(), 3);  // the server's pings around its updates

  v.request_update(true);
  EXPECT_THROW(v.read_update(500ms), ViewerTimeout);
  v.request_update(false);
  FramebufferUpdate whole = v.read_update(2000ms);
  ASSERT_EQ(whole.rects.size(), 1u);
  EXPECT_EQ(rect_of(whole.rects[0]), (Rect{0, 0, 320, 200}));

  v.continuous_updates(false);
  for (;;) {  // updates already on their way may come first
    ServerMessage m = v.read_message(2000ms);
    if (m.type == rfb::MSG_END_OF_CONTINUOUS_UPDATES) break;
  }
  server.screen.set_pixel(10, 10, 0xFF123456);
  EXPECT_THROW(v.read_update(500ms), ViewerTimeout);
  v.request_update(true);
  FramebufferUpdate u = v.read_update(2000ms);
  EXPECT_EQ(v.pixel(10, 10), 0xFF123456u);
  ASSERT_TRUE(server.log.wait_for("continuous updates off"));
  EXPECT_NE(off_line().find("(4 pushed, 2 requests meanwhile)"), std::string::npos) << off_line();
}

TEST_F(Continuous, PushedUpdatesStayInsideTheArea) {
  TestViewer v = viewer();
  v.answer_fences(true);
  v.continuous_updates(true, 0, 0, 160, 100);
  server.screen.set_pixel(200, 150, 0xFF0000FF);  // outside
  server.screen.set_pixel(10, 10, 0xFF00FF00);    // inside
  FramebufferUpdate u = v.read_update(2000ms);
  ASSERT_EQ(u.rects.size(), 1u);
  EXPECT_EQ(rect_of(u.rects[0]), (Rect{10, 10, 1, 1}));
  EXPECT_EQ(v.pixel(10, 10), 0xFF00FF00u);
  EXPECT_NE(v.pixel(200, 150), 0xFF0000FFu);
  EXPECT_THROW(v.read_update(500ms), ViewerTimeout);
  // A wider area brings what changed outside the old one.
  v.continuous_updates(true);
  u = v.read_update(2000ms);
  EXPECT_EQ(v.pixel(200, 150), 0xFF0000FFu);
}

// The TigerVNC viewer's way of changing its pixel format: off, SetPixelFormat, on, all at
// once, and the new format from the end marker on. Nothing in the old format may follow it.
TEST_F(Continuous, NoUpdateInTheOldFormatFollowsTheEndMarker) {
  // Large updates that take a while to encode, so that the switch meets one under way.
  server.screen.resize(1280, 720);
  TestViewer v = viewer(50.0);
  v.set_encodings({rfb::ENC_ZLIB, rfb::ENC_FENCE, rfb::ENC_CONTINUOUS_UPDATES});
  std::atomic<bool> painting{true};
  std::thread painter([&] {
    for (std::uint32_t c = 0; painting; ++c) {
      server.screen.fill(0xFF000000u | (c * 0x10101u));
      std::this_thread::sleep_for(5ms);
    }
  });
  struct Stop {
    std::atomic<bool>& flag;
    std::thread& thread;
    ~Stop() {
      flag = false;
      thread.join();
    }
  } stop{painting, painter};
  v.answer_fences(true);
  v.continuous_updates(true);
  const rfb::PixelFormat formats[] = {rgb565(), rfb::NATIVE_PIXEL_FORMAT, bgr233(), rfb::NATIVE_PIXEL_FORMAT};
  for (const rfb::PixelFormat& pf : formats) {
    for (int i = 0; i < 3; ++i) v.read_update(2000ms);  // updates are streaming
    v.continuous_updates(false);
    v.set_pixel_format(pf, /*at_marker=*/true);
    v.continuous_updates(true);
    // A wrong format would show as a decoding error or a stream out of step.
    for (int i = 0; i < 5; ++i) ASSERT_NO_THROW(v.read_update(2000ms));
  }
}

// The older TigerVNC viewers' way: a SyncNext fence, then SetPixelFormat, and the new format
// from the fence's answer on, while updates are requested as fast as they come.
TEST_F(Continuous, NoUpdateInTheOldFormatFollowsASyncNextAnswer) {
  server.screen.resize(1280, 720);
  TestViewer v = viewer(50.0);
  v.set_encodings({rfb::ENC_ZLIB, rfb::ENC_FENCE});
  std::atomic<bool> painting{true};
  std::thread painter([&] {
    for (std::uint32_t c = 0; painting; ++c) {
      server.screen.fill(0xFF000000u | (c * 0x10101u));
      std::this_thread::sleep_for(5ms);
    }
  });
  struct Stop {
    std::atomic<bool>& flag;
    std::thread& thread;
    ~Stop() {
      flag = false;
      thread.join();
    }
  } stop{painting, painter};
  const rfb::PixelFormat formats[] = {rgb565(), rfb::NATIVE_PIXEL_FORMAT, bgr233(), rfb::NATIVE_PIXEL_FORMAT};
  v.request_update(true);
  for (const rfb::PixelFormat& pf : formats) {
    for (int i = 0; i < 3; ++i) {
      v.read_update(2000ms);
      v.request_update(true);
    }
    const Bytes packed = pf.pack();
    v.fence(rfb::FENCE_REQUEST | rfb::FENCE_SYNC_NEXT, packed);
    v.set_pixel_format(pf, /*at_marker=*/true);
    for (int i = 0; i < 5; ++i) {
      ASSERT_NO_THROW(v.read_update(2000ms));
      v.request_update(true);
    }
  }
}

// Pushed updates wait for the viewer: one that answers no fence gets no more than the
// window's worth, one that answers gets the frame rate.
TEST_F(Continuous, PushedUpdatesFollowTheViewersAnswers) {
  TestViewer v = viewer(20.0);
  server.screen.change_every_grab(true);
  v.continuous_updates(true);
  std::vector<ServerFence> unanswered;
  auto count_for = [&](std::chrono::milliseconds span) {
    int n = 0;
    const auto end = Clock::now() + span;
    for (;;) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - Clock::now());
      if (left <= 0ms) break;
      try {
        ServerMessage m = v.read_message(left);
        if (m.type == rfb::MSG_FB_UPDATE) ++n;
        if (m.type == rfb::MSG_SERVER_FENCE) unanswered.push_back(m.fence);
      } catch (const ViewerTimeout&) {
        break;
      }
    }
    return n;
  };
  const int silent = count_for(1500ms);
  EXPECT_GE(silent, 1);
  EXPECT_LE(silent, 3) << "updates kept coming without answers";
  ASSERT_FALSE(unanswered.empty());
  v.fence(unanswered.back().flags & rfb::FENCE_KNOWN_FLAGS, unanswered.back().payload);  // late, but an answer
  v.answer_fences(true);
  const int answered = count_for(1500ms);
  EXPECT_GE(answered, 15);  // 20 per second, a loaded machine a little fewer
}

TEST(ContinuousStall, AViewerThatTakesUpdatesButNeverAnswersIsClosed) {
  TestServer server({.stall_timeout = 1000ms});
  server.start();
  TestViewer v = server.viewer();
  v.set_encodings(CU_ENCODINGS);
  EXPECT_EQ(v.read_message().type, rfb::MSG_SERVER_FENCE);
  EXPECT_EQ(v.read_message().type, rfb::MSG_END_OF_CONTINUOUS_UPDATES);
  server.screen.change_every_grab(true);
  v.continuous_updates(true);
  // Everything is read, no fence answered: the pushed updates wait for room, and after the
  // stall time-out the viewer goes.
  const auto start = Clock::now();
  bool closed = false;
  while (!closed && Clock::now() - start < 8s) {
    try {
      v.read_message(500ms);
    } catch (const ViewerTimeout&) {
    } catch (const std::exception&) {
      closed = true;
    }
  }
  EXPECT_TRUE(closed);
  EXPECT_GE(Clock::now() - start, 900ms);
  EXPECT_TRUE(server.log.wait_for("closing: the viewer took nothing for")) << server.log.text();
  EXPECT_TRUE(eventually([&] { return server.controller->clients().empty(); }));
}

}  // namespace
}  // namespace veralume::testing
