// Viewers drive keyboard and mouse: veralume-server on a private Xvfb, the in-repo viewer over
// VeNCrypt/TLS, and a real X client with a focused full-screen window recording what arrives.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/rfb.h"
#include "input_e2e/x_recorder.h"
#include "support/process.h"
#include "support/test_viewer.h"

using namespace veralume;
using namespace veralume::testing;
using namespace std::chrono_literals;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPassword = "input-e2e-secret";
constexpr int kWidth = 1024;
constexpr int kHeight = 768;
// Time given to events that should not come, after the ones that should have arrived.
constexpr auto kSettle = 250ms;

// Button and motion events as "bp:<button>@x,y", "br:<button>@x,y", "mv@x,y[+b1]"; key events
// as "kp:<keycode>" and "kr:<keycode>".
std::vector<std::string> describe(const std::vector<XInputEvent>& events) {
  std::vector<std::string> out;
  for (const auto& e : events) {
    const std::string at = "@" + std::to_string(e.x) + "," + std::to_string(e.y);
    switch (e.kind) {
      case XInputEvent::key_press: out.push_back("kp:" + std::to_string(e.keycode)); break;
      case XInputEvent::key_release: out.push_back("kr:" + std::to_string(e.keycode)); break;
      case XInputEvent::button_press: out.push_back("bp:" + std::to_string(e.button) + at); break;
      case XInputEvent::button_release: out.push_back("br:" + std::to_string(e.button) + at); break;
      case XInputEvent::motion:
        out.push_back("mv" + at + ((e.state & XCB_BUTTON_MASK_1) ? "+b1" : ""));
        break;
    }
  }
  return out;
}

std::string joined(const std::vector<std::string>& items) {
  std::ostringstream s;
  for (const auto& i : items) s << i << ' ';
  return s.str();
}

// The keys a viewer sends for one character typed on a US keyboard: Shift around upper-case
// letters and shifted symbols, the character's own keysym otherwise.
void type_char(TestViewer& v, char32_t ch, std::uint32_t keysym) {
  static const std::u32string shifted = U"~!@#$%^&*()_+{}|:\"<>?";
  const bool shift = (ch >= U'A' && ch <= U'Z') || shifted.find(ch) != std::u32string::npos;
  if (shift) v.key_event(rfb::XK_Shift_L, true);
  v.key_event(keysym, true);
  v.key_event(keysym, false);
  if (shift) v.key_event(rfb::XK_Shift_L, false);
}

class InputE2E : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new XvfbServer(kWidth, kHeight);
    if (!xvfb_->ok()) return;
    home_ = fs::temp_directory_path() / ("veralume-input-e2e-" + std::to_string(getpid()));
    fs::create_directories(home_);
    recorder_ = new XRecorder(xvfb_->display());
  }
  static void TearDownTestSuite() {
    delete recorder_;
    recorder_ = nullptr;
    delete xvfb_;
    xvfb_ = nullptr;
    if (!home_.empty()) fs::remove_all(home_);
  }

  void SetUp() override {
    ASSERT_TRUE(xvfb_->ok()) << "Xvfb did not start";
    ASSERT_TRUE(recorder_->ok()) << "the recording X client could not map its window";
  }

  void TearDown() override {
    viewer_.close();
    stop_host();
  }

  // SIGTERM: the host stops its server and exits with 0.
  void stop_host() {
    if (!server_) return;
    auto status = server_->stop(SIGTERM, 15s);
    EXPECT_EQ(status, std::optional<int>(0)) << server_->output();
    server_.reset();
  }

  // Starts the host with these extra flags and connects the viewer through VeNCrypt/TLS.
  ServerInitInfo start(const std::vector<std::string>& flags = {}) {
    port_ = free_tcp_port();
    std::vector<std::string> argv{VERALUME_SERVER_BIN, "--listen", "local", "--port", std::to_string(port_),
                                  "--no-keep-awake", "--no-clipboard"};
    argv.insert(argv.end(), flags.begin(), flags.end());
    server_ = std::make_unique<ChildProcess>(
        argv, std::map<std::string, std::string>{
                  {"HOME", home_.string()}, {"DISPLAY", xvfb_->display()}, {"VERALUME_PASSWORD", kPassword}});
    if (!server_->wait_for_output("Listening on", 30s)) {
      ADD_FAILURE() << "the host did not start:\n" << server_->output();
      return {};
    }
    viewer_.connect(port_, 5000ms);
    HandshakeResult r = viewer_.handshake({.password = kPassword});
    if (!r.ok() || !viewer_.tls()) {
      ADD_FAILURE() << "handshake: " << r.reason;
      return {};
    }
    ServerInitInfo info = viewer_.init();
    viewer_.set_encodings({rfb::ENC_ZLIB});
    return info;
  }

  // Moves the pointer to a corner no test clicks at and forgets every event so far.
  void park_pointer() {
    if (recorder_->pointer().x != 1 || recorder_->pointer().y != 1) {
      recorder_->warp_pointer(1, 1);
      EXPECT_TRUE(recorder_->wait_for([](const std::vector<XInputEvent>& events) {
        for (const auto& e : events)
          if (e.kind == XInputEvent::motion && e.x == 1 && e.y == 1) return true;
        return false;
      }));
    }
    recorder_->clear();
  }

  // Waits for `n` events and a little longer for extras; gives what arrived, described.
  std::vector<std::string> await_events(std::size_t n) {
    EXPECT_TRUE(recorder_->wait_for_count(n)) << joined(describe(recorder_->events()));
    std::this_thread::sleep_for(kSettle);
    return describe(recorder_->events());
  }

  // Events handled so far by the server: a full update request is answered only after the
  // messages before it have been read and acted on.
  void round_trip() {
    viewer_.request_update(false);
    viewer_.read_update();
  }

  static inline XvfbServer* xvfb_ = nullptr;
  static inline XRecorder* recorder_ = nullptr;
  static inline fs::path home_;
  std::unique_ptr<ChildProcess> server_;
  TestViewer viewer_;
  int port_ = 0;
};

TEST_F(InputE2E, TypedTextArrivesAsTheSameCharacters) {
  ServerInitInfo info = start();
  ASSERT_EQ(info.width, kWidth);
  const std::u32string text = U"Hello, World! \u00e9\u20ac";
  const std::string expected = "Hello, World! \u00e9\u20ac";
  // Viewers send the euro as a Unicode keysym or as the legacy EuroSign keysym.
  for (std::uint32_t euro : {0x010020ACu, 0x20ACu}) {
    SCOPED_TRACE("euro keysym " + std::to_string(euro));
    recorder_->clear();
    for (char32_t ch : text) type_char(viewer_, ch, ch == U'\u20AC' ? euro : rfb::char_to_keysym(ch));
    EXPECT_TRUE(recorder_->wait_for_text(expected.size())) << recorder_->text();
    std::this_thread::sleep_for(kSettle);
    EXPECT_EQ(recorder_->text(), expected);
    // Every press has its release: 16 characters and 3 Shift presses.
    std::size_t presses = 0, releases = 0;
    for (const auto& e : recorder_->events()) {
      presses += e.kind == XInputEvent::key_press;
      releases += e.kind == XInputEvent::key_release;
    }
    EXPECT_EQ(presses, 19u);
    EXPECT_EQ(releases, 19u);
    EXPECT_EQ(recorder_->keys_down(), std::vector<int>{});
  }
}

TEST_F(InputE2E, ClicksDragsAndWheelArriveAtThePointer) {
  ServerInitInfo info = start();
  ASSERT_EQ(info.width, kWidth);
  ASSERT_EQ(info.height, kHeight);

  struct Step {
    std::uint8_t mask;
    int x, y;
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
    std::vector<std::string> expected;
  } cases[] = {
      {"click",
       {{0, 300, 200}, {rfb::BTN_LEFT, 300, 200}, {0, 300, 200}},
       {"mv@300,200", "bp:1@300,200", "br:1@300,200"}},
      {"right click",
       {{0, 640, 480}, {rfb::BTN_RIGHT, 640, 480}, {0, 640, 480}},
       {"mv@640,480", "bp:3@640,480", "br:3@640,480"}},
      {"double click",
       {{0, 400, 250}, {rfb::BTN_LEFT, 400, 250}, {0, 400, 250}, {rfb::BTN_LEFT, 400, 250}, {0, 400, 250}},
       {"mv@400,250", "bp:1@400,250", "br:1@400,250", "bp:1@400,250", "br:1@400,250"}},
      {"drag",
       {{0, 100, 100}, {rfb::BTN_LEFT, 100, 100}, {rfb::BTN_LEFT, 150, 120}, {rfb::BTN_LEFT, 220, 160},
        {0, 220, 160}},
       {"mv@100,100", "bp:1@100,100", "mv@150,120+b1", "mv@220,160+b1", "br:1@220,160"}},
      // One notch per set bit; two notches up, one down, one left, one right.
      {"wheel",
       {{0, 500, 300},
        {rfb::BTN_WHEEL_UP, 500, 300},
        {0, 500, 300},
        {rfb::BTN_WHEEL_UP, 500, 300},
        {0, 500, 300},
        {rfb::BTN_WHEEL_DOWN, 500, 300},
        {0, 500, 300},
        {rfb::BTN_WHEEL_LEFT, 500, 300},
        {0, 500, 300},
        {rfb::BTN_WHEEL_RIGHT, 500, 300},
        {0, 500, 300}},
       {"mv@500,300", "bp:4@500,300", "br:4@500,300", "bp:4@500,300", "br:4@500,300", "bp:5@500,300",
        "br:5@500,300", "bp:6@500,300", "br:6@500,300", "bp:7@500,300", "br:7@500,300"}},
      {"far corner",
       {{0, kWidth - 1, kHeight - 1}, {rfb::BTN_MIDDLE, kWidth - 1, kHeight - 1}, {0, kWidth - 1, kHeight - 1}},
       {"mv@1023,767", "bp:2@1023,767", "br:2@1023,767"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    park_pointer();
    for (const auto& s : c.steps) viewer_.pointer_event(s.mask, s.x, s.y);
    EXPECT_EQ(joined(await_events(c.expected.size())), joined(c.expected));
    EXPECT_EQ(recorder_->pointer().buttons(), 0);
    if (std::string(c.name) == "double click") {
      // Close enough together for a client to take as a double click.
      auto events = recorder_->events();
      std::vector<std::uint32_t> presses;
      for (const auto& e : events)
        if (e.kind == XInputEvent::button_press) presses.push_back(e.server_time);
      ASSERT_EQ(presses.size(), 2u);
      EXPECT_LT(presses[1] - presses[0], 400u);
    }
  }
}

TEST_F(InputE2E, ScaledFrameMapsPointerBackToScreenPoints) {
  ServerInitInfo info = start({"--scale", "0.5"});
  ASSERT_EQ(info.width, kWidth / 2);
  ASSERT_EQ(info.height, kHeight / 2);

  park_pointer();
  viewer_.pointer_event(0, 100, 50);
  viewer_.pointer_event(rfb::BTN_LEFT, 100, 50);
  viewer_.pointer_event(0, 100, 50);
  EXPECT_EQ(joined(await_events(3)), joined({"mv@200,100", "bp:1@200,100", "br:1@200,100"}));

  park_pointer();
  viewer_.pointer_event(0, 10, 10);
  viewer_.pointer_event(rfb::BTN_LEFT, 10, 10);
  viewer_.pointer_event(rfb::BTN_LEFT, 60, 40);
  viewer_.pointer_event(0, 60, 40);
  viewer_.pointer_event(rfb::BTN_WHEEL_DOWN, 60, 40);
  viewer_.pointer_event(0, 60, 40);
  EXPECT_EQ(joined(await_events(6)),
            joined({"mv@20,20", "bp:1@20,20", "mv@120,80+b1", "br:1@120,80", "bp:5@120,80", "br:5@120,80"}));

  // The frame's last pixel lands on the last screen pixel but one: no clamping, no rounding up.
  park_pointer();
  viewer_.pointer_event(0, kWidth / 2 - 1, kHeight / 2 - 1);
  EXPECT_EQ(joined(await_events(1)), joined({"mv@1022,766"}));
}

TEST_F(InputE2E, EndOfSessionReleasesHeldKeysAndButtons) {
  enum class End { viewer_closes, viewer_resets, host_stops };
  for (End end : {End::viewer_closes, End::viewer_resets, End::host_stops}) {
    SCOPED_TRACE("end " + std::to_string(static_cast<int>(end)));
    viewer_ = TestViewer();
    start();
    park_pointer();
    // 'a' is on the keyboard map, 'é' goes through a remapped spare keycode.
    viewer_.key_event('a', true);
    viewer_.key_event(0xE9, true);
    viewer_.pointer_event(0, 300, 300);
    viewer_.pointer_event(rfb::BTN_LEFT, 300, 300);
    viewer_.pointer_event(rfb::BTN_LEFT | rfb::BTN_RIGHT, 300, 300);
    auto held = await_events(5);
    ASSERT_EQ(held.size(), 5u) << joined(held);
    EXPECT_EQ(recorder_->keys_down().size(), 2u);
    EXPECT_EQ(recorder_->pointer().buttons(), XCB_BUTTON_MASK_1 | XCB_BUTTON_MASK_3);
    std::vector<std::string> expected{"br:1@300,300", "br:3@300,300"};
    for (const auto& e : recorder_->events())
      if (e.kind == XInputEvent::key_press) expected.push_back("kr:" + std::to_string(e.keycode));
    ASSERT_EQ(expected.size(), 4u);

    recorder_->clear();
    switch (end) {
      case End::viewer_closes:
        viewer_.close();
        break;
      case End::viewer_resets: {
        const linger reset{1, 0};
        ASSERT_EQ(setsockopt(viewer_.fd(), SOL_SOCKET, SO_LINGER, &reset, sizeof reset), 0);
        viewer_.close();
        break;
      }
      case End::host_stops:
        stop_host();
        break;
    }
    auto released = await_events(4);
    std::sort(released.begin(), released.end());
    std::sort(expected.begin(), expected.end());
    EXPECT_EQ(joined(released), joined(expected));
    EXPECT_EQ(recorder_->keys_down(), std::vector<int>{});
    EXPECT_EQ(recorder_->pointer().buttons(), 0);
    viewer_.close();
    stop_host();
  }
}

TEST_F(InputE2E, ViewOnlyDeliversNoInputButUpdatesContinue) {
  ServerInitInfo info = start({"--view-only"});
  ASSERT_EQ(info.width, kWidth);
  recorder_->repaint(0x203040);
  round_trip();
  park_pointer();
  const auto before = recorder_->pointer();

  for (char32_t ch : std::u32string(U"Hi é")) type_char(viewer_, ch, rfb::char_to_keysym(ch));
  viewer_.key_event('q', true);  // held: nothing must be pressed, nor released on close
  viewer_.pointer_event(0, 600, 400);
  viewer_.pointer_event(rfb::BTN_LEFT, 600, 400);
  viewer_.pointer_event(rfb::BTN_LEFT, 650, 420);
  viewer_.pointer_event(0, 650, 420);
  viewer_.pointer_event(rfb::BTN_WHEEL_UP, 650, 420);
  viewer_.pointer_event(rfb::BTN_RIGHT, 650, 420);

  // The session is still up and serving: a change on the screen reaches the viewer.
  round_trip();
  recorder_->repaint(0x10a050);
  viewer_.request_update(true);
  FramebufferUpdate update = viewer_.read_update();
  EXPECT_FALSE(update.rects.empty());
  EXPECT_EQ(viewer_.pixel(kWidth / 2, kHeight / 2) & 0xFFFFFF, 0x10a050u);

  viewer_.close();
  std::this_thread::sleep_for(kSettle);
  EXPECT_EQ(joined(describe(recorder_->events())), "");
  EXPECT_EQ(recorder_->text(), "");
  EXPECT_EQ(recorder_->keys_down(), std::vector<int>{});
  const auto after = recorder_->pointer();
  EXPECT_EQ(after.x, before.x);
  EXPECT_EQ(after.y, before.y);
  EXPECT_EQ(after.buttons(), 0);
}

}  // namespace
