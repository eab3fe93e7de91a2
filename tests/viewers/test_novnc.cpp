// noVNC (Debian's novnc, its full vnc.html client) in headless Chromium, through websockify, with
// classic VNC authentication: its canvas must show the served screen, follow its changes and a
// size change, and stay connected; its pointer, keys and clipboard panel must reach the host and back.
// And the same client as the server's own browser port serves it: opened from the bare address,
// it asks for the password and shows the desktop.
#include <gtest/gtest.h>

#include "support/needs.h"

#include <fstream>
#include <thread>

#include "chromium.h"
#include "recorded_input.h"
#include "viewers.h"

using namespace veralume::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;
using nlohmann::json;

namespace {

constexpr const char* kNoVncDir = "/usr/share/novnc";

// The framebuffer canvas's pixels as base64 RGB, with the client's connection state.
constexpr const char* kReadCanvas = R"JS((() => {
  const root = document.documentElement;
  const connected = !!root && root.classList.contains('noVNC_connected');
  const s = document.getElementById('noVNC_status');
  const failed = !!s && s.classList.contains('noVNC_status_error');
  const status = (s ? s.textContent : 'page ' + document.readyState) + (window.viewerLog || []).map(l => '\n  ' + l).join('');
  const c = document.querySelector('#noVNC_container canvas');
  if (!c || c.width === 0) return {connected, failed, status};
  const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
  const rows = [];
  for (let y = 0; y < c.height; y++) {
    let row = '';
    for (let i = y * c.width * 4, end = i + c.width * 4; i < end; i += 4) row += String.fromCharCode(d[i], d[i + 1], d[i + 2]);
    rows.push(row);
  }
  return {connected, failed, status, width: c.width, height: c.height, rgb: btoa(rows.join(''))};
})())JS";

class NoVncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    for (const char* p : {"chromium", "websockify", "xwd", "xsetroot", "xlogo", "xrandr", "xclip"})
      VERALUME_NEED(have_program(p), p << " not installed");
    VERALUME_NEED(fs::exists(fs::path(kNoVncDir) / "vnc.html"), "noVNC not installed");
    served = std::make_unique<ServedDesktop>();
    ASSERT_TRUE(served->ok()) << served->server_log();
    int web_port = free_tcp_port();
    websockify = std::make_unique<ChildProcess>(std::vector<std::string>{
        "websockify", "--web", kNoVncDir, "127.0.0.1:" + std::to_string(web_port),
        "127.0.0.1:" + std::to_string(served->port())});
    ASSERT_TRUE(websockify->wait_for_output("Listen on", 20s)) << websockify->output();
    browser = std::make_unique<Chromium>(profile.path());
    std::string url = "http://127.0.0.1:" + std::to_string(web_port) +
                      "/vnc.html?autoconnect=true&resize=off&logging=warn&password=" + kViewerPassword;
    ASSERT_TRUE(browser->open(url)) << browser->log();
  }

  std::string logs() {
    return "\nserver:\n" + served->server_log() + (websockify ? "\nwebsockify:\n" + websockify->output() : std::string());
  }

  // What noVNC's canvas shows; nothing while there is no canvas.
  std::optional<RgbImage> canvas() {
    json got = browser->evaluate(kReadCanvas);
    last_status = got.value("status", "");
    connected = got.value("connected", false);
    failed = got.value("failed", false);
    if (!got.contains("rgb")) return std::nullopt;
    RgbImage image;
    image.width = got["width"];
    image.height = got["height"];
    std::string bytes = base64_decode(got["rgb"].get<std::string>());
    image.rgb.assign(bytes.begin(), bytes.end());
    if (image.rgb.size() != static_cast<std::size_t>(image.width) * image.height * 3) return std::nullopt;
    return image;
  }

  bool wait_connected(std::chrono::milliseconds timeout) {
    return poll_until([&] { return (canvas() && connected) || failed; }, timeout, 250ms) && !failed;
  }

  std::unique_ptr<ServedDesktop> served;
  std::unique_ptr<ChildProcess> websockify;
  TempDir profile{"veralume-chromium"};
  std::unique_ptr<Chromium> browser;
  std::string last_status;
  bool connected = false;
  bool failed = false;
};

TEST_F(NoVncTest, ShowsTheScreenFollowsItsChangesAndSizeAndStaysConnected) {
  ASSERT_TRUE(wait_connected(30s)) << "noVNC says '" << last_status << "'" << logs();
  auto picture = [&] { return canvas(); };
  // noVNC asks for Tight with JPEG (its quality setting 6): a small mean error is allowed.
  auto mismatch = wait_for_same_picture(*served, picture, Tolerance::jpeg(), 15s, "novnc");
  ASSERT_FALSE(mismatch) << *mismatch << "; noVNC says '" << last_status << "'" << logs();

  ASSERT_TRUE(served->change()) << "the changed desktop never showed on the served display";
  mismatch = wait_for_same_picture(*served, picture, Tolerance::jpeg(), 15s, "novnc-changed");
  ASSERT_FALSE(mismatch) << *mismatch << "; noVNC says '" << last_status << "'" << logs();

  // A smaller screen (xrandr on the served Xvfb) arrives as DesktopSize: the canvas takes the
  // new size and the right picture.
  mismatch = resize_and_wait(*served, 600, 400, picture, Tolerance::jpeg(), "novnc-resized");
  ASSERT_FALSE(mismatch) << *mismatch << "; noVNC says '" << last_status << "'" << logs();

  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(canvas() && connected) << "noVNC says '" << last_status << "'" << logs();
  EXPECT_FALSE(wait_for_same_picture(*served, picture, Tolerance::jpeg(), 5s, "novnc-later"));
}

// Pointer and keys given to the page reach a recording window on the host; text copied on the
// host shows in noVNC's clipboard panel, and text put there reaches the host's clipboard.
TEST_F(NoVncTest, PointerKeysAndClipboardPanel) {
  ASSERT_TRUE(wait_connected(30s)) << "noVNC says '" << last_status << "'" << logs();
  XRecorder recorder(served->display());
  ASSERT_TRUE(recorder.ok());

  json box = browser->evaluate(R"JS((() => {
    const c = document.querySelector('#noVNC_container canvas');
    c.focus();
    const r = c.getBoundingClientRect();
    return {x: r.left, y: r.top};
  })())JS");
  // The middle of the pixel: the canvas may sit at a fractional position.
  double x = box["x"].get<double>() + 123.5, y = box["y"].get<double>() + 234.5;
  browser->call("Input.dispatchMouseEvent", {{"type", "mouseMoved"}, {"x", x}, {"y", y}});
  browser->call("Input.dispatchMouseEvent",
                {{"type", "mousePressed"}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}});
  browser->call("Input.dispatchMouseEvent",
                {{"type", "mouseReleased"}, {"x", x}, {"y", y}, {"button", "left"}, {"clickCount", 1}});
  EXPECT_TRUE(recorder.wait_for([](const auto& events) { return clicked_at(events, 123, 234); }, 10s))
      << "the host's pointer: " << describe_pointer(recorder.events()) << logs();

  for (char c : std::string("vnc")) {
    std::string key(1, c), code = std::string("Key") + static_cast<char>(c - 'a' + 'A');
    int vk = c - 'a' + 'A';
    browser->call("Input.dispatchKeyEvent", {{"type", "keyDown"}, {"key", key}, {"code", code}, {"text", key},
                                             {"windowsVirtualKeyCode", vk}});
    browser->call("Input.dispatchKeyEvent",
                  {{"type", "keyUp"}, {"key", key}, {"code", code}, {"windowsVirtualKeyCode", vk}});
  }
  EXPECT_TRUE(poll_until([&] { return recorder.text() == "vnc"; }, 10s)) << "typed '" << recorder.text() << "'";

  // Host to viewer: the panel's text box takes what the server sends.
  fs::path source = profile.path() / "copy.txt";
  std::ofstream(source, std::ios::binary) << "copied on the host: Grüße";
  ChildProcess owner({"xclip", "-quiet", "-selection", "clipboard", "-i", source.string()},
                     {{"DISPLAY", served->display()}});
  std::string panel;
  EXPECT_TRUE(poll_until(
      [&] {
        panel = browser->evaluate("document.getElementById('noVNC_clipboard_text').value").get<std::string>();
        return panel == "copied on the host: Grüße";
      },
      10s))
      << "the panel holds '" << panel << "'" << logs();

  // Viewer to host: typing into the panel sends it on change.
  browser->evaluate(R"JS((() => {
    const t = document.getElementById('noVNC_clipboard_text');
    t.value = 'pasted from noVNC: señor';
    t.dispatchEvent(new Event('change'));
  })())JS");
  std::string host;
  EXPECT_TRUE(poll_until(
      [&] {
        host = run_command({"xclip", "-o", "-selection", "clipboard", "-t", "UTF8_STRING"}, 5s, {{"DISPLAY", served->display()}}).output;
        return host == "pasted from noVNC: señor";
      },
      10s))
      << "the host's clipboard holds '" << host << "'" << logs();
  EXPECT_TRUE(canvas() && connected) << "noVNC says '" << last_status << "'" << logs();
}

// noVNC's own page, chosen with VERALUME_WEB_CLIENT in place of the host's viewer: a browser with
// nothing installed, the address the host shows, the certificate accepted once, the password
// typed into the client's dialog.
class NoVncServedPage : public NoVncTest {
 protected:
  void SetUp() override {
    VERALUME_NEED(have_program("chromium"), "chromium not installed");
    VERALUME_NEED(fs::exists(fs::path(kNoVncDir) / "vnc.html"), "noVNC not installed");
    const int web_port = free_tcp_port();
    served = std::make_unique<ServedDesktop>(640, 480, std::vector<std::string>{"--web-port", std::to_string(web_port)},
                                             std::map<std::string, std::string>{{"VERALUME_WEB_CLIENT", kNoVncDir}});
    ASSERT_TRUE(served->ok()) << served->server_log();
    ASSERT_TRUE(poll_until(
        [&] { return served->server_log().find(std::string("Web client served from ") + kNoVncDir) != std::string::npos; }, 10s))
        << served->server_log();
    browser = std::make_unique<Chromium>(profile.path(), std::vector<std::string>{accepted_key_flag(served->certificate())});
    ASSERT_TRUE(browser->open("https://127.0.0.1:" + std::to_string(web_port) + "/")) << browser->log();
  }
};

TEST_F(NoVncServedPage, OpensFromTheBareAddressAndConnects) {
  // Where "/" led, and the password dialog of a server that asks for one.
  ASSERT_TRUE(poll_until(
      [&] {
        return browser->evaluate("(() => { const d = document.getElementById('noVNC_credentials_dlg');"
                                 " return !!d && d.classList.contains('noVNC_open'); })()")
            .get<bool>();
      },
      30s, 250ms))
      << "no password dialog at " << browser->evaluate("location.href").get<std::string>() << logs() << browser->log();
  EXPECT_NE(browser->evaluate("location.pathname").get<std::string>().find("vnc.html"), std::string::npos);
  browser->evaluate(std::string("(() => { document.getElementById('noVNC_password_input').value = '") + kViewerPassword +
                    "'; document.getElementById('noVNC_credentials_button').click(); })()");
  ASSERT_TRUE(wait_connected(30s)) << "noVNC says '" << last_status << "'" << logs() << browser->log();
  auto mismatch = wait_for_same_picture(*served, [&] { return canvas(); }, Tolerance::jpeg(), 15s, "novnc-served");
  ASSERT_FALSE(mismatch) << *mismatch << "; noVNC says '" << last_status << "'" << logs();
}

}  // namespace
