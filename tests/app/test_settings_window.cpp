// The settings window on the offscreen platform, with a scripted host (displays, addresses,
// permission probes, login item) so that the macOS and Windows behaviour is checked here too.
#include <gtest/gtest.h>

#include <QApplication>
#include <QCheckBox>
#include <QClipboard>
#include <QComboBox>
#include <QFrame>
#include <QLabel>
#include <QLineEdit>
#include <QListWidget>
#include <QPlainTextEdit>
#include <QPushButton>
#include <QSignalSpy>
#include <QSlider>
#include <QSpinBox>
#include <QTabWidget>
#include <QTimer>
#include <QTextBlock>

#include "app/settings_window.h"

namespace veralume::app {
namespace {

// Checks the settings window without an application or server behind it: values go in through its
// setters, and texts, widget states and emitted signals are read back. ScriptedHost supplies the
// operating system, displays, addresses and permission answers, and records what the window asks
// of it. Its callbacks read the host's fields at the time of the call, so a test can change a
// field after building the window and see the effect at the next refresh. WindowTest holds the
// host, which therefore outlives the windows created inside the tests.
struct ScriptedHost {
  bool screen = true;
  bool access = true;
  bool login = false;
  std::vector<AddressPair> addresses;
  std::vector<std::string> opened;
  std::vector<bool> screen_requests;

  // Builds the callbacks for one window. They capture this object by pointer, so it must outlive
  // the window. The default list holds the whole desktop, 1920 + 1080 = 3000 pixels wide, followed
  // by its two displays.
  WindowHost make(HostOs os, std::vector<Monitor> monitors = {
                                 {0, 0, 3000, 1080}, {0, 0, 1920, 1080}, {1920, 0, 1080, 1080}}) {
    WindowHost h;
    h.os = os;
    h.accessibility_trusted = [this] { return access; };
    h.screen_recording_allowed = [this](bool request) {
      // Records the argument as well, because a silent check (false) and a request that may prompt
      // the user (true) have to be told apart.
      screen_requests.push_back(request);
      return screen;
    };
    // Copied into the callback, so unlike the other answers the displays are fixed once the window
    // host is made.
    h.monitors = [monitors] { return monitors; };
    h.open_privacy_settings = [this](const std::string& pane) { opened.push_back(pane); };
    h.is_open_at_login = [this] { return login; };
    h.local_addresses = [this] { return addresses; };
    return h;
  }
};

class WindowTest : public ::testing::Test {
 protected:
  ScriptedHost host;
};

TEST_F(WindowTest, LayoutTitlesAndRanges) {
  SettingsWindow w(host.make(HostOs::Mac));
  EXPECT_EQ(w.windowTitle(), "Veralume");
  ASSERT_EQ(w.tabs->count(), 3);
  EXPECT_EQ(w.tabs->tabText(0), "General");
  EXPECT_EQ(w.tabs->tabText(1), "Display");
  EXPECT_EQ(w.tabs->tabText(2), "Status");
  EXPECT_EQ(w.port->minimum(), 1024);
  EXPECT_EQ(w.port->maximum(), 65535);
  EXPECT_EQ(w.fps->minimum(), 5);
  EXPECT_EQ(w.fps->maximum(), 60);
  EXPECT_EQ(w.quality->minimum(), 0);
  EXPECT_EQ(w.quality->maximum(), 95);
  EXPECT_EQ(w.password->echoMode(), QLineEdit::Password);
  EXPECT_EQ(w.password->placeholderText(), "at least 8 characters");
  EXPECT_TRUE(w.start_button->isDefault());
  EXPECT_EQ(w.start_button->text(), "Start Server");
  EXPECT_EQ(w.apply_button->text(), "Save");
  EXPECT_EQ(w.state_label->text(), "");
  EXPECT_TRUE(w.log->isReadOnly());
  // Three monitors were supplied but two are offered, because the first entry covers the whole
  // desktop and is left out.
  ASSERT_EQ(w.display->count(), 2);
  EXPECT_EQ(w.display->itemText(0), "Display 1: 1920 x 1080");
  EXPECT_EQ(w.display->itemText(1), "Display 2: 1080 x 1080");
  // The stored number counts from 1, so the second item carries 2 and not its index.
  EXPECT_EQ(w.display->itemData(1).toInt(), 2);
  EXPECT_EQ(w.listen->itemText(2), "This Mac only (testing)");
  EXPECT_EQ(w.keep_awake->text(), "Keep the Mac awake while the server runs");
  // Sharing a parent with another checkbox shows that the option was placed in the layout on the
  // Mac. The Windows and Linux test below expects the opposite.
  EXPECT_EQ(w.swap_ctrl_cmd->parentWidget(), w.view_only->parentWidget());
  EXPECT_FALSE(w.swap_ctrl_cmd->isHidden());
}

TEST_F(WindowTest, ValuesFromStoredSettings) {
  SettingsWindow w(host.make(HostOs::Mac));
  ServerSettings s;
  s.password = " pass word ";
  s.port = 80;  // clamped by the spin box
  s.display = 2;
  s.scale = 0.75;
  // The slider holds whole numbers. The fraction is cut off, so 20.7 becomes 20 and reads back as
  // 20.0.
  s.fps = 20.7;
  // No quality is a setting of its own. It is shown in words and must come back as nullopt, not as
  // a number.
  s.quality.reset();
  s.view_only = true;
  s.swap_ctrl_cmd = true;
  s.keys_by_position = true;
  s.clipboard = false;
  s.keep_awake = false;
  s.allow_insecure = true;
  s.web = true;
  s.web_port = 443;  // clamped by the spin box
  s.discovery = false;
  // Changed after the window was built and contrary to the false in Extras below, so a ticked box
  // can only come from asking the host again.
  host.login = true;
  w.set_values(s, Extras{QStringLiteral("local"), false, false});

  EXPECT_EQ(w.fps->value(), 20);
  EXPECT_EQ(w.fps_label->text(), "20 fps");
  EXPECT_EQ(w.quality->text(), "Let the viewer decide");
  EXPECT_EQ(w.listen->currentIndex(), 2);
  EXPECT_TRUE(w.open_at_login->isChecked());  // the real login item, not a stored value

  // Reads the whole form back. Comparing it with what went in shows which values survive a round
  // trip and which are corrected on the way.
  auto [v, extra] = w.values();
  EXPECT_EQ(v.password, " pass word ");  // nothing trimmed
  EXPECT_EQ(v.port, 1024);
  EXPECT_EQ(v.display, 2);
  EXPECT_EQ(v.scale, 0.75);
  EXPECT_EQ(v.fps, 20.0);
  EXPECT_EQ(v.quality, std::nullopt);
  EXPECT_TRUE(v.view_only);
  EXPECT_TRUE(v.swap_ctrl_cmd);
  EXPECT_TRUE(v.keys_by_position);
  EXPECT_EQ(w.keys_by_position->text(), "Send keys by position (viewer and host use the same layout)");
  EXPECT_FALSE(v.clipboard);
  EXPECT_FALSE(v.keep_awake);
  EXPECT_TRUE(v.allow_insecure);
  EXPECT_TRUE(v.web);
  EXPECT_EQ(v.web_port, 1024);
  EXPECT_EQ(w.web->text(), "Let browsers connect on port");
  EXPECT_FALSE(v.discovery);
  EXPECT_EQ(w.discovery->text(), "Let viewers on this network find this computer");
  // The form does not fill in the host, even with "local" selected. The choice travels in the
  // extras and is turned into an address elsewhere.
  EXPECT_EQ(v.host, "0.0.0.0");
  EXPECT_EQ(extra.listen, "local");
  EXPECT_FALSE(extra.start_on_launch);
  EXPECT_TRUE(extra.open_at_login);

  // A number typed after "Let the viewer decide" has to replace the empty value.
  w.quality->setValue(50);
  EXPECT_EQ(w.values().first.quality, 50);
}

TEST_F(WindowTest, UnknownStoredValuesSelectTheFirstItem) {
  SettingsWindow w(host.make(HostOs::Mac));
  struct Case {
    double fps;
    int slider;
    QString label;
  };
  // Fractions are cut before the range of 5 to 60 is applied: 2.9 becomes 2 and is raised to 5,
  // 100 is lowered to 60, and 59.99 gives 59 because nothing is rounded up.
  for (const Case& c :
       {Case{100.0, 60, "60 fps"}, Case{2.9, 5, "5 fps"}, Case{-3, 5, "5 fps"}, Case{59.99, 59, "59 fps"}}) {
    ServerSettings s;
    s.fps = c.fps;
    // Neither this scale nor display 9 is on offer, and the listen word below is unknown too. The
    // lists then fall back to their first item.
    s.scale = 0.6;
    s.display = 9;
    w.set_values(s, Extras{QStringLiteral("everywhere"), true, false});
    EXPECT_EQ(w.fps->value(), c.slider) << c.fps;
    EXPECT_EQ(w.fps_label->text(), c.label) << c.fps;
    EXPECT_EQ(w.scale->currentText(), "100% (sharpest)");
    EXPECT_EQ(w.display->currentIndex(), 0);
    EXPECT_EQ(w.listen->currentText(), "All interfaces (LAN + internet)");
    // Reading the form returns the replacements, so saving it would store 1.0, 1 and "all" in
    // place of the unknown values.
    auto [v, extra] = w.values();
    EXPECT_EQ(v.scale, 1.0);
    EXPECT_EQ(v.display, 1);
    EXPECT_EQ(extra.listen, "all");
  }
}

TEST_F(WindowTest, NoDisplaysGiveDisplayOne) {
  SettingsWindow w(host.make(HostOs::Mac, {}));
  EXPECT_EQ(w.display->count(), 0);
  ServerSettings s;
  s.display = 3;
  w.set_values(s, Extras{});
  // With an empty list there is no item to read a number from, and the stored 3 is not kept. The
  // result has to be a usable display number, so it is 1.
  EXPECT_EQ(w.values().first.display, 1);
}

TEST_F(WindowTest, RunningTexts) {
  SettingsWindow w(host.make(HostOs::Mac));
  struct Case {
    bool running;
    int clients;
    const char* state;
  };
  const Case cases[] = {
      {true, 0, "Running on port 5900"},
      {true, 1, "Running on port 5900, 1 viewer connected"},
      {true, 3, "Running on port 5900, 3 viewers connected"},
      {false, 0, "Stopped"},
  };
  for (const Case& c : cases) {
    // A stopped server has no port, so none is passed. The state text then leaves out both the
    // port and the viewers.
    w.set_running(c.running, c.running ? std::optional<int>(5900) : std::nullopt, c.clients);
    EXPECT_EQ(w.state_label->text(), c.state);
    EXPECT_EQ(w.start_button->text(), c.running ? "Stop Server" : "Start Server");
    // Qt takes a single ampersand in a button text as a shortcut mark. The doubled one is
    // displayed as one.
    EXPECT_EQ(w.apply_button->text(), c.running ? "Save && Restart" : "Save");
  }
}

TEST_F(WindowTest, StartButtonFollowsTheLastState) {
  SettingsWindow w(host.make(HostOs::Mac));
  QSignalSpy start(&w, &SettingsWindow::start_requested);
  QSignalSpy stop(&w, &SettingsWindow::stop_requested);
  QSignalSpy apply(&w, &SettingsWindow::apply_requested);
  // No state has been set yet, and the window counts that as stopped, so the first click asks for
  // a start.
  w.start_button->click();
  // Clicking only emits a signal. The window changes its state when it is told to, so this call is
  // what turns the next click into a stop request.
  w.set_running(true, 5900, 0);
  w.start_button->click();
  w.apply_button->click();
  EXPECT_EQ(start.count(), 1);
  EXPECT_EQ(stop.count(), 1);
  EXPECT_EQ(apply.count(), 1);
}

TEST_F(WindowTest, FingerprintOnTwoLinesCopiedOnOne) {
  SettingsWindow w(host.make(HostOs::Mac));
  QString fp;
  // Builds 32 different bytes as two-digit hex joined by colons, in the form of a SHA-256
  // fingerprint. The largest is 31 * 7 = 217, so none is cut by the modulo.
  for (int i = 0; i < 32; ++i)
    fp += (i ? ":" : "") + QStringLiteral("%1").arg(i * 7 % 256, 2, 16, QLatin1Char('0')).toUpper();
  ASSERT_EQ(fp.size(), 95);
  w.set_fingerprint(fp);
  QStringList lines = w.fingerprint->text().split('\n');
  ASSERT_EQ(lines.size(), 2);
  // Sixteen bytes with a colon after each fill 16 * 3 = 48 characters. The second line has no
  // final colon and is one shorter.
  EXPECT_EQ(lines[0].size(), 48);
  EXPECT_EQ(lines[1].size(), 47);
  EXPECT_TRUE(lines[0].endsWith(':'));
  EXPECT_EQ(lines[0] + lines[1], fp);

  w.copy_button->click();
  // The clipboard gets the fingerprint without the line break, so it can be pasted into a field
  // that expects one line.
  EXPECT_EQ(QGuiApplication::clipboard()->text(), fp);

  // The public key's pin beside it, shown and copied whole.
  const QString pin = QStringLiteral("pin-sha256=\"ungWv48Bz+pBQUDeXa4iI7ADYaOWF3qctBD/YfIAFa0=\"");
  w.set_key_pin(pin);
  EXPECT_EQ(w.key_pin->text(), pin);
  w.copy_pin_button->click();
  EXPECT_EQ(QGuiApplication::clipboard()->text(), pin);
}

TEST_F(WindowTest, DisconnectSelected) {
  SettingsWindow w(host.make(HostOs::Mac));
  QSignalSpy kick(&w, &SettingsWindow::kick_requested);
  // With no viewers there is nothing to disconnect, and the click must pass without a signal.
  w.kick_button->click();  // empty list
  w.set_clients({"192.168.1.7:50123", "10.0.0.2:40000"});
  ASSERT_EQ(w.clients->count(), 2);
  // Filling the list does not select a row, so this click must not pick a viewer on its own.
  w.kick_button->click();  // no current item
  EXPECT_EQ(kick.count(), 0);
  w.clients->setCurrentRow(1);
  w.kick_button->click();
  ASSERT_EQ(kick.count(), 1);
  // The signal carries the text of the chosen row, address and port together, which tells apart
  // two viewers from the same address.
  EXPECT_EQ(kick.at(0).at(0).toString(), "10.0.0.2:40000");
  w.set_clients({});
  EXPECT_EQ(w.clients->count(), 0);
}

TEST_F(WindowTest, RegenerateEmitsItsSignal) {
  SettingsWindow w(host.make(HostOs::Mac));
  QSignalSpy regen(&w, &SettingsWindow::regenerate_requested);
  w.regenerate_button->click();
  EXPECT_EQ(regen.count(), 1);
}

TEST_F(WindowTest, LogKeepsTheLastThousandLines) {
  SettingsWindow w(host.make(HostOs::Mac));
  for (int i = 0; i < 1005; ++i) w.append_log(QStringLiteral("line %1").arg(i));
  EXPECT_EQ(w.log->blockCount(), 1000);
  EXPECT_EQ(w.log->document()->firstBlock().text(), "line 5");
  EXPECT_EQ(w.log->document()->lastBlock().text(), "line 1004");
}

TEST_F(WindowTest, Addresses) {
  SettingsWindow mac(host.make(HostOs::Mac));
  // Set after the window was built: the addresses are fetched from the host at each call of
  // set_addresses.
  host.addresses = {{"en0", "192.168.1.20"}};
  mac.set_addresses(5900);
  EXPECT_EQ(mac.addresses->text(),
            "192.168.1.20 : 5900    <span style='color:gray'>LAN (en0)</span><br>"
            "<span style='color:gray'>For internet access, install Tailscale on this Mac and the PC.</span>");
  // With a Tailscale address in the list the advice to install it disappears, and the entry is
  // labelled by name instead of as LAN.
  host.addresses = {{"en0", "192.168.1.20"}, {"utun4", "100.101.1.2"}};
  mac.set_addresses(5901);
  EXPECT_EQ(mac.addresses->text(),
            "192.168.1.20 : 5901    <span style='color:gray'>LAN (en0)</span><br>"
            "100.101.1.2 : 5901    <span style='color:gray'>Tailscale</span>");
  // With browser access, each address's browser address on a line of its own.
  host.addresses = {{"en0", "192.168.1.20"}, {"en1", "fe80::1"}};
  // The second number is the browser port. In a web address an IPv6 address needs square brackets,
  // or its colons would run into the one before the port.
  mac.set_addresses(5900, 5800);
  EXPECT_EQ(mac.addresses->text(),
            "192.168.1.20 : 5900    <span style='color:gray'>LAN (en0)</span><br>"
            "https://192.168.1.20:5800/    <span style='color:gray'>browser</span><br>"
            "fe80::1 : 5900    <span style='color:gray'>LAN (en1)</span><br>"
            "https://[fe80::1]:5800/    <span style='color:gray'>browser</span><br>"
            "<span style='color:gray'>For internet access, install Tailscale on this Mac and the PC.</span>");

  // Only what the server listens on: IPv4 addresses on 0.0.0.0, the one address it was given,
  // loopback alone for this computer only.
  host.addresses = {{"en0", "192.168.1.20"}, {"en1", "fe80::1"}, {"utun4", "100.101.1.2"}};
  struct Case {
    std::string listen;
    QString text;
  };
  const std::vector<Case> cases = {
      {"0.0.0.0",
       "192.168.1.20 : 5900    <span style='color:gray'>LAN (en0)</span><br>"
       "100.101.1.2 : 5900    <span style='color:gray'>Tailscale</span>"},
      {"127.0.0.1", "127.0.0.1 : 5900    <span style='color:gray'>this computer only</span>"},
      {"100.101.1.2", "100.101.1.2 : 5900    <span style='color:gray'>Tailscale</span>"},
      {"192.168.1.20", "192.168.1.20 : 5900    <span style='color:gray'>LAN (en0)</span>"},
      {"10.1.2.3", "10.1.2.3 : 5900    <span style='color:gray'>LAN</span>"},
  };
  for (const Case& c : cases) {
    mac.set_addresses(5900, std::nullopt, c.listen);
    EXPECT_EQ(mac.addresses->text(), c.text) << c.listen;
  }
  // The browser line follows the restriction too and names loopback, not the network addresses.
  mac.set_addresses(5900, 5800, "127.0.0.1");
  EXPECT_EQ(mac.addresses->text(),
            "127.0.0.1 : 5900    <span style='color:gray'>this computer only</span><br>"
            "https://127.0.0.1:5800/    <span style='color:gray'>browser</span>");

  SettingsWindow windows(host.make(HostOs::Windows));
  // Without any address only the advice is left, and its wording has to suit a PC instead of a
  // Mac.
  host.addresses = {};
  windows.set_addresses(5900);
  EXPECT_EQ(windows.addresses->text(),
            "<span style='color:gray'>For internet access, install Tailscale on both PCs.</span>");
}

TEST_F(WindowTest, ShowAndGenerate) {
  SettingsWindow w(host.make(HostOs::Mac));
  // The button is a toggle: its label names what the next click will do, and the echo mode follows
  // it.
  w.show_button->click();
  EXPECT_EQ(w.password->echoMode(), QLineEdit::Normal);
  EXPECT_EQ(w.show_button->text(), "Hide");
  w.show_button->click();
  EXPECT_EQ(w.password->echoMode(), QLineEdit::Password);
  EXPECT_EQ(w.show_button->text(), "Show");

  w.generate_button->click();
  EXPECT_EQ(w.password->text().size(), GENERATED_PASSWORD_LENGTH);
  EXPECT_EQ(w.password->echoMode(), QLineEdit::Normal);  // the new password is visible
  // Generating has to switch the button as well as the field. If only the echo mode changed, the
  // next click would show a visible password again instead of hiding it.
  EXPECT_TRUE(w.show_button->isChecked());               // and the button offers to hide it
  EXPECT_EQ(w.show_button->text(), "Hide");
  w.show_button->click();
  EXPECT_EQ(w.password->echoMode(), QLineEdit::Password);
  EXPECT_EQ(w.show_button->text(), "Show");
  // Generating again while shown keeps it shown.
  w.show_button->click();
  // Generating sets the shown state instead of flipping it, so doing it twice does not hide the
  // password.
  w.generate_button->click();
  EXPECT_EQ(w.password->echoMode(), QLineEdit::Normal);
  EXPECT_EQ(w.show_button->text(), "Hide");
}

TEST_F(WindowTest, PermissionBannerFollowsTheProbes) {
  // Both answers are set before the window is built, because its constructor already asks for them
  // and fills the banner.
  host.screen = false;
  host.access = false;
  SettingsWindow w(host.make(HostOs::Mac));
  EXPECT_FALSE(w.banner->isHidden());
  EXPECT_FALSE(w.screen_button->isHidden());
  EXPECT_FALSE(w.access_button->isHidden());
  // The text is put together from one sentence for each missing permission and a closing
  // instruction that they share.
  EXPECT_EQ(w.banner_text->text(),
            "<b>Screen Recording</b> is off, so viewers cannot see the screen; macOS asks for it when the server first captures. "
            "<b>Accessibility</b> is off, so viewers cannot use the mouse or keyboard. "
            "Enable Veralume in System Settings > Privacy & Security, then quit and reopen the app.");

  // Granting one permission: the timer's next tick (every 3 s) hides its sentence and button.
  host.screen = true;
  // Finds the polling timer as a child object of the window, as it has no named member here.
  auto* timer = w.findChild<QTimer*>();
  ASSERT_NE(timer, nullptr);
  EXPECT_EQ(timer->interval(), 3000);
  EXPECT_TRUE(timer->isActive());
  // Emits the timeout by hand, so the test need not wait three seconds. The direct connection runs
  // the call at once, and the checks can follow immediately.
  ASSERT_TRUE(QMetaObject::invokeMethod(timer, "timeout", Qt::DirectConnection));
  EXPECT_TRUE(w.screen_button->isHidden());
  EXPECT_FALSE(w.access_button->isHidden());
  EXPECT_EQ(w.banner_text->text(),
            "<b>Accessibility</b> is off, so viewers cannot use the mouse or keyboard. "
            "Enable Veralume in System Settings > Privacy & Security, then quit and reopen the app.");

  host.access = true;
  w.refresh_permissions();
  // With nothing missing the whole banner goes away, not just its text.
  EXPECT_TRUE(w.banner->isHidden());

  // The buttons: Screen Recording asks for the permission, then opens its pane.
  host.screen = false;
  host.access = false;
  w.refresh_permissions();
  // Earlier refreshes have already logged silent checks. Clearing them leaves only what the button
  // click asks for.
  host.screen_requests.clear();
  w.screen_button->click();
  w.access_button->click();
  // Exactly one entry, and it is true: the click makes a real request and no silent check.
  EXPECT_EQ(host.screen_requests, std::vector<bool>{true});
  EXPECT_EQ(host.opened, (std::vector<std::string>{"ScreenCapture", "Accessibility"}));
}

TEST_F(WindowTest, WindowsAndLinuxHideTheBannerAndKeepTheSwapSetting) {
  for (HostOs os : {HostOs::Windows, HostOs::Linux}) {
    // Both probes answer no, which would raise the banner on a Mac. Hidden here, it shows that the
    // system decides and not the answers.
    host.screen = false;
    host.access = false;
    SettingsWindow w(host.make(os));
    EXPECT_TRUE(w.banner->isHidden());
    // A later refresh must not bring the banner back either.
    w.refresh_permissions();
    EXPECT_TRUE(w.banner->isHidden());
    EXPECT_TRUE(w.swap_ctrl_cmd->isHidden());  // created, not placed
    EXPECT_EQ(w.listen->itemText(2), "This PC only (testing)");
    EXPECT_EQ(w.keep_awake->text(), "Keep this PC awake while the server runs");
    ServerSettings s;
    // The checkbox is never shown on these systems but still holds its value, so a setting stored
    // as true is not lost when the form is read and saved.
    s.swap_ctrl_cmd = true;
    w.set_values(s, Extras{});
    EXPECT_TRUE(w.values().first.swap_ctrl_cmd);
  }
}

}  // namespace
}  // namespace veralume::app
