// The controller's use of the local-network announcer: announced once the server listens,
// with the run's ports, withdrawn before the server reports that it stopped, and not made at
// all when discovery is off.
#include <gtest/gtest.h>

#include "common/security.h"
#include "session/harness.h"

namespace veralume::testing {
namespace {

TEST(ControllerDiscovery, AnnouncedWhileRunning) {
  struct Case {
    const char* name;
    bool web;
    std::vector<std::string> types;
  };
  for (const auto& c : std::vector<Case>{{"RFB only", false, {"_rfb._tcp"}},
                                        {"with the browser listener", true, {"_rfb._tcp", "_https._tcp"}}}) {
    SCOPED_TRACE(c.name);
    TestServer server;
    server.settings.web = c.web;
    server.settings.web_port = free_tcp_port();
    server.discovery->observer = [&server](const std::string& call) { server.log.add("[discovery] " + call); };
    server.start();
    // Announced before start() returns, and after the listening socket is open.
    std::vector<Announcement> seen = server.discovery->announcements();
    ASSERT_EQ(seen.size(), 1u);
    EXPECT_TRUE(server.discovery->is_live());
    const Announcement& a = seen.front();
    EXPECT_EQ(a.name, "Veralume on " + security::host_name());
    EXPECT_EQ(a.address, "127.0.0.1");
    std::vector<std::string> types;
    for (const auto& service : a.services) types.push_back(service.type);
    EXPECT_EQ(types, c.types);
    EXPECT_EQ(a.services.front().port, server.port());
    if (c.web) {
      EXPECT_EQ(a.services.back().port, server.settings.web_port);
    }
    std::vector<std::string> lines = server.log.lines();
    auto at = [&](const std::string& needle) {
      return std::find_if(lines.begin(), lines.end(),
                          [&](const std::string& l) { return l.find(needle) != std::string::npos; }) -
             lines.begin();
    };
    EXPECT_LT(at("Listening on"), at("[discovery] announce")) << server.log.text();
    EXPECT_NO_THROW(server.viewer());

    server.controller->stop();
    ASSERT_TRUE(server.log.wait_for("[state] stopped"));
    lines = server.log.lines();
    EXPECT_LT(at("Stopping server"), at("[discovery] withdraw")) << server.log.text();
    EXPECT_LT(at("[discovery] withdraw"), at("Server stopped")) << server.log.text();
    EXPECT_EQ(server.discovery->snapshot(),
              (std::vector<std::string>{"announce " + a.name, "withdraw", "destroyed"}));
  }
}

TEST(ControllerDiscovery, EachRunAnnouncesAfresh) {
  TestServer server;
  server.start();
  server.controller->stop();
  server.settings.port = free_tcp_port();
  server.start();
  std::vector<Announcement> seen = server.discovery->announcements();
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen.back().services.front().port, server.port());
  EXPECT_TRUE(server.discovery->is_live());
  server.controller->stop();
  EXPECT_FALSE(server.discovery->is_live());
}

TEST(ControllerDiscovery, OffMeansNoAnnouncer) {
  TestServer server;
  server.settings.discovery = false;
  server.start();
  EXPECT_NO_THROW(server.viewer());
  server.controller->stop();
  EXPECT_TRUE(server.discovery->snapshot().empty());
}

// An announcer that cannot be made costs the log a line, not the run.
TEST(ControllerDiscovery, AFailingAnnouncerDoesNotStopTheServer) {
  TestServer server;
  ControllerPlatform platform;
  platform.make_capture = [&server](int display, double scale) {
    return std::make_unique<ScreenCapture>(server.screen.factory(), display, scale);
  };
  platform.make_injector = [&server](bool) { return std::make_unique<RecordingInjector>(server.input); };
  platform.make_clipboard = [&server] { return std::make_unique<RecordingClipboard>(server.clipboard); };
  platform.make_discovery = []() -> std::unique_ptr<Discovery> { throw std::runtime_error("no responder"); };
  ControllerEvents events;
  events.on_log = [&server](const std::string& line) { server.log.add(line); };
  server.controller = std::make_unique<ServerController>(events, platform);
  server.start();
  EXPECT_TRUE(server.log.wait_for("Not announced on the local network: no responder"));
  EXPECT_NO_THROW(server.viewer());
}

}  // namespace
}  // namespace veralume::testing
