// What input causes is sent at once: with a frame interval of a whole second, a change that
// follows a key or a click by a few milliseconds must reach the viewer well within it.
#include "session/harness.h"

namespace veralume::testing {
namespace {

struct EchoCase {
  const char* name;
  std::function<void(TestViewer&, int)> input;
  bool reporting = false;  // the grabber reports what was drawn: the feed watches on its own thread
};

void PrintTo(const EchoCase& c, std::ostream* os) { *os << c.name; }

class Echo : public ::testing::TestWithParam<EchoCase> {};

void key(TestViewer& v, int i) { v.key_event(0x61 + i, true); }
void click(TestViewer& v, int i) {
  v.pointer_event(rfb::BTN_LEFT, 100 + i, 100);
  v.pointer_event(0, 100 + i, 100);
}

TEST_P(Echo, AChangeRightAfterInputIsSentWithoutWaitingForTheInterval) {
  TestServer server;
  server.settings.fps = 1.0;
  if (GetParam().reporting) server.screen.report_changes();
  server.start();
  TestViewer v = server.viewer();
  v.set_encodings({rfb::ENC_RAW});
  v.request_update(false);
  v.read_update();
  for (int i = 0; i < 3; ++i) {
    SCOPED_TRACE(i);
    v.request_update(true);
    // The server waits for a change with the request outstanding; each round at another
    // moment of its once-a-second schedule.
    std::this_thread::sleep_for(1100ms + i * 350ms);
    const auto input = Clock::now();
    GetParam().input(v, i);
    std::this_thread::sleep_for(8ms);  // the application draws its answer a moment later
    server.screen.set_pixel(10 + i, 10, 0xFF0000FFu + i);
    FramebufferUpdate u = v.read_update(3000ms);
    const auto took = Clock::now() - input;
    EXPECT_LT(took, 300ms) << std::chrono::duration_cast<std::chrono::milliseconds>(took).count() << " ms";
    EXPECT_EQ(v.pixel(10 + i, 10), 0xFF0000FFu + i);
  }
}

INSTANTIATE_TEST_SUITE_P(
    Inputs, Echo,
    ::testing::Values(EchoCase{"Key", key}, EchoCase{"Click", click}, EchoCase{"KeyReportingChanges", key, true},
                      EchoCase{"ClickReportingChanges", click, true}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace veralume::testing
