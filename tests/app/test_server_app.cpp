// The tray application end to end: ServerApp with the real controller on 127.0.0.1, a
// scripted screen, the in-repo test viewer, and recorded dialogs and notifications. Also the
// tray icon's pixels and the single-instance hand-over between two processes.
#include <gtest/gtest.h>

#include <QAction>
#include <QApplication>
#include <QComboBox>
#include <QElapsedTimer>
#include <QImage>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QLocalServer>
#include <QPushButton>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QThread>
#include <QCheckBox>

#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>
#include <arpa/inet.h>

#include "veralume/version.h"
#include <netinet/in.h>

#include "app/server_app.h"
#include "app_test_support.h"
#include "server/capture/capture.h"
#include "support/process.h"
#include "support/test_viewer.h"

namespace veralume::app {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using veralume::testing::ScopedEnv;
using veralume::testing::TempDir;
using veralume::testing::TestViewer;

// Drives the tray application through its widgets and actions, then checks the controller, the
// stored settings and the messages shown to the user. AppTest gives a test a fake credential
// store, temporary settings and home directories and a free port. After that, make_app builds a
// ServerApp whose dialogs and notifications are written into the fixture's lists. A test that
// needs stored settings has to call store_settings before make_app, while fill_form and
// connect_viewer need the app to exist. Notifications and viewer counts arrive through the Qt
// event loop, so tests wait for them with wait_until, which keeps that loop running. InstanceTest
// instead starts the built program as child processes that share a runtime directory with the
// test.
template <class F>
bool wait_until(F condition, int ms = 10000) {
  QElapsedTimer timer;
  timer.start();
  // The condition is tested before the deadline, so it runs at least once, and a result that turns
  // true during the last round still counts.
  while (!condition()) {
    if (timer.elapsed() > ms) return false;
    // Queued signals, sockets and timers of this thread advance only here. A plain sleep would
    // leave the application frozen and the condition false until the timeout.
    QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
    QThread::msleep(5);
  }
  return true;
}

// Serves the same grey picture for any monitor. The image it returns points into _pixels, so it is
// valid only while the grabber lives.
class StillGrabber : public ScreenGrabber {
 public:
  // 64 x 48 pixels of 4 bytes make 12288 bytes, matching the row length of 64 * 4 = 256 bytes that
  // grab reports.
  StillGrabber() : _pixels(64 * 48 * 4, 0x40) {}
  // The first entry stands for the whole desktop and the displays follow it, so two equal entries
  // describe one display.
  std::vector<Monitor> monitors() override { return {{0, 0, 64, 48}, {0, 0, 64, 48}}; }
  GrabbedImage grab(const Monitor&) override { return {_pixels.data(), 64, 48, 64 * 4}; }

 private:
  std::vector<std::uint8_t> _pixels;
};

// Swallows input, so a connected viewer cannot move the pointer or press keys on the machine that
// runs the tests.
class IdleInjector : public InputInjector {
 public:
  void key(std::uint32_t, bool) override {}
  void pointer(std::uint8_t, double, double) override {}
  void release_all() override {}
};

// Replaces the parts of the controller that would touch the desktop: capture, input, clipboard and
// keep-awake. The network side is left as it is, which lets a test viewer connect over a real
// socket.
ControllerPlatform scripted_platform() {
  ControllerPlatform p;
  p.make_capture = [](int display, double scale) {
    // ScreenCapture receives a factory instead of a grabber, so it creates the grabber itself. The
    // display number and scale from the settings are passed on unchanged.
    return std::make_unique<ScreenCapture>([] { return std::make_unique<StillGrabber>(); }, display, scale);
  };
  p.make_injector = [](bool) { return std::make_unique<IdleInjector>(); };
  // A null clipboard means that the controller runs without one and the clipboard of the desktop
  // stays untouched.
  p.make_clipboard = []() -> std::unique_ptr<Clipboard> { return nullptr; };
  p.make_keep_awake = [] { return std::make_unique<NoKeepAwake>(); };
  return p;
}

// Keeps the real window host except for the monitor list, which has to agree with StillGrabber so
// that the display chosen in the window exists in the capture.
WindowHost quiet_host() {
  WindowHost h = real_window_host();
  h.monitors = [] { return std::vector<Monitor>{{0, 0, 64, 48}, {0, 0, 64, 48}}; };
  return h;
}

class AppTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The fake store is installed before any app exists, because the app reads and writes its
    // password through the global store.
    credentials = std::make_shared<veralume::testing::FakeCredentialStore>();
    set_credential_store(credentials);
    port = veralume::testing::free_tcp_port();
  }
  void TearDown() override {
    // The app has to go first. Its callbacks write to criticals, questions and notes, which are
    // declared after app and would be destroyed before it if its destruction were left to the
    // fixture. It also still finds the fake store in place while it shuts down.
    app.reset();
    set_credential_store(nullptr);
  }

  // Builds the app under test with callbacks in place of modal dialogs, which would otherwise
  // block the test. The callbacks capture the fixture, so the app must not outlive it.
  ServerApp& make_app(bool background = false) {
    AppUi ui;
    ui.critical = [this](QWidget*, const QString& text) { criticals << text; };
    ui.question = [this](QWidget*, const QString& text) {
      questions << text;
      // Read at the moment of the question, so a test can change the reply between two questions.
      return answer;
    };
    ui.notify = [this](const QString& text, QSystemTrayIcon::MessageIcon icon) {
      notes.push_back({text, icon});
    };
    app = std::make_unique<ServerApp>(*qApp, background, ui, quiet_host(), scripted_platform());
    return *app;
  }

  // A stored configuration that listens on 127.0.0.1 only.
  void store_settings(const std::string& password, bool start_on_launch) {
    ServerSettings s;
    s.password = password;
    s.port = port;
    // The password goes to the credential store and the rest to the settings. The two flags in
    // Extras are start on launch and open at login, and the latter stays off here.
    Store().save(s, Extras{QStringLiteral("local"), start_on_launch, false});
  }

  // Fills the form for a loopback server on `port`.
  void fill_form(const QString& password) {
    app->window->password->setText(password);
    app->window->port->setValue(port);
    app->window->listen->setCurrentIndex(2);  // local
  }

  QString tooltip() const { return app->tray->toolTip(); }
  bool noted(const QString& text) const {
    for (const auto& n : notes)
      if (n.first == text) return true;
    return false;
  }

  // Connects and completes the handshake against the certificate that the controller holds now, so
  // call it again after a restart or a new certificate. The viewer is returned by value and its
  // connection lasts as long as the caller keeps it.
  TestViewer connect_viewer(const std::string& password, int at_port) {
    TestViewer v;
    v.connect(at_port, 2000ms);
    veralume::testing::HandshakeOptions options;
    options.password = password;
    options.expected_fingerprint = app->controller->fingerprint();
    auto result = v.handshake(options);
    // An ASSERT macro needs a function that returns void, so a failure is recorded here and init
    // is skipped by the test below.
    EXPECT_TRUE(result.ok()) << result.reason;
    if (result.ok()) v.init();
    return v;
  }

  veralume::testing::TempSettings settings_location;
  // Declared before the two environment variables because members are initialised in order and
  // both take their value from this path.
  TempDir home{"veralume-home"};
  ScopedEnv home_env{"HOME", home.path().string()};
  // The autostart entry is written below this directory, which keeps the login items of the real
  // user out of the tests.
  ScopedEnv config_env{"XDG_CONFIG_HOME", (home.path() / ".config").string()};
  std::shared_ptr<veralume::testing::FakeCredentialStore> credentials;
  int port = 0;
  std::unique_ptr<ServerApp> app;
  QStringList criticals;
  QStringList questions;
  bool answer = true;
  std::vector<std::pair<QString, QSystemTrayIcon::MessageIcon>> notes;
};

TEST_F(AppTest, ShortPasswordIsRefusedAndNothingSaved) {
  make_app();
  fill_form(QStringLiteral("1234567"));
  // Leaves the General tab on purpose, so that the check for index 0 below proves that the refusal
  // brings the user back to the password field.
  app->window->tabs->setCurrentIndex(2);
  app->start();
  EXPECT_EQ(criticals, QStringList{"Set a password of at least 8 characters on the General tab."});
  EXPECT_EQ(app->window->tabs->currentIndex(), 0);
  EXPECT_TRUE(app->window->isVisible());
  EXPECT_FALSE(app->controller->running());
  EXPECT_TRUE(credentials->entries.empty());
  // The length check comes before saving, so not even the valid port reaches the settings.
  EXPECT_FALSE(QSettings(QStringLiteral("Veralume"), QStringLiteral("Server")).contains("port"));
  // Eight characters are counted as characters, not bytes.
  fill_form(QStringLiteral("äöüäöüäö").left(7));
  // Seven characters here are 14 bytes in UTF-8. A check on bytes would accept them, while the
  // right one refuses and raises the number of errors to 2.
  app->apply();
  EXPECT_EQ(criticals.size(), 2);
}

TEST_F(AppTest, SaveWhileStopped) {
  make_app();
  fill_form(QStringLiteral("long-password"));
  app->window->open_at_login->setChecked(true);
  app->window->apply_button->click();
  EXPECT_TRUE(criticals.isEmpty()) << criticals.join("|").toStdString();
  EXPECT_FALSE(app->controller->running());
  // The credential store is keyed by service and account. The password is looked up there, and the
  // other values in QSettings.
  EXPECT_EQ(credentials->entries.at({"Veralume", "vnc-password"}), "long-password");
  QSettings st(QStringLiteral("Veralume"), QStringLiteral("Server"));
  EXPECT_EQ(st.value("port").toInt(), port);
  EXPECT_EQ(st.value("listen").toString(), "local");
  EXPECT_TRUE(fs::exists(home.path() / ".config" / "autostart" / "veralume.desktop"));
  EXPECT_EQ(tooltip(), "Veralume: Stopped");
  EXPECT_EQ(app->status_action->text(), "Stopped");
  EXPECT_EQ(app->window->apply_button->text(), "Save");

  app->window->open_at_login->setChecked(false);
  // Saving with the box cleared has to remove the autostart file again, not just stop writing it.
  app->apply();
  EXPECT_FALSE(fs::exists(home.path() / ".config" / "autostart" / "veralume.desktop"));
}

// A credential store that refuses the password: the error, and the note under the password
// says it is not stored (rather than where it is kept) until a save succeeds.
TEST_F(AppTest, RefusedPasswordIsNotCalledStored) {
  make_app();
  const QString stored_note = app->window->password_note->text();
  EXPECT_TRUE(stored_note.startsWith("The password is stored in")) << stored_note.toStdString();
  fill_form(QStringLiteral("long-password"));
  // Set after the window was built, so the note changes because of the failed save and not because
  // of the state at launch.
  credentials->fail = true;
  app->start();
  EXPECT_EQ(criticals, QStringList{"The credential store is not available"});
  // start saves the form before it runs the server, and a failed save ends it there.
  EXPECT_FALSE(app->controller->running());
  EXPECT_TRUE(app->window->password_note->text().contains("The password is not stored: The credential store is "
                                                          "not available"))
      << app->window->password_note->text().toStdString();

  credentials->fail = false;
  app->apply();
  EXPECT_EQ(credentials->entries.at({"Veralume", "vnc-password"}), "long-password");
  EXPECT_EQ(app->window->password_note->text(), stored_note);
}

TEST_F(AppTest, TailscaleChoiceWithoutTailscaleStillSavesFirst) {
  // The error exists only where no Tailscale address is found, so the test cannot run on a
  // connected machine.
  if (tailscale_ip()) GTEST_SKIP() << "this machine has a Tailscale address";
  make_app();
  fill_form(QStringLiteral("long-password"));
  app->window->listen->setCurrentIndex(1);
  app->start();
  EXPECT_EQ(criticals, QStringList{"Tailscale is not connected on this computer. Start Tailscale or choose "
                                   "'All interfaces'."});
  EXPECT_FALSE(app->controller->running());
  // The choice is saved although the start was refused: saving comes before the listen choice is
  // turned into an address.
  EXPECT_EQ(QSettings(QStringLiteral("Veralume"), QStringLiteral("Server")).value("listen").toString(),
            "tailscale");
}

TEST_F(AppTest, ViewersAndRestart) {
  make_app();
  fill_form(QStringLiteral("secret-password"));
  app->window->start_button->click();
  ASSERT_TRUE(app->controller->running()) << criticals.join("|").toStdString();
  EXPECT_EQ(tooltip(), QStringLiteral("Veralume: Running on port %1").arg(port));
  EXPECT_EQ(app->toggle_action->text(), "Stop Server");
  EXPECT_EQ(app->window->apply_button->text(), "Save && Restart");
  // "This PC only": the Status tab names the one address the server answers on.
  const auto only_loopback = [this] {
    // Reads port on every call, so after the port is changed below the same helper expects the new
    // number.
    return QStringLiteral("127.0.0.1 : %1    <span style='color:gray'>this computer only</span>").arg(port);
  };
  EXPECT_EQ(app->window->addresses->text(), only_loopback());

  // Stays in scope up to the restart below, because its open connection is what the restart has to
  // drop.
  TestViewer first = connect_viewer("secret-password", port);
  // The server reports a viewer some time after the handshake, through the event loop. The tooltip
  // and list checks that follow rely on that report having arrived.
  ASSERT_TRUE(wait_until([&] { return noted("Viewer connected from 127.0.0.1"); }));
  EXPECT_EQ(tooltip(), QStringLiteral("Veralume: Running on port %1, 1 viewer").arg(port));
  EXPECT_EQ(app->status_action->text(), QStringLiteral("Running on port %1, 1 viewer").arg(port));
  EXPECT_EQ(app->window->state_label->text(),
            QStringLiteral("Running on port %1, 1 viewer connected").arg(port));
  ASSERT_EQ(app->window->clients->count(), 1);
  EXPECT_TRUE(app->window->clients->item(0)->text().startsWith("127.0.0.1:"));

  // A wrong password is reported with the viewer's address.
  {
    TestViewer wrong;
    wrong.connect(port, 2000ms);
    veralume::testing::HandshakeOptions options;
    options.password = "not-the-password";
    options.expected_fingerprint = app->controller->fingerprint();
    EXPECT_FALSE(wrong.handshake(options).ok());
  }
  ASSERT_TRUE(wait_until([&] { return noted("Wrong password from 127.0.0.1"); }));
  // The failed login raises a warning and is the newest entry at this point, which is why the last
  // note is examined.
  EXPECT_EQ(notes.back().second, QSystemTrayIcon::Warning);

  // Save & Restart with a changed form: the viewer is dropped, the server comes back with
  // the new settings, and a viewer can connect again.
  const int old_port = port;
  // Picked while the old server still holds its port, so the two numbers differ and the checks
  // below can tell the new server from the old one.
  port = veralume::testing::free_tcp_port();
  app->window->port->setValue(port);
  app->window->apply_button->click();
  EXPECT_TRUE(criticals.isEmpty()) << criticals.join("|").toStdString();
  // No waiting here: the click returns with the server already stopped and started again.
  ASSERT_TRUE(app->controller->running());
  EXPECT_TRUE(first.expect_closed(5000ms));
  EXPECT_EQ(QSettings(QStringLiteral("Veralume"), QStringLiteral("Server")).value("port").toInt(), port);
  EXPECT_EQ(app->window->addresses->text(), only_loopback());
  // The text without a viewer count appears only after the dropped viewer has been taken off the
  // list, which may need more rounds of events.
  ASSERT_TRUE(
      wait_until([&] { return tooltip() == QStringLiteral("Veralume: Running on port %1").arg(port); }));
  EXPECT_NE(old_port, port);
  TestViewer second = connect_viewer("secret-password", port);
  ASSERT_TRUE(wait_until([&] { return app->window->clients->count() == 1; }));

  // "Disconnect selected" closes that viewer.
  app->window->clients->setCurrentRow(0);
  app->window->kick_button->click();
  EXPECT_TRUE(second.expect_closed(5000ms));
  ASSERT_TRUE(wait_until([&] { return app->window->clients->count() == 0; }));
  EXPECT_EQ(tooltip(), QStringLiteral("Veralume: Running on port %1").arg(port));

  // One action both starts and stops. The server is running, so triggering it stops it.
  app->toggle_action->trigger();
  EXPECT_FALSE(app->controller->running());
  EXPECT_EQ(tooltip(), "Veralume: Stopped");
}

TEST_F(AppTest, RegenerateWhileRunning) {
  make_app();
  // The label breaks the fingerprint over two lines, so the break is removed before comparing.
  const QString before = app->window->fingerprint->text().remove('\n');
  // 32 bytes as two hex digits each plus 31 colons give 64 + 31 = 95 characters.
  ASSERT_EQ(before.size(), 95);
  fill_form(QStringLiteral("secret-password"));
  app->start();
  ASSERT_TRUE(app->controller->running());

  // Saying no must leave the certificate and the running server as they were, with the question
  // asked exactly once.
  answer = false;
  app->window->regenerate_button->click();
  EXPECT_EQ(questions.size(), 1);
  EXPECT_EQ(app->window->fingerprint->text().remove('\n'), before);
  EXPECT_TRUE(app->controller->running());

  answer = true;
  app->window->password->setText(QStringLiteral("changed-password"));  // the form is saved and used
  app->regenerate_certificate();
  EXPECT_TRUE(criticals.isEmpty()) << criticals.join("|").toStdString();
  const QString after = app->window->fingerprint->text().remove('\n');
  EXPECT_NE(after, before);
  ASSERT_TRUE(app->controller->running());
  // The window and the restarted controller must agree, since users compare the displayed
  // fingerprint with the one their viewer shows.
  EXPECT_EQ(app->controller->fingerprint(), after.toStdString());
  EXPECT_EQ(app->window->key_pin->text().toStdString(), app->controller->fingerprints().key_pin);
  // Logging in with the new password proves that the unsaved form was stored and used for the
  // restart.
  TestViewer v = connect_viewer("changed-password", port);
  EXPECT_EQ(v.fingerprint(), after.toStdString());
}

TEST_F(AppTest, StartFailureShowsTheControllersMessage) {
  // Take the port first.
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  // Occupies the same loopback address and port that the form will ask for, so the server's own
  // bind has to fail.
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);

  make_app();
  fill_form(QStringLiteral("secret-password"));
  app->start();
  ASSERT_EQ(criticals.size(), 1);
  EXPECT_TRUE(criticals[0].startsWith("Could not start the server:\n\n")) << criticals[0].toStdString();
  // Requires some text after the heading, so an empty reason from the controller would fail the
  // test.
  EXPECT_GT(criticals[0].size(), QStringLiteral("Could not start the server:\n\n").size());
  EXPECT_FALSE(app->controller->running());
  ASSERT_TRUE(wait_until([&] { return !notes.empty(); }));
  // The heading "Could not start the server:" has 27 characters and two line breaks follow, so the
  // reason starts at index 29. The notification must carry the same reason.
  EXPECT_EQ(notes[0].first, "Server stopped: " + criticals[0].mid(29));
  EXPECT_EQ(notes[0].second, QSystemTrayIcon::Critical);
  close(fd);
}

TEST_F(AppTest, BackgroundLaunchWithAStoredPasswordStartsWithoutAWindow) {
  // Has to precede make_app, because the app decides at launch from the stored settings whether to
  // start the server.
  store_settings("secret-password", true);
  make_app(true);
  ASSERT_TRUE(wait_until([&] { return app->controller->running(); }));
  // One more round of events gives a window that was queued to open the chance to appear before
  // the check that it did not.
  QCoreApplication::processEvents();
  EXPECT_FALSE(app->window->isVisible());
  EXPECT_TRUE(criticals.isEmpty());
}

TEST_F(AppTest, BackgroundLaunchFailureIsANotification) {
  int fd = socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = htons(static_cast<std::uint16_t>(port));
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  ASSERT_EQ(::listen(fd, 1), 0);
  store_settings("secret-password", true);
  make_app(true);
  // Two notes are expected: the app's own report of the failed launch, which takes the place of a
  // dialog in the background, and the controller's report that it stopped.
  ASSERT_TRUE(wait_until([&] { return notes.size() >= 2; }));
  EXPECT_TRUE(notes[0].first.startsWith("Could not start: ")) << notes[0].first.toStdString();
  EXPECT_TRUE(notes[1].first.startsWith("Server stopped: ")) << notes[1].first.toStdString();
  // The prefixes "Could not start: " and "Server stopped: " are 17 and 16 characters long. What
  // remains has to be the same reason in both.
  EXPECT_EQ(notes[0].first.mid(17), notes[1].first.mid(16));
  EXPECT_TRUE(criticals.isEmpty());
  EXPECT_FALSE(app->window->isVisible());
  close(fd);
}

TEST_F(AppTest, FirstRunShowsTheWindowEvenInTheBackground) {
  // With no password the server cannot start, so the app opens the window for the user to set one
  // and shows no error.
  make_app(true);  // no password stored
  ASSERT_TRUE(wait_until([&] { return app->window->isVisible(); }));
  QCoreApplication::processEvents();
  EXPECT_FALSE(app->controller->running());
  EXPECT_TRUE(criticals.isEmpty());
}

TEST_F(AppTest, WithoutASystemTrayClosingTheWindowQuits) {
  // The behaviour applies only where no tray icon could bring the window back.
  if (QSystemTrayIcon::isSystemTrayAvailable()) GTEST_SKIP() << "a system tray is present";
  make_app();
  fill_form(QStringLiteral("secret-password"));
  app->start();
  ASSERT_TRUE(app->controller->running());
  ASSERT_TRUE(wait_until([&] { return app->window->isVisible(); }));
  app->window->close();
  // Closing the window stops the server through the event loop, so the result is awaited.
  ASSERT_TRUE(wait_until([&] { return !app->controller->running(); }));
  EXPECT_FALSE(app->tray->isVisible());
}

TEST(TrayIcon, DrawnToTheTable) {
  auto image = [](bool running, int clients, int size) {
    return tray_icon(running, clients).pixmap(size, size).toImage().convertToFormat(QImage::Format_ARGB32);
  };
  for (int size : {18, 36}) {
    // The positions below are given on an 18 x 18 grid and multiplied by this factor. At size 36
    // it is 2, and grid point (9, 7) becomes pixel (18, 14).
    const int s = size / 18;
    QImage stopped = image(false, 0, size), running = image(true, 0, size), watched = image(true, 2, size);
    ASSERT_EQ(stopped.width(), size);
    // Inside the screen: empty when stopped, black while running.
    EXPECT_EQ(qAlpha(stopped.pixel(9 * s, 7 * s)), 0);
    EXPECT_EQ(running.pixel(9 * s, 7 * s), qRgba(0, 0, 0, 255));
    // The outline and the stand are drawn in every state.
    EXPECT_GT(qAlpha(stopped.pixel(1 * s, 7 * s)), 100);
    EXPECT_GT(qAlpha(stopped.pixel(9 * s, 14 * s)), 100);
    // The viewer dot in the top-right corner only with viewers.
    EXPECT_EQ(qAlpha(running.pixel(15 * s, 0)), 0);
    EXPECT_GT(qAlpha(watched.pixel(15 * s, 0)), 150);
    EXPECT_EQ(watched.pixel(15 * s, 3 * s), qRgba(0, 0, 0, 255));
  }
  QIcon icon = tray_icon(false, 0);
  // Both sizes are drawn separately, so the icon offers exactly these two.
  EXPECT_EQ(icon.availableSizes(), (QList<QSize>{QSize(18, 18), QSize(36, 36)}));
  EXPECT_EQ(icon.isMask(), !IS_WINDOWS);
}

TEST(ResolveHost, Choices) {
  EXPECT_EQ(resolve_host("local"), "127.0.0.1");
  EXPECT_EQ(resolve_host("all"), "0.0.0.0");
  // Any word that is not known listens on all interfaces, like "all".
  EXPECT_EQ(resolve_host("anything"), "0.0.0.0");
  EXPECT_EQ(peer_address("192.168.1.7:50123"), "192.168.1.7");
  // Only the part after the last colon is the port, so the colons of an IPv6 address survive.
  EXPECT_EQ(peer_address("fe80::1:50123"), "fe80::1");
  EXPECT_EQ(peer_address("?:0"), "?");
}

// The About box names the build the headless host's --version names.
TEST(About, ShowsTheVersionOfThisBuild) {
  // The line break is part of the expected prefix, so a version that merely begins with the same
  // digits does not pass.
  EXPECT_TRUE(about_text().startsWith(QStringLiteral("Veralume ") + QString::fromLatin1(VERSION_TEXT) + "\n"))
      << about_text().toStdString();
}

// --- Single instance ------------------------------------------------------------------------

class InstanceTest : public ::testing::Test {
 protected:
  TempDir runtime{"veralume-run"};
  // Sets the directory for the test process itself. child_env hands the same path to the children,
  // so both sides arrive at the same socket name.
  ScopedEnv runtime_env{"XDG_RUNTIME_DIR", runtime.path().string()};
  TempDir home{"veralume-home"};

  // Environment for a started program: the shared runtime directory, a temporary home, no display
  // and a session bus path that does not exist, so it depends on nothing from the desktop.
  std::map<std::string, std::string> child_env() {
    return {{"XDG_RUNTIME_DIR", runtime.path().string()},
            {"HOME", home.path().string()},
            {"XDG_CONFIG_HOME", (home.path() / ".config").string()},
            {"QT_QPA_PLATFORM", "offscreen"},
            {"DBUS_SESSION_BUS_ADDRESS", "unix:path=/nonexistent/bus"}};
  }
};

TEST_F(InstanceTest, SecondLaunchHandsOverAndExits) {
  EXPECT_EQ(instance_socket_name(), QString::fromStdString((runtime.path() / "veralume-app").string()));
  int shown = 0;
  // The test process plays the first instance. The callback runs from its event loop, so shown
  // changes only while events are processed.
  std::unique_ptr<QLocalServer> guard = listen_for_instances([&] { ++shown; });
  ASSERT_TRUE(guard->isListening());

  veralume::testing::ChildProcess second({veralume::testing::built_program("src/veralume")}, child_env());
  std::optional<int> status;
  ASSERT_TRUE(wait_until(
      [&] {
        // Polls without blocking. Waiting for the child in one call would stop the event loop that
        // has to serve its connection.
        status = second.wait(0ms);
        return status.has_value();
      },
      15000))
      << second.output();
  EXPECT_EQ(*status, 0) << second.output();
  ASSERT_TRUE(wait_until([&] { return shown == 1; }));
}

TEST_F(InstanceTest, StaleSocketDoesNotBlockANewInstance) {
  // A socket file left by an instance that crashed: bound, never listened to, not removed.
  const std::string path = (runtime.path() / "veralume-app").string();
  int fd = socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // sun_path is a small fixed array, so the copy is bounded and ends with a zero byte.
  std::snprintf(addr.sun_path, sizeof addr.sun_path, "%s", path.c_str());
  ASSERT_EQ(bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // Closing a Unix socket does not delete its file, which leaves the same state as a crash.
  close(fd);
  ASSERT_TRUE(fs::exists(path));
  // The file alone must not count as a running instance, since nobody answers on it.
  EXPECT_FALSE(_already_running());

  // A real first instance starts over it, and a second launch hands over to it.
  veralume::testing::ChildProcess first({veralume::testing::built_program("src/veralume")}, child_env());
  // The second launch must wait until the first one answers, or both could try to become the first
  // instance.
  ASSERT_TRUE(wait_until([&] { return _already_running(); }, 15000)) << first.output();
  veralume::testing::ChildProcess second({veralume::testing::built_program("src/veralume")}, child_env());
  // A blocking wait works here because the first instance is a separate process with an event loop
  // of its own.
  std::optional<int> status = second.wait(15000ms);
  ASSERT_TRUE(status.has_value()) << second.output();
  EXPECT_EQ(*status, 0);
  // The hand-over ends only the second process; the first has to keep running until it is stopped
  // here.
  EXPECT_TRUE(first.running());
  first.stop(SIGTERM);
}

}  // namespace
}  // namespace veralume::app
