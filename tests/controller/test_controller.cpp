// The server controller: start, stop, restart, kick, the registry, its errors and callbacks.
#include <pthread.h>
#include <signal.h>

#include <fstream>
#include <future>

#include "common/security.h"
#include "server/system/keep_awake_child.h"
#include "server/system/power_assertion.h"
#include "session/harness.h"

namespace veralume::testing {
namespace {

std::string start_error(TestServer& server) {
  try {
    server.start();
  } catch (const ControllerError& e) {
    return e.what();
  }
  return "(started)";
}

TEST(Controller, StartRefusals) {
  TestServer server;
  server.settings.password = "1234567";
  EXPECT_EQ(start_error(server), "Use a password of at least 8 characters");
  EXPECT_FALSE(server.controller->running());
  EXPECT_EQ(server.log.count("[state]"), 0);  // no thread was started

  server.settings.password = "\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9\xC3\xA9";  // 8 characters
  ASSERT_NO_THROW(server.start());
  EXPECT_TRUE(server.controller->running());
  EXPECT_TRUE(server.log.wait_for("[state] running"));  // reported right after start() returns
  EXPECT_EQ(server.controller->settings()->port, server.port());

  EXPECT_EQ(start_error(server), "Server is already running");
  EXPECT_TRUE(server.controller->running());
  EXPECT_NO_THROW(server.viewer({.password = server.settings.password}));

  // A second server on the same port.
  TestServer second;
  second.settings.port = server.port();
  EXPECT_EQ(start_error(second), "Port " + std::to_string(server.port()) + " is already in use. Choose another port.");
  EXPECT_FALSE(second.controller->running());
  EXPECT_TRUE(second.log.wait_for("[state] stopped Port "));
}

TEST(Controller, PreparationErrorsCarryTheirText) {
  struct Case {
    const char* name;
    std::function<void(TestServer&, TempDir&)> arrange;
    std::string want_prefix;
  };
  std::vector<Case> cases = {
      {"unknown display", [](TestServer& s, TempDir&) { s.settings.display = 5; },
       "display 5 does not exist (1 display found)"},
      {"address not on this machine", [](TestServer& s, TempDir&) { s.settings.host = "256.1.1.1"; },
       "Cannot listen on 256.1.1.1:"},
      {"damaged key file",
       [](TestServer& s, TempDir& dir) {
         std::filesystem::copy_file(shared_cert_dir() / "server-cert.pem", dir.path() / "server-cert.pem");
         std::ofstream(dir.path() / "server-key.pem") << "-----BEGIN RSA PRIVATE KEY-----\nAAAA\n";
         s.settings.cert_dir = dir.path();
       },
       "Cannot listen on 127.0.0.1:"},
      {"injector cannot be made", [](TestServer& s, TempDir&) { s.settings.swap_ctrl_cmd = true; },
       "no input for you"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    TestServer server;
    ControllerPlatform platform;
    // Rebuild the controller with an injector factory that fails when asked to swap keys.
    ControllerEvents events;
    events.on_state = [&server](bool running, const std::optional<std::string>& error) {
      server.log.add(std::string("[state] ") + (running ? "running" : "stopped") + (error ? " " + *error : ""));
    };
    platform.make_capture = [&server](int display, double scale) {
      return std::make_unique<ScreenCapture>(server.screen.factory(), display, scale);
    };
    platform.make_injector = [&server](bool swap) -> std::unique_ptr<InputInjector> {
      if (swap) throw std::runtime_error("no input for you");
      return std::make_unique<RecordingInjector>(server.input);
    };
    platform.make_clipboard = [&server] { return std::make_unique<RecordingClipboard>(server.clipboard); };
    server.controller = std::make_unique<ServerController>(events, platform);
    c.arrange(server, dir);
    std::string error = start_error(server);
    EXPECT_EQ(error.rfind(c.want_prefix, 0), 0u) << error;
    EXPECT_FALSE(server.controller->running());
    // The thread's end reports the same text.
    EXPECT_TRUE(server.log.wait_for("[state] stopped " + error)) << server.log.text();
  }
}

TEST(Controller, RegistryClientsAndKick) {
  TestServer server;
  server.start();
  TestViewer a = server.viewer();
  TestViewer b = server.viewer();
  ASSERT_TRUE(eventually([&] { return server.controller->clients().size() == 2; }));
  std::vector<std::string> clients = server.controller->clients();
  EXPECT_EQ(server.log.count("[connected] " + clients[0]), 1);
  EXPECT_EQ(server.log.count("[connected] " + clients[1]), 1);

  // Registered but not listed: a connection still in its handshake.
  TestViewer pending;
  pending.connect(server.port(), 2000ms);
  pending.read_server_version();
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(server.controller->clients().size(), 2u);

  server.controller->kick("10.1.2.3:4567");  // not registered: nothing happens
  server.controller->kick(clients[0]);
  EXPECT_TRUE(a.expect_closed(3000ms));
  EXPECT_TRUE(server.log.wait_for("[disconnected] " + clients[0]));
  EXPECT_TRUE(eventually([&] { return server.controller->clients() == std::vector<std::string>{clients[1]}; }));

  // A wrong password: reported as such, never as connected or disconnected.
  TestViewer wrong;
  wrong.connect(server.port(), 2000ms);
  EXPECT_EQ(wrong.handshake({.password = "not-the-password"}).status, HandshakeStatus::failed);
  EXPECT_TRUE(server.log.wait_for("[auth_failed] 127.0.0.1:"));
  EXPECT_EQ(server.log.count("[connected]"), 2);
  EXPECT_EQ(server.log.count("[disconnected]"), 1);
}

TEST(Controller, StopRestartAndStateCallbacks) {
  TestServer server;
  server.start();
  TestViewer v = server.viewer();
  ASSERT_TRUE(eventually([&] { return server.controller->clients().size() == 1; }));
  server.controller->stop();
  EXPECT_FALSE(server.controller->running());
  EXPECT_TRUE(v.expect_closed(3000ms));
  EXPECT_EQ(server.log.count("[state] stopped"), 1);
  EXPECT_EQ(server.log.count("[state] stopped "), 0);  // no error after a plain stop
  EXPECT_EQ(server.log.count("[disconnected]"), 1);
  EXPECT_EQ(server.log.count("INFO Stopping server"), 1);
  EXPECT_EQ(server.log.count("INFO Server stopped"), 1);
  EXPECT_TRUE(server.controller->clients().empty());
  server.controller->stop();  // a second stop does nothing
  EXPECT_EQ(server.log.count("[state] stopped"), 1);

  server.controller->restart(server.settings);
  EXPECT_TRUE(server.controller->running());
  EXPECT_NO_THROW(server.viewer());
  server.controller->restart(server.settings);
  EXPECT_TRUE(eventually([&] { return server.log.count("[state] running") == 3; }));
  EXPECT_EQ(server.log.count("[state] stopped"), 2);
}

TEST(Controller, LogLinesOfARun) {
  TestServer server;
  server.settings.allow_insecure = true;
  server.screen.resize(640, 360);
  server.start();
  const std::string fp = server.controller->fingerprint(shared_cert_dir());
  auto lines = server.log.lines();
  auto has = [&](const std::string& tail) {
    for (const auto& l : lines)
      if (l.size() >= tail.size() && l.compare(l.size() - tail.size(), tail.size(), tail) == 0 && l[2] == ':')
        return true;
    return false;
  };
  EXPECT_TRUE(has(" INFO Listening on 127.0.0.1:" + std::to_string(server.port()) + " (display 1, 640x360 points)"))
      << server.log.text();
  EXPECT_TRUE(has(" INFO TLS certificate fingerprint (SHA-256): " + fp));
  EXPECT_TRUE(has(" INFO TLS public key (SHA-256, base64): " + server.controller->fingerprints(shared_cert_dir()).key_pin));
  EXPECT_TRUE(has(" WARNING Unencrypted VNC auth is enabled. Do NOT expose this port to the internet."));
}

// A session that does not end within 5 seconds of the stop is cancelled, and the thread ends.
// A grab that never comes back (a stalled X server, a stuck system call) holds up neither the
// viewers, who are told after the grab time-out, nor a stop, nor the next run.
TEST(Controller, AStuckGrabHoldsUpNeitherViewersNorStopNorTheNextRun) {
  TestServer server({}, 300ms);
  server.start();
  TestViewer v = server.viewer();
  v.set_encodings({rfb::ENC_RAW});
  v.request_update(false);
  v.read_update();
  // Stuck for a minute unless released: far longer than any bound below, however loaded.
  server.screen.set_delay(60000ms);
  server.screen.set_pixel(0, 0, 1);
  const int grabs = server.screen.grabs();
  v.request_update(true);
  ASSERT_TRUE(eventually([&] { return server.screen.grabs() > grabs; }));
  server.screen.set_delay(0ms);  // only the grab in progress is stuck
  EXPECT_TRUE(eventually([&] { return server.log.count("screen capture failed") >= 1; }, 10000ms));

  auto start = Clock::now();
  server.controller->stop();
  auto took = Clock::now() - start;
  EXPECT_FALSE(server.controller->running());
  EXPECT_LT(took, 20000ms);  // the stop did not wait for the grab
  EXPECT_EQ(server.log.count("Screen capture did not return; left behind"), 1);
  EXPECT_EQ(server.log.count("[state] stopped"), 1);
  EXPECT_EQ(server.log.count(v.peer() + " closed"), 1);

  server.settings.port = free_tcp_port();
  server.start();
  TestViewer w = server.viewer();
  w.set_encodings({rfb::ENC_RAW});
  w.request_update(false);
  FramebufferUpdate u = w.read_update();
  EXPECT_FALSE(u.rects.empty());
  w.close();
  server.controller->stop();
  // The grab left behind ends (now, released) and takes its grabber with it.
  server.screen.release_delayed();
  EXPECT_TRUE(eventually([&] { return server.screen.live_grabbers() == 0; }, 10000ms));
}

// A still screen watched on the grab thread may go unanswered for far longer than the grab
// time-out without counting as stuck; a grab that sticks while it is watched still does.
TEST(Controller, AWatchedStillScreenIsNotAStuckGrab) {
  TestServer server({}, 300ms);
  server.screen.report_changes();
  server.start();
  TestViewer v = server.viewer();
  v.set_encodings({rfb::ENC_RAW});
  v.request_update(false);
  v.read_update();
  v.request_update(true);
  EXPECT_THROW(v.read_update(1500ms), ViewerTimeout);
  EXPECT_EQ(server.log.count("screen capture failed"), 0) << server.log.text();

  server.screen.set_delay(60000ms);  // until the server is stopped and the grab released
  const int grabs = server.screen.grabs();
  ASSERT_TRUE(eventually([&] { return server.screen.grabs() > grabs; }));
  server.screen.set_delay(0ms);  // only the grab in progress is stuck
  EXPECT_TRUE(eventually([&] { return server.log.count("screen capture failed") >= 1; }, 10000ms));
  server.controller->stop();
  EXPECT_FALSE(server.controller->running());
}

// A stop that times out leaves its thread behind (a grab holds a session). A run started after
// it keeps its registry, its loop and its state when that thread finally ends.
TEST(Controller, LateEndOfAGivenUpRunLeavesTheNextRunAlone) {
  TestServer server;
  server.start();
  TestViewer old = server.viewer();
  old.set_encodings({rfb::ENC_RAW});
  old.request_update(false);
  old.read_update();
  server.screen.set_delay(60000ms);  // until released below
  server.screen.set_pixel(0, 0, 1);
  int grabs = server.screen.grabs();
  old.request_update(true);
  ASSERT_TRUE(eventually([&] { return server.screen.grabs() > grabs; }));
  server.screen.set_delay(0ms);  // only the grab in progress is slow
  server.controller->stop(1.0);
  EXPECT_FALSE(server.controller->running());

  server.settings.port = free_tcp_port();
  server.start();
  TestViewer current = server.viewer();
  EXPECT_EQ(server.log.count("INFO Server stopped"), 0);  // the first run still hangs on its grab
  server.screen.release_delayed();
  ASSERT_TRUE(server.log.wait_for("INFO Server stopped", 15000ms));  // the first run's end
  std::this_thread::sleep_for(500ms);
  ASSERT_TRUE(server.controller->running());
  std::vector<std::string> clients = server.controller->clients();
  ASSERT_EQ(clients.size(), 1u);
  EXPECT_EQ(server.log.count("[state] stopped"), 0) << server.log.text();

  server.controller->kick(clients[0]);
  EXPECT_TRUE(current.expect_closed(3000ms));
  auto start = Clock::now();
  server.controller->stop();
  EXPECT_LT(Clock::now() - start, 3000ms);
  EXPECT_FALSE(server.controller->running());
  EXPECT_EQ(server.log.count("[state] stopped"), 1);
  EXPECT_EQ(server.log.count("INFO Server stopped"), 2);
}

class RecordingKeepAwake : public KeepAwake {
 public:
  explicit RecordingKeepAwake(EventLog& log) : _log(log) {}
  void start() override { _log.add("[awake] start on " + thread_name()); }
  void stop() noexcept override { _log.add("[awake] stop on " + thread_name()); }

 private:
  static std::string thread_name() {
    char name[32] = {};
    pthread_getname_np(pthread_self(), name, sizeof name);
    return name;
  }
  EventLog& _log;
};

// The input permission (the Accessibility prompt on macOS) is asked for only by a server that
// injects input.
TEST(Controller, ViewOnlyServersDoNotAskForTheInputPermission) {
  for (bool view_only : {false, true}) {
    SCOPED_TRACE(view_only);
    TestServer server;
    ControllerEvents events;
    ControllerPlatform platform;
    platform.make_capture = [&server](int display, double scale) {
      return std::make_unique<ScreenCapture>(server.screen.factory(), display, scale);
    };
    platform.make_injector = [&server](bool) { return std::make_unique<RecordingInjector>(server.input); };
    int requests = 0;
    platform.request_input_permission = [&requests] { ++requests; };
    server.controller = std::make_unique<ServerController>(events, platform);
    server.settings.view_only = view_only;
    server.settings.clipboard = false;
    server.start();
    server.controller->stop();
    EXPECT_EQ(requests, view_only ? 0 : 1);
  }
}

// Rebuilds the server's controller with `make` as its keep-awake (and no clipboard), logging
// into the server's log.
void with_keep_awake(TestServer& server, std::function<std::unique_ptr<KeepAwake>()> make) {
  ControllerEvents events;
  events.on_log = [&server](const std::string& line) { server.log.add(line); };
  ControllerPlatform platform;
  platform.make_capture = [&server](int display, double scale) {
    return std::make_unique<ScreenCapture>(server.screen.factory(), display, scale);
  };
  platform.make_injector = [&server](bool) { return std::make_unique<RecordingInjector>(server.input); };
  platform.make_keep_awake = std::move(make);
  server.controller = std::make_unique<ServerController>(events, platform);
  server.settings.clipboard = false;
}

// Keep-awake is held from the first connected viewer to the last, on the server thread; a
// connection that never got past authentication does not count, and a stop lets go of it.
TEST(Controller, KeepAwakeHeldWhileViewersAreConnected) {
  for (bool keep_awake : {true, false}) {
    SCOPED_TRACE(keep_awake);
    TestServer server;
    with_keep_awake(server, [&server] { return std::make_unique<RecordingKeepAwake>(server.log); });
    server.settings.keep_awake = keep_awake;
    server.start();
    auto starts = [&] { return server.log.count("[awake] start on vnc-server"); };
    auto stops = [&] { return server.log.count("[awake] stop on vnc-server"); };
    const int on = keep_awake ? 1 : 0;

    // Listening alone, or a connection that fails its password, holds nothing.
    {
      TestViewer wrong;
      wrong.connect(server.port(), 2000ms);
      EXPECT_FALSE(wrong.handshake({.password = "not the password"}).ok());
    }
    std::this_thread::sleep_for(200ms);
    EXPECT_EQ(starts(), 0);

    {
      TestViewer a = server.viewer();
      EXPECT_TRUE(eventually([&] { return starts() == on; }));
      TestViewer b = server.viewer();
      ASSERT_TRUE(eventually([&] { return server.controller->clients().size() == 2; }));
      server.controller->kick(server.controller->clients()[0]);
      EXPECT_TRUE(a.expect_closed(3000ms));
      ASSERT_TRUE(eventually([&] { return server.controller->clients().size() == 1; }));
      std::this_thread::sleep_for(200ms);
      EXPECT_EQ(starts(), on);  // b still watches
      EXPECT_EQ(stops(), 0);
    }
    // The last viewer went.
    EXPECT_TRUE(eventually([&] { return stops() == on; })) << server.log.text();

    // Again for the next viewer; a stop with it connected lets go as well.
    TestViewer c = server.viewer();
    EXPECT_TRUE(eventually([&] { return starts() == 2 * on; }));
    server.controller->stop();
    EXPECT_EQ(stops(), 2 * on);
    EXPECT_EQ(starts(), 2 * on);
  }
}

// A keep-awake the system refuses costs the viewer nothing but a warning.
TEST(Controller, RefusedKeepAwakeStillServes) {
  class Refusing : public KeepAwake {
   public:
    void start() override { throw std::runtime_error("no assertion"); }
    void stop() noexcept override {}
  };
  TestServer server;
  with_keep_awake(server, [] { return std::make_unique<Refusing>(); });
  server.settings.keep_awake = true;
  server.start();
  TestViewer v = server.viewer();
  EXPECT_TRUE(server.log.wait_for("Cannot keep the machine awake: no assertion"));
  EXPECT_TRUE(server.controller->running());
  EXPECT_EQ(server.controller->clients().size(), 1u);
}

TEST(Controller, FingerprintAndRegeneration) {
  TempDir dir;
  ServerController controller;
  std::string first = controller.fingerprint(dir.path());
  EXPECT_EQ(first.size(), 95u);
  EXPECT_EQ(controller.fingerprint(dir.path()), first);
  std::string second = controller.regenerate_certificate(dir.path());
  EXPECT_NE(second, first);
  EXPECT_EQ(controller.fingerprint(dir.path()), second);
  std::filesystem::remove(dir.path() / "server-cert.pem");
  std::filesystem::remove(dir.path() / "server-key.pem");
  EXPECT_EQ(controller.regenerate_certificate(dir.path()).size(), 95u);  // nothing to delete is fine
}

// The power-assertion keep-awake over a recording shim: both assertions while started, all
// let go on stop, and nothing left held when the system refuses one.
TEST(KeepAwakeAssertions, HeldBetweenStartAndStopAndUndoneOnRefusal) {
  struct Shim final : PowerAssertionShim {
    std::vector<std::string> log;
    bool refuse_system = false;
    std::uint32_t next = 7;
    std::optional<std::uint32_t> take(Kind kind) override {
      const bool display = kind == Kind::DisplayAwake;
      if (!display && refuse_system) return std::nullopt;
      log.push_back(std::string("take ") + (display ? "display " : "system ") + std::to_string(next));
      return next++;
    }
    void release(std::uint32_t id) override { log.push_back("release " + std::to_string(id)); }
  };
  auto shim = std::make_shared<Shim>();
  {
    AssertionKeepAwake awake(shim);
    awake.start();
    awake.start();  // already held
    awake.stop();
    awake.stop();
    awake.start();
  }  // destroyed while held
  EXPECT_EQ(shim->log, (std::vector<std::string>{"take display 7", "take system 8", "release 8", "release 7",
                                                 "take display 9", "take system 10", "release 10", "release 9"}));
  shim->log.clear();
  shim->refuse_system = true;
  AssertionKeepAwake refused(shim);
  EXPECT_THROW(refused.start(), std::runtime_error);
  EXPECT_EQ(shim->log, (std::vector<std::string>{"take display 11", "release 11"}));
}

TEST(KeepAwakeHelper, StartsTheProgramAndTerminatesIt) {
  ChildKeepAwake helper("sleep", {"30"});
  helper.start();
  pid_t pid = helper.pid();
  ASSERT_GT(pid, 0);
  EXPECT_EQ(::kill(pid, 0), 0);
  helper.stop();
  EXPECT_TRUE(eventually([&] { return ::kill(pid, 0) != 0; }, 3000ms));  // terminated and reaped
  ChildKeepAwake missing("no-such-program-veralume", {});
  missing.start();
  EXPECT_EQ(missing.pid(), -1);
  missing.stop();
}

}  // namespace
}  // namespace veralume::testing
