// The current noVNC (1.7, from npm: scripts/deps.sh puts it in a cache outside the source tree)
// in headless Chromium, driven through its RFB object on a bare page, once through websockify
// and once straight to the server's own browser port over wss://. It takes the first security
// type of the server's list that it knows: through websockify, with classic VNC authentication
// allowed, it must find VncAuth inside VeNCrypt; on the browser port it logs in with Plain inside
// the port's TLS. Its canvas must show the served screen, its keys must reach the host, and
// Unicode text must cross the clipboard both ways.
#include <gtest/gtest.h>

#include "support/needs.h"

#include <cstdlib>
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

// Where scripts/deps.sh installs it.
fs::path novnc_package() {
  const char* dir = std::getenv("VERALUME_NOVNC_DIR");
  fs::path base;
  if (dir && *dir) {
    base = dir;
  } else {
    const char* cache = std::getenv("XDG_CACHE_HOME");
    const char* home = std::getenv("HOME");
    base = (cache && *cache ? fs::path(cache) : fs::path(home ? home : "/nonexistent") / ".cache") / "veralume" /
           "novnc-1.7.0";
  }
  return base / "node_modules" / "@novnc" / "novnc";
}

constexpr const char* kReadCanvas = R"JS((() => {
  const c = document.querySelector('#screen canvas');
  const v = window.viewer || {state: 'connecting', reason: 'page ' + document.readyState + ', no RFB object yet'};
  const out = {state: v.state, reason: v.reason, log: (window.viewerLog || []).join('\n  ')};
  if (!c || c.width === 0) return out;
  const d = c.getContext('2d').getImageData(0, 0, c.width, c.height).data;
  const rows = [];
  for (let y = 0; y < c.height; y++) {
    let row = '';
    for (let i = y * c.width * 4, end = i + c.width * 4; i < end; i += 4) row += String.fromCharCode(d[i], d[i + 1], d[i + 2]);
    rows.push(row);
  }
  return Object.assign(out, {width: c.width, height: c.height, rgb: btoa(rows.join(''))});
})())JS";

std::string host_clipboard(const ServedDesktop& served) {
  return run_command({"xclip", "-o", "-selection", "clipboard", "-t", "UTF8_STRING"}, 5s, {{"DISPLAY", served.display()}})
      .output;
}

class NoVnc17 : public ::testing::Test {
 protected:
  // Through websockify (false) or straight to the server's browser port.
  virtual bool direct() const { return false; }

  void SetUp() override {
    for (const char* p : {"chromium", "websockify", "xsetroot", "xlogo", "xclip", "xrandr"})
      VERALUME_NEED(have_program(p), p << " not installed");
    VERALUME_NEED(fs::exists(novnc_package() / "core" / "rfb.js"), "noVNC 1.7 not found in " << novnc_package());
    // The page beside the library, copied: the server serves nothing that leads out of its folder.
    const fs::path page = fs::path(VERALUME_SOURCE_DIR) / "tests" / "viewers" / "novnc_page";
    for (const char* name : {"index.html", "page.js", "page.css"}) fs::copy_file(page / name, web.path() / name);
    fs::copy(novnc_package(), web.path() / "novnc", fs::copy_options::recursive);
    const int web_port = free_tcp_port();
    std::string url;
    if (direct()) {
      served = std::make_unique<ServedDesktop>(640, 480, std::vector<std::string>{"--web-port", std::to_string(web_port)},
                                               std::map<std::string, std::string>{{"VERALUME_WEB_CLIENT", web.path().string()}});
      ASSERT_TRUE(served->ok()) << served->server_log();
      const std::string address = "https://127.0.0.1:" + std::to_string(web_port) + "/";
      ASSERT_TRUE(poll_until([&] { return served->server_log().find("Browser access on " + address) != std::string::npos; }, 10s))
          << served->server_log();
      // The test accepts exactly the server's certificate, as a user does once in the browser.
      const std::string key = accepted_key_flag(served->certificate());
      ASSERT_FALSE(key.empty());
      browser = std::make_unique<Chromium>(profile.path(), std::vector<std::string>{key});
      url = address + "index.html?password=" + kViewerPassword;
    } else {
      served = std::make_unique<ServedDesktop>();
      ASSERT_TRUE(served->ok()) << served->server_log();
      websockify = std::make_unique<ChildProcess>(std::vector<std::string>{
          "websockify", "--web", web.path().string(), "127.0.0.1:" + std::to_string(web_port),
          "127.0.0.1:" + std::to_string(served->port())});
      ASSERT_TRUE(websockify->wait_for_output("Listen on", 20s)) << websockify->output();
      browser = std::make_unique<Chromium>(profile.path());
      url = "http://127.0.0.1:" + std::to_string(web_port) + "/index.html?password=" + kViewerPassword;
    }
    ASSERT_TRUE(browser->open(url)) << browser->log();
  }

  std::string logs() {
    return "\nnoVNC: " + state + " " + reason + "\n  " + page_log + "\nserver:\n" + served->server_log() +
           (websockify ? "\nwebsockify:\n" + websockify->output() : std::string()) + "\nbrowser:\n" + browser->log();
  }

  std::optional<RgbImage> canvas() {
    json got = browser->evaluate(kReadCanvas);
    state = got.value("state", "");
    reason = got.value("reason", "");
    page_log = got.value("log", "");
    if (!got.contains("rgb")) return std::nullopt;
    RgbImage image;
    image.width = got["width"];
    image.height = got["height"];
    std::string bytes = base64_decode(got["rgb"].get<std::string>());
    image.rgb.assign(bytes.begin(), bytes.end());
    if (image.rgb.size() != static_cast<std::size_t>(image.width) * image.height * 3) return std::nullopt;
    return image;
  }

  // Connected, or given up (failed, refused): false then.
  bool wait_connected() {
    poll_until(
        [&] {
          canvas();
          return state != "connecting";
        },
        30s, 250ms);
    return state == "connected";
  }

  TempDir web{"veralume-novnc17-web"};
  TempDir profile{"veralume-chromium"};
  std::unique_ptr<ServedDesktop> served;
  std::unique_ptr<ChildProcess> websockify;
  std::unique_ptr<Chromium> browser;
  std::string state, reason, page_log;

  void screen_keys_and_clipboard();
  void change_and_resize();
};

void NoVnc17::screen_keys_and_clipboard() {
  ASSERT_TRUE(wait_connected()) << "noVNC 1.7 did not connect" << logs();
  EXPECT_NE(served->server_log().find("connected"), std::string::npos);

  // It asks for Tight with JPEG (quality 6), but nothing on this desktop is photo-like: fills and
  // palettes, which it must draw exactly.
  auto mismatch = wait_for_same_picture(*served, [&] { return canvas(); }, Tolerance::lossless(), 15s, "novnc17");
  ASSERT_FALSE(mismatch) << *mismatch << logs();

  XRecorder recorder(served->display());
  ASSERT_TRUE(recorder.ok());
  browser->evaluate("rfb.focus()");
  for (char c : std::string("vnc")) {
    std::string key(1, c), code = std::string("Key") + static_cast<char>(c - 'a' + 'A');
    int vk = c - 'a' + 'A';
    browser->call("Input.dispatchKeyEvent", {{"type", "keyDown"}, {"key", key}, {"code", code}, {"text", key},
                                             {"windowsVirtualKeyCode", vk}});
    browser->call("Input.dispatchKeyEvent",
                  {{"type", "keyUp"}, {"key", key}, {"code", code}, {"windowsVirtualKeyCode", vk}});
  }
  EXPECT_TRUE(poll_until([&] { return recorder.text() == "vnc"; }, 10s)) << "typed '" << recorder.text() << "'" << logs();

  // Host to viewer: the CR LF of the host's text reaches the page as LF, every other byte as it is.
  fs::path source = profile.path() / "copy.txt";
  std::ofstream(source, std::ios::binary) << "Grüße Привет 😀 ✓\r\n’ “ ” – — …\nend";
  ChildProcess owner({"xclip", "-quiet", "-selection", "clipboard", "-i", source.string()},
                     {{"DISPLAY", served->display()}});
  const std::string expected = "Grüße Привет 😀 ✓\n’ “ ” – — …\nend";
  std::string received;
  EXPECT_TRUE(poll_until(
      [&] {
        json all = browser->evaluate("viewer.clipboard");
        received = all.empty() ? "" : all.back().get<std::string>();
        return received == expected;
      },
      10s))
      << "the page got '" << received << "'" << logs();

  // Viewer to host, through the page's API as the noVNC UI's clipboard panel does it.
  const std::string pasted = "Ünïcødé Привет 😀 ’ “ ” – — …\nsecond line";
  browser->evaluate("rfb.clipboardPasteFrom(" + json(pasted).dump() + ")");
  std::string host;
  EXPECT_TRUE(poll_until(
      [&] {
        host = host_clipboard(*served);
        return host == pasted;
      },
      10s))
      << "the host's clipboard holds '" << host << "'" << logs();
  canvas();
  EXPECT_EQ(state, "connected") << logs();
}

// A change on the host and a smaller screen (xrandr on the served Xvfb, sent as DesktopSize).
void NoVnc17::change_and_resize() {
  ASSERT_TRUE(served->change()) << "the changed desktop never showed on the served display";
  auto mismatch = wait_for_same_picture(*served, [&] { return canvas(); }, Tolerance::lossless(), 15s, "novnc17-changed");
  ASSERT_FALSE(mismatch) << *mismatch << logs();
  mismatch = resize_and_wait(*served, 600, 400, [&] { return canvas(); }, Tolerance::lossless(), "novnc17-resized");
  ASSERT_FALSE(mismatch) << *mismatch << logs();
}

TEST_F(NoVnc17, LogsInShowsTheScreenTypesAndCarriesUnicodeTextBothWays) { screen_keys_and_clipboard(); }

class NoVnc17Direct : public NoVnc17 {
 protected:
  bool direct() const override { return true; }
};

// No websockify: wss:// to the server's browser port, VeNCrypt Plain inside its TLS.
TEST_F(NoVnc17Direct, ConnectsOverWssWithPlainAndDoesEverything) {
  screen_keys_and_clipboard();
  if (HasFatalFailure()) return;
  EXPECT_NE(served->server_log().find("connected"), std::string::npos);
  change_and_resize();
}

// A US keyboard in the browser typing into a French host over wss://: the symbols that need
// AltGr there (and the viewer's Shift lifted) and a letter on another key all arrive as typed.
TEST_F(NoVnc17Direct, TypesExactlyIntoAFrenchHost) {
  ASSERT_TRUE(wait_connected()) << "noVNC 1.7 did not connect" << logs();
  ASSERT_EQ(served->x({"setxkbmap", "fr"}).status, 0);
  std::this_thread::sleep_for(500ms);  // the host's keymap notice reaches the server's injector
  XRecorder recorder(served->display());
  ASSERT_TRUE(recorder.ok());
  browser->evaluate("rfb.focus()");
  struct Key {
    const char* key;
    const char* code;
    bool shift;
  };
  const Key keys[] = {{"a", "KeyA", false},         {"@", "Digit2", true},     {"#", "Digit3", true},
                      {"{", "BracketLeft", true},   {"}", "BracketRight", true}, {"|", "Backslash", true},
                      {"\\", "Backslash", false},  {"~", "Backquote", true},  {"\u00e9", "KeyE", false},
                      {"q", "KeyQ", false}};
  const json shift_down = {{"type", "keyDown"}, {"key", "Shift"}, {"code", "ShiftLeft"}, {"windowsVirtualKeyCode", 16}, {"modifiers", 8}};
  const json shift_up = {{"type", "keyUp"}, {"key", "Shift"}, {"code", "ShiftLeft"}, {"windowsVirtualKeyCode", 16}};
  for (const Key& k : keys) {
    const int modifiers = k.shift ? 8 : 0;
    if (k.shift) browser->call("Input.dispatchKeyEvent", shift_down);
    browser->call("Input.dispatchKeyEvent",
                  {{"type", "keyDown"}, {"key", k.key}, {"code", k.code}, {"text", k.key}, {"modifiers", modifiers}});
    browser->call("Input.dispatchKeyEvent", {{"type", "keyUp"}, {"key", k.key}, {"code", k.code}, {"modifiers", modifiers}});
    if (k.shift) browser->call("Input.dispatchKeyEvent", shift_up);
  }
  const std::string want = "a@#{}|\\~\u00e9q";
  EXPECT_TRUE(poll_until([&] { return recorder.text() == want; }, 10s)) << "typed '" << recorder.text() << "'" << logs();
}

}  // namespace
