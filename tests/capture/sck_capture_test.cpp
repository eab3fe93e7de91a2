// The macOS stream grabber against a recording ScreenCaptureKit shim: streams started,
// reconfigured and stopped are logged as lines, frames are delivered by the test (from
// other threads too), and what the grabber hands out is checked pixel by pixel.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "capture/fake_grabber.h"
#include "server/capture/capture.h"
#include "server/capture/sck_capture.h"

namespace veralume::mac {
namespace {

using namespace std::chrono_literals;

std::string describe(const StreamSettings& s) {
  char text[96];
  std::snprintf(text, sizeof text, "%dx%d every %.4fs queue %d%s", s.width, s.height, s.min_frame_interval,
                s.queue_depth, s.shows_cursor ? " cursor" : "");
  return text;
}

// A picture the test owns; the frame's hold keeps it alive like a locked pixel buffer.
struct Picture {
  int width, height;
  std::size_t pitch;
  std::vector<std::uint32_t> words;
};

class RecordingSck final : public SckShim {
 public:
  std::mutex lock;
  bool allowed = true;
  std::vector<DisplayInfo> list;
  std::vector<std::string> log;
  std::map<std::uint32_t, std::shared_ptr<StreamHandler>> handlers;
  std::optional<std::string> start_failure;
  int start_attempts = 0;
  std::map<std::uint32_t, std::uint32_t> fill_on_start;  // a first frame delivered at once

  struct FakeStream final : Stream {
    RecordingSck& sck;
    std::uint32_t id;
    FakeStream(RecordingSck& s, std::uint32_t i) : sck(s), id(i) {}
    ~FakeStream() override {
      std::lock_guard guard(sck.lock);
      sck.log.push_back("stop " + std::to_string(id));
      sck.handlers.erase(id);
    }
    void reconfigure(const StreamSettings& settings) override {
      std::lock_guard guard(sck.lock);
      sck.log.push_back("reconfigure " + std::to_string(id) + " " + describe(settings));
    }
  };

  bool capture_allowed() override { return allowed; }
  std::vector<DisplayInfo> displays() override { return list; }
  std::unique_ptr<Stream> start(std::uint32_t id, const StreamSettings& settings,
                                std::shared_ptr<StreamHandler> handler) override {
    ++start_attempts;
    if (start_failure) throw CaptureError(*start_failure);
    {
      std::lock_guard guard(lock);
      log.push_back("start " + std::to_string(id) + " " + describe(settings));
      handlers[id] = handler;
    }
    if (auto it = fill_on_start.find(id); it != fill_on_start.end())
      deliver(id, settings.width, settings.height, it->second, std::nullopt);
    return std::make_unique<FakeStream>(*this, id);
  }

  std::shared_ptr<StreamHandler> handler(std::uint32_t id) {
    std::lock_guard guard(lock);
    auto it = handlers.find(id);
    return it == handlers.end() ? nullptr : it->second;
  }

  // Delivers a complete frame of one colour (padded rows); returns its picture.
  std::shared_ptr<Picture> deliver(std::uint32_t id, int width, int height, std::uint32_t fill,
                                   std::optional<std::vector<Rect>> dirty,
                                   FrameStatus status = FrameStatus::Complete) {
    auto picture = std::make_shared<Picture>(Picture{width, height, (width + 2) * 4ull, {}});
    picture->words.assign(picture->pitch / 4 * height, fill);
    deliver(id, picture, std::move(dirty), status);
    return picture;
  }
  void deliver(std::uint32_t id, std::shared_ptr<Picture> picture, std::optional<std::vector<Rect>> dirty,
               FrameStatus status = FrameStatus::Complete) {
    StreamFrame frame;
    frame.status = status;
    frame.data = reinterpret_cast<const std::uint8_t*>(picture->words.data());
    frame.width = picture->width;
    frame.height = picture->height;
    frame.pitch = picture->pitch;
    frame.dirty = std::move(dirty);
    frame.hold = picture;
    handler(id)->frame(std::move(frame));
  }
  std::vector<std::string> take_log() {
    std::lock_guard guard(lock);
    return std::exchange(log, {});
  }
};

constexpr DisplayInfo RETINA{1, {0, 0, 1440, 900}, 2880, 1800, true};
constexpr DisplayInfo SIDE{2, {1440, 0, 1920, 1080}, 1920, 1080, false};

std::uint32_t word_at(const GrabbedImage& image, int x, int y) {
  std::uint32_t w;
  std::memcpy(&w, image.data + image.pitch * y + x * 4, 4);
  return w;
}

TEST(StreamSettings, FollowTheDisplayAndTheFrameRateCap) {
  struct Case {
    DisplayInfo display;
    double fps;
    const char* expected;
  } cases[] = {
      {RETINA, 20.0, "2880x1800 every 0.0500s queue 5 cursor"},  // pixels, not points
      {SIDE, 60.0, "1920x1080 every 0.0167s queue 5 cursor"},
      {RETINA, 0.5, "2880x1800 every 1.0000s queue 5 cursor"},  // the run never goes below 1 fps
      {DisplayInfo{3, {0, 0, 800, 600}, 0, 0, false}, 10.0, "800x600 every 0.1000s queue 5 cursor"},  // mode unknown
  };
  for (const auto& c : cases) EXPECT_EQ(describe(stream_settings(c.display, c.fps)), c.expected);
}

TEST(StreamGrabber, MainDisplayFirstAndTheUnionAsEntryZero) {
  auto sck = std::make_shared<RecordingSck>();
  DisplayInfo left{5, {-1280, 0, 1280, 1024}, 1280, 1024, false};
  sck->list = {left, SIDE, RETINA};  // the system may list the main display anywhere
  StreamGrabber grabber(sck);
  EXPECT_EQ(grabber.monitors(), (std::vector<Monitor>{{-1280, 0, 4640, 1080}, RETINA.bounds, left.bounds, SIDE.bounds}));
  EXPECT_TRUE(sck->take_log().empty());  // listing starts no stream
  sck->list.clear();
  EXPECT_THROW(grabber.monitors(), CaptureError);
}

TEST(StreamGrabber, HandsOutTheLatestFrameAsDeliveredWithItsChanges) {
  auto sck = std::make_shared<RecordingSck>();
  sck->list = {RETINA, SIDE};
  StreamGrabber grabber(sck, 2000ms);
  grabber.monitors();

  // The first frame comes later, from the system's queue.
  std::shared_ptr<Picture> first;
  std::thread system([&] {
    while (!sck->handler(1)) std::this_thread::sleep_for(1ms);
    std::this_thread::sleep_for(20ms);
    first = sck->deliver(1, 2880, 1800, 0xff102030, std::vector<Rect>{{0, 0, 1, 1}});
  });
  GrabbedImage image = grabber.grab(RETINA.bounds);
  system.join();
  EXPECT_EQ(sck->take_log(), (std::vector<std::string>{"start 1 2880x1800 every 0.0500s queue 5 cursor"}));
  EXPECT_EQ(image.data, reinterpret_cast<const std::uint8_t*>(first->words.data()));  // no copy
  EXPECT_EQ(image.width, 2880);
  EXPECT_EQ(image.pitch, 2882u * 4);
  EXPECT_FALSE(image.changed.has_value());  // nothing to compare with yet
  EXPECT_EQ(grabber.streaming(), (std::vector<std::uint32_t>{1}));  // only the display grabbed

  // No new frame: the same picture, and nothing changed.
  image = grabber.grab(RETINA.bounds);
  EXPECT_EQ(image.data, reinterpret_cast<const std::uint8_t*>(first->words.data()));
  EXPECT_EQ(image.changed, std::vector<Rect>{});

  // Frames in between: the changes of all of them; idle and blank samples change nothing.
  std::weak_ptr<Picture> handed = first;
  sck->deliver(1, 2880, 1800, 1, std::vector<Rect>{{10, 10, 5, 5}});
  sck->deliver(1, 2880, 1800, 2, std::nullopt, FrameStatus::Idle);
  auto third = sck->deliver(1, 2880, 1800, 3, std::vector<Rect>{{100, 0, 1, 1}});
  sck->deliver(1, 2880, 1800, 4, std::nullopt, FrameStatus::Blank);
  first.reset();
  EXPECT_FALSE(handed.expired());  // still handed out until the next grab
  image = grabber.grab(RETINA.bounds);
  EXPECT_TRUE(handed.expired());
  EXPECT_EQ(word_at(image, 0, 0), 3u);
  EXPECT_EQ(image.changed, (std::vector<Rect>{{10, 10, 5, 5}, {100, 0, 1, 1}}));

  // A frame without dirty rectangles, or one whose picture could not be read: unknown.
  sck->deliver(1, 2880, 1800, 5, std::vector<Rect>{{1, 1, 1, 1}});
  sck->deliver(1, 2880, 1800, 6, std::nullopt);
  EXPECT_FALSE(grabber.grab(RETINA.bounds).changed.has_value());
  sck->deliver(1, 2880, 1800, 7, std::vector<Rect>{{1, 1, 1, 1}});
  StreamFrame unreadable;  // complete, but without pixels
  sck->handler(1)->frame(unreadable);
  sck->deliver(1, 2880, 1800, 8, std::vector<Rect>{{2, 2, 1, 1}});
  image = grabber.grab(RETINA.bounds);
  EXPECT_EQ(word_at(image, 0, 0), 8u);
  EXPECT_FALSE(image.changed.has_value());
}

TEST(StreamGrabber, FollowsTheFrameRateCapAndDisplayChanges) {
  auto sck = std::make_shared<RecordingSck>();
  sck->list = {RETINA, SIDE};
  sck->fill_on_start = {{1, 0xff000001}, {2, 0xff000002}};
  // The capture hands its cap to the grabber before the stream starts.
  ScreenCapture capture([sck] { return std::make_unique<StreamGrabber>(sck); });
  capture.set_frame_rate(10.0);
  capture.grab();
  EXPECT_EQ(sck->take_log(), (std::vector<std::string>{"start 1 2880x1800 every 0.1000s queue 5 cursor"}));

  // A new display mode: the running stream is reconfigured, its changes are unknown.
  DisplayInfo scaled = RETINA;
  scaled.pixel_width = 2048;
  scaled.pixel_height = 1280;
  sck->list = {scaled, SIDE};
  sck->deliver(1, 2880, 1800, 7, std::vector<Rect>{});
  capture.grab();
  EXPECT_EQ(sck->take_log(), (std::vector<std::string>{"reconfigure 1 2048x1280 every 0.1000s queue 5 cursor"}));
  // So is a new cap.
  capture.set_frame_rate(30.0);
  capture.grab();
  EXPECT_EQ(sck->take_log(), (std::vector<std::string>{"reconfigure 1 2048x1280 every 0.0333s queue 5 cursor"}));

  // A display that went away takes its stream along.
  ScreenCapture second([sck] { return std::make_unique<StreamGrabber>(sck); }, 2);
  second.grab();
  EXPECT_EQ(sck->take_log(), (std::vector<std::string>{"start 2 1920x1080 every 0.0500s queue 5 cursor"}));
  sck->list = {scaled};
  EXPECT_THROW(second.grab(), CaptureError);  // display 2 no longer exists
  EXPECT_EQ(sck->take_log(), (std::vector<std::string>{"stop 2"}));
}

TEST(StreamGrabber, StopsAndRefusalsBecomeCaptureErrors) {
  auto sck = std::make_shared<RecordingSck>();
  sck->list = {RETINA};
  sck->fill_on_start = {{1, 0xff000001}};
  ScreenCapture capture([sck] { return std::make_unique<StreamGrabber>(sck, 50ms); });
  capture.grab();

  sck->handler(1)->stopped("The user declined the screen recording permission.");
  try {
    capture.grab();
    FAIL() << "a stopped stream must fail the grab";
  } catch (const CaptureError& e) {
    EXPECT_STREQ(e.what(), "screen capture of display 1 stopped: The user declined the screen recording permission.");
  }
  // The failed grabber is dropped with its stream; the next grab starts afresh.
  EXPECT_EQ(sck->take_log(), (std::vector<std::string>{"start 1 2880x1800 every 0.0500s queue 5 cursor", "stop 1"}));
  // Without the permission the start is still made (it is what prompts the user); when the
  // user refuses, the start fails and the error names the permission.
  sck->allowed = false;
  sck->start_failure = "the user declined";
  const int attempts = sck->start_attempts;
  EXPECT_THROW(
      try { capture.grab(); } catch (const CaptureError& e) {
        EXPECT_STREQ(e.what(), "Screen Recording permission has not been granted to Veralume");
        throw;
      },
      CaptureError);
  EXPECT_EQ(sck->start_attempts, attempts + 1) << "the start that prompts the user was not made";
  sck->allowed = true;
  sck->start_failure = "display not found in the shareable content";
  EXPECT_THROW(capture.grab(), CaptureError);
  sck->start_failure.reset();
  EXPECT_NO_THROW(capture.grab());

  // A stopped-status sample ends the stream too; a stream that never delivers times out.
  sck->deliver(1, 2880, 1800, 0, std::nullopt, FrameStatus::Stopped);
  EXPECT_THROW(capture.grab(), CaptureError);
  sck->fill_on_start.clear();
  try {
    capture.grab();
    FAIL() << "a silent stream must fail the grab";
  } catch (const CaptureError& e) {
    EXPECT_STREQ(e.what(), "display 1 delivered no picture within 50 ms");
  }
}

TEST(StreamGrabber, ComposesTheUnionFromTheDisplaysFrames) {
  auto sck = std::make_shared<RecordingSck>();
  // A 2x display (2x2 points, 4x4 pixels), a 1x display to its right (2x2 points) and a
  // 1-point display below the first: the canvas has the finer density, gaps are black.
  const DisplayInfo fine{1, {0, 0, 2, 2}, 4, 4, true};
  const DisplayInfo coarse{2, {2, 0, 2, 2}, 2, 2, false};
  const DisplayInfo small{3, {0, 2, 1, 1}, 1, 1, false};
  sck->list = {fine, coarse, small};
  StreamGrabber grabber(sck);
  const Monitor all = grabber.monitors()[0];
  ASSERT_EQ(all, (Monitor{0, 0, 4, 3}));

  for (std::uint32_t id : {1u, 2u, 3u}) {
    sck->fill_on_start[id] = 0;  // streams start with a frame; the test replaces it below
  }
  auto pattern = [](int width, int height, std::uint32_t base) {
    auto p = std::make_shared<Picture>(Picture{width, height, width * 4ull, {}});
    for (int y = 0; y < height; ++y)
      for (int x = 0; x < width; ++x) p->words.push_back(base + y * 16 + x);
    return p;
  };
  grabber.grab(all);  // starts the three streams
  EXPECT_EQ(grabber.streaming(), (std::vector<std::uint32_t>{1, 2, 3}));
  sck->deliver(1, pattern(4, 4, 0x100), std::vector<Rect>{});
  sck->deliver(2, pattern(2, 2, 0x200), std::vector<Rect>{});
  sck->deliver(3, pattern(1, 1, 0x300), std::vector<Rect>{});
  GrabbedImage image = grabber.grab(all);
  ASSERT_EQ(image.width, 8);
  ASSERT_EQ(image.height, 6);
  const std::uint32_t expected[6][8] = {
      {0x100, 0x101, 0x102, 0x103, 0x200, 0x200, 0x201, 0x201},
      {0x110, 0x111, 0x112, 0x113, 0x200, 0x200, 0x201, 0x201},
      {0x120, 0x121, 0x122, 0x123, 0x210, 0x210, 0x211, 0x211},
      {0x130, 0x131, 0x132, 0x133, 0x210, 0x210, 0x211, 0x211},
      {0x300, 0x300, 0, 0, 0, 0, 0, 0},
      {0x300, 0x300, 0, 0, 0, 0, 0, 0},
  };
  for (int y = 0; y < 6; ++y)
    for (int x = 0; x < 8; ++x) EXPECT_EQ(word_at(image, x, y), expected[y][x]) << x << "," << y;
  EXPECT_EQ(image.changed, std::vector<Rect>{});  // the same layout, nothing new

  // A change on the coarse display lands enlarged (and widened by one) in its own part.
  auto changed = pattern(2, 2, 0x200);
  changed->words[0] = 0x999;
  sck->deliver(2, changed, std::vector<Rect>{{0, 0, 1, 1}});
  image = grabber.grab(all);
  EXPECT_EQ(word_at(image, 5, 1), 0x999u);
  EXPECT_EQ(image.changed, (std::vector<Rect>{{4, 0, 3, 3}}));

  // A grab of one display in between: its changes no longer describe the canvas.
  grabber.grab(fine.bounds);
  EXPECT_FALSE(grabber.grab(all).changed.has_value());
  EXPECT_EQ(grabber.grab(all).changed, std::vector<Rect>{});
}

}  // namespace
}  // namespace veralume::mac
