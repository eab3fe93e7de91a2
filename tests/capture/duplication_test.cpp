// The Windows duplication grabber's logic over a recording duplication layer: changed
// regions from dirty and moved rectangles, the kept image, and the ways back to GDI.
#include <gtest/gtest.h>

#include <deque>

#include "capture/fake_grabber.h"
#include "server/capture/duplication.h"

namespace veralume::win {
namespace {

using veralume::testing::FakeGrabber;
using veralume::testing::FakeScreen;
using Result = DuplicationShim::Result;
using namespace std::chrono_literals;

// A display of 8x4 pixels whose every pixel holds `value`; rows padded like a mapped texture.
struct Screen {
  int width = 8, height = 4;
  std::size_t pitch = 8 * 4 + 16;
  std::vector<std::uint8_t> bytes = std::vector<std::uint8_t>(pitch * 4, 0);
  void paint(Rect r, std::uint8_t value) {
    for (int y = r.y; y < r.y + r.h; ++y)
      for (int x = r.x; x < r.x + r.w; ++x)
        for (int c = 0; c < 4; ++c) bytes[y * pitch + x * 4 + c] = value;
  }
};

struct Step {
  Result result = Result::Frame;
  std::vector<Rect> dirty;
  std::vector<MovedRect> moved;
  std::function<void(Screen&)> draw;  // what the display shows in this frame
};

class FakeDuplication : public DuplicationShim {
 public:
  bool remote = false;
  bool refuse_open = false;
  std::deque<Step> steps;  // the frames to come; none left: NoChange
  Screen screen;
  std::vector<std::string> calls;

  bool remote_session() override { return remote; }
  bool open(const Monitor& display) override {
    calls.push_back("open " + std::to_string(display.width) + "x" + std::to_string(display.height));
    return !refuse_open;
  }
  void close() override { calls.push_back("close"); }
  Result acquire(std::chrono::milliseconds timeout, DuplicatedFrame& frame) override {
    calls.push_back("acquire " + std::to_string(timeout.count()));
    if (steps.empty()) return Result::NoChange;
    Step step = std::move(steps.front());
    steps.pop_front();
    if (step.result != Result::Frame) return step.result;
    if (step.draw) step.draw(screen);
    frame.data = screen.bytes.data();
    frame.width = screen.width;
    frame.height = screen.height;
    frame.pitch = screen.pitch;
    frame.dirty = step.dirty;
    frame.moved = step.moved;
    return Result::Frame;
  }
};

class DuplicationTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto owned = std::make_unique<FakeDuplication>();
    dup = owned.get();
    gdi.monitors = {display, display};
    gdi.grabbed_areas.clear();
    grabber = std::make_unique<DuplicationGrabber>(std::move(owned), std::make_unique<FakeGrabber>(gdi),
                                                   [this] { return now; });
  }
  std::uint8_t pixel(const GrabbedImage& image, int x, int y) { return image.data[y * image.pitch + x * 4]; }
  std::size_t gdi_grabs() { return gdi.grabbed_areas.size(); }

  const Monitor display{0, 0, 8, 4};
  FakeScreen gdi;
  FakeDuplication* dup = nullptr;
  std::chrono::steady_clock::time_point now{};
  std::unique_ptr<DuplicationGrabber> grabber;
};

TEST_F(DuplicationTest, FramesGiveTheirChangedRegionsAndTheKeptImage) {
  dup->steps = {
      {Result::Frame, {}, {}, [](Screen& s) { s.paint({0, 0, 8, 4}, 1); }},
      {Result::Frame, {{1, 1, 2, 2}}, {}, [](Screen& s) { s.paint({1, 1, 2, 2}, 2); }},
      // A block moved from (0,0) to (5,2), and a dirty rectangle partly off the display.
      {Result::Frame, {{6, 0, 9, 1}}, {{0, 0, {5, 2, 2, 2}}}, [](Screen& s) {
         s.paint({5, 2, 2, 2}, 3);
         s.paint({6, 0, 2, 1}, 4);
       }},
  };
  GrabbedImage first = grabber->grab(display);
  EXPECT_TRUE(grabber->duplicating());
  EXPECT_EQ(first.changed, std::nullopt) << "the first frame is compared whole";
  EXPECT_EQ(pixel(first, 7, 3), 1);
  EXPECT_EQ(first.pitch, 32u);

  GrabbedImage second = grabber->grab(display);
  EXPECT_EQ(second.changed, (std::vector<Rect>{{1, 1, 2, 2}}));
  EXPECT_EQ(pixel(second, 1, 1), 2);
  EXPECT_EQ(pixel(second, 0, 0), 1);

  GrabbedImage third = grabber->grab(display);
  EXPECT_EQ(third.changed, (std::vector<Rect>{{5, 2, 2, 2}, {0, 0, 2, 2}, {6, 0, 2, 1}}));
  EXPECT_EQ(pixel(third, 5, 2), 3);
  EXPECT_EQ(pixel(third, 7, 0), 4);

  // No new frame: the same image, nothing changed.
  GrabbedImage quiet = grabber->grab(display);
  EXPECT_EQ(quiet.changed, std::vector<Rect>{});
  EXPECT_EQ(pixel(quiet, 5, 2), 3);
  EXPECT_EQ(gdi_grabs(), 0u);
  EXPECT_EQ(dup->calls, (std::vector<std::string>{"open 8x4", "acquire 100", "acquire 0", "acquire 0", "acquire 0"}));
}

// Access lost (a mode change, a desktop switch) opens the duplication again; GDI fills in
// the grabs between, compared whole.
TEST_F(DuplicationTest, AccessLostReopensAndGdiFillsIn) {
  dup->steps = {{Result::Frame, {}, {}, [](Screen& s) { s.paint({0, 0, 8, 4}, 1); }},
                {Result::AccessLost},
                {Result::NoChange},
                {Result::Frame, {{0, 0, 1, 1}}, {}, [](Screen& s) { s.paint({0, 0, 1, 1}, 5); }}};
  grabber->grab(display);
  GrabbedImage lost = grabber->grab(display);
  EXPECT_EQ(lost.changed, std::nullopt);
  EXPECT_EQ(gdi_grabs(), 1u);
  GrabbedImage waiting = grabber->grab(display);  // reopened, no first frame yet
  EXPECT_EQ(waiting.changed, std::nullopt);
  EXPECT_EQ(gdi_grabs(), 2u);
  GrabbedImage back = grabber->grab(display);
  EXPECT_EQ(back.changed, std::nullopt) << "the first frame after reopening is compared whole";
  EXPECT_EQ(pixel(back, 0, 0), 5);
  EXPECT_EQ(dup->calls, (std::vector<std::string>{"open 8x4", "acquire 100", "acquire 0", "close", "open 8x4",
                                                  "acquire 100", "acquire 100"}));
}

// GDI grabs where duplication is not to be had, and duplication is tried again later.
TEST_F(DuplicationTest, GdiWhereDuplicationIsNotToBeHad) {
  struct Case {
    const char* name;
    std::function<void(FakeDuplication&)> arrange;
  };
  const Case cases[] = {
      {"remote session", [](FakeDuplication& d) { d.remote = true; }},
      // No display with exactly the area (several displays at once), or the system says no.
      {"refused", [](FakeDuplication& d) { d.refuse_open = true; }},
      {"failing", [](FakeDuplication& d) { d.steps = {{Result::Failed}}; }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    SetUp();
    c.arrange(*dup);
    GrabbedImage image = grabber->grab(display);
    EXPECT_EQ(image.changed, std::nullopt);
    EXPECT_EQ(gdi_grabs(), 1u);
    EXPECT_FALSE(grabber->duplicating());
  }

  // A refusal is not asked again at every grab, but after a while.
  SetUp();
  dup->refuse_open = true;
  grabber->grab(display);
  grabber->grab(display);
  EXPECT_EQ(dup->calls, std::vector<std::string>{"open 8x4"});
  now += DuplicationGrabber::RETRY_AFTER;
  dup->refuse_open = false;
  dup->steps = {{Result::Frame, {}, {}, [](Screen& s) { s.paint({0, 0, 8, 4}, 1); }}};
  grabber->grab(display);
  EXPECT_TRUE(grabber->duplicating());
  EXPECT_EQ(gdi_grabs(), 2u);

  // A remote session that begins later closes the duplication.
  dup->remote = true;
  grabber->grab(display);
  EXPECT_FALSE(grabber->duplicating());
  EXPECT_EQ(dup->calls.back(), "close");
  EXPECT_EQ(gdi_grabs(), 3u);
}

}  // namespace
}  // namespace veralume::win
