// Typing through TigerVNC's xtigervncviewer into hosts with other keyboard layouts: a viewer with
// a US keyboard (xdotool types on its display) and a host X server whose layout setxkbmap sets.
// What counts is what a focused X client on the host receives.
#include <gtest/gtest.h>

#include "support/needs.h"

#include <cstdio>
#include <set>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include "common/rfb.h"
#include "common/utf8.h"
#include "recorded_input.h"
#include "viewers.h"

using namespace veralume::testing;
using namespace std::chrono_literals;

namespace {

bool have_tools() {
  for (const char* p : {"xtigervncviewer", "vncpasswd", "xdotool", "setxkbmap", "xmodmap"})
    if (!have_program(p)) return false;
  return true;
}

#define REQUIRE_TOOLS() \
  VERALUME_NEED(have_tools(), "TigerVNC viewer or X tools not installed")

// Every printable ASCII character, then a few a US keyboard does not have.
const std::string kText = [] {
  std::string text;
  for (char c = 0x20; c < 0x7F; ++c) text.push_back(c);
  return text + " \u00e9 \u00e0 \u00e7 \u20ac \u00df";
}();

// A host whose keymap setxkbmap sets, and a TigerVNC viewer on its own display.
class TigerVncKeys : public ::testing::Test {
 protected:
  void start(const std::vector<std::string>& server_flags) {
    served = std::make_unique<ServedDesktop>(640, 480, server_flags);
    ASSERT_TRUE(served->ok()) << served->server_log();
    recorder = std::make_unique<XRecorder>(served->display());
    ASSERT_TRUE(recorder->ok());
    viewer = std::make_unique<TigerVncViewer>(*served, "X509Vnc", std::vector<std::string>{"-NoJPEG"});
    ASSERT_TRUE(viewer->wait_for_desktop(30s)) << logs();
    viewer->x({"xdotool", "windowfocus", "--sync", viewer->window()});
  }
  // The clients on each display (the server's injector, the viewer, xdotool) take the new map
  // when their next events arrive: a moment is left for that.
  void host_layout(const std::string& name) {
    auto r = served->x({"setxkbmap", name});
    ASSERT_EQ(r.status, 0) << r.output;
    std::this_thread::sleep_for(300ms);
  }
  void viewer_layout(const std::string& name) {
    auto r = viewer->x({"setxkbmap", name});
    ASSERT_EQ(r.status, 0) << r.output;
    std::this_thread::sleep_for(300ms);
  }
  // Puts every character of `text` that the viewer's keymap lacks on an empty key of it. xdotool
  // would otherwise map each such character onto a scratch key just for its keystroke and take
  // it away again at once, and the viewer, looking the key up a moment later, finds nothing
  // there and drops it ("No symbol for key code"): the viewer's loss, not the host's.
  void bind_missing_on_viewer(const std::string& text) {
    std::set<std::uint32_t> present;
    std::vector<int> empty;
    std::istringstream lines(viewer->x({"xmodmap", "-pk"}).output);
    std::string line;
    while (std::getline(lines, line)) {
      std::istringstream words(line);
      int keycode = 0;
      if (!(words >> keycode)) continue;
      bool any = false;
      for (std::string word; words >> word;) {
        if (word.rfind("0x", 0) != 0) continue;
        const auto value = static_cast<std::uint32_t>(std::stoul(word, nullptr, 16));
        if (value == 0) continue;
        present.insert(value);
        any = true;
      }
      if (!any && keycode > 8) empty.push_back(keycode);
    }
    std::vector<std::string> expressions;
    for (std::size_t i = 0; i < text.size();) {
      char32_t ch = 0;
      const auto lead = static_cast<unsigned char>(text[i]);
      const int length = lead < 0x80 ? 1 : lead < 0xE0 ? 2 : lead < 0xF0 ? 3 : 4;
      ch = length == 1 ? lead : lead & (0x3F >> (length - 1));
      for (int k = 1; k < length; ++k) ch = (ch << 6) | (static_cast<unsigned char>(text[i + k]) & 0x3F);
      i += length;
      const std::uint32_t keysym = ch == U'\u20ac' ? 0x20AC : veralume::rfb::char_to_keysym(ch);
      if (ch < 0x20 || present.count(keysym) || empty.empty()) continue;
      char hex[16];
      std::snprintf(hex, sizeof hex, "0x%04x", keysym);
      expressions.push_back("keycode " + std::to_string(empty.back()) + " = " + hex + " " + hex);
      empty.pop_back();
      present.insert(keysym);
    }
    for (const auto& e : expressions) viewer->x({"xmodmap", "-e", e});
    std::this_thread::sleep_for(300ms);
  }
  // Types `text` on the viewer and waits for the host's client to have it all.
  std::string typed(const std::string& text) {
    bind_missing_on_viewer(text);
    recorder->clear();
    viewer->x({"xdotool", "type", "--delay", "12", text});
    poll_until([&] { return recorder->text().size() >= text.size(); }, 20s, 50ms);
    std::this_thread::sleep_for(200ms);  // anything extra would show now
    return recorder->text();
  }
  std::string logs() const {
    return "\nviewer:\n" + (viewer ? viewer->log() : "") + "\nserver:\n" + (served ? served->server_log() : "");
  }

  std::unique_ptr<ServedDesktop> served;
  std::unique_ptr<XRecorder> recorder;
  std::unique_ptr<TigerVncViewer> viewer;
};

// By keysym: the host's layout decides which keys and modifiers type each character.
TEST_F(TigerVncKeys, EveryCharacterArrivesOnUsFrenchGermanAndUkHosts) {
  REQUIRE_TOOLS();
  start({});
  for (const char* layout : {"fr", "de", "gb", "us"}) {
    SCOPED_TRACE(layout);
    host_layout(layout);
    EXPECT_EQ(typed(kText), kText) << logs();
    EXPECT_EQ(recorder->keys_down(), std::vector<int>{});
  }
  EXPECT_TRUE(viewer->connected()) << logs();
}

// The characters a dead key and a letter make, as an X input method composes them (the few
// this test needs), followed by what the other presses typed.
std::string composed(const std::vector<XInputEvent>& events) {
  std::string out;
  std::uint32_t dead = 0;
  for (const auto& e : events) {
    if (e.kind != XInputEvent::key_press) continue;
    if (e.keysym >= 0xFE50 && e.keysym <= 0xFE8F) {
      dead = e.keysym;
      continue;
    }
    auto ch = keysym_char(e.keysym);
    if (!ch) continue;
    if (dead == 0xFE52 && *ch == U'e') ch = U'\u00ea';  // dead_circumflex + e
    if (dead == 0xFE57 && *ch == U'e') ch = U'\u00eb';  // dead_diaeresis + e
    dead = 0;
    veralume::append_utf8(out, *ch);
  }
  return out;
}

// By position: viewer and host share the layout, the server sends the host's key at each scan
// code, and the host's layout does the rest: the same exact text, and a dead key followed by a
// letter composes.
TEST_F(TigerVncKeys, KeysByPositionWithTheHostsLayoutOnTheViewer) {
  REQUIRE_TOOLS();
  start({"--keys-by-position"});
  // The keys are the host's: with a US viewer and a French host, the key a US keyboard labels Q
  // types the French A.
  host_layout("fr");
  EXPECT_EQ(typed("q"), "a") << logs();
  for (const char* layout : {"fr", "de"}) {
    SCOPED_TRACE(layout);
    host_layout(layout);
    viewer_layout(layout);
    EXPECT_EQ(typed(kText), kText) << logs();
    EXPECT_EQ(recorder->keys_down(), std::vector<int>{});
  }
  host_layout("fr");
  viewer_layout("fr");
  recorder->clear();
  viewer->x({"xdotool", "key", "--delay", "30", "dead_circumflex", "e", "dead_diaeresis", "e"});
  EXPECT_TRUE(poll_until([&] { return composed(recorder->events()) == "\u00ea\u00eb"; }, 10s, 50ms))
      << "composed '" << composed(recorder->events()) << "'" << logs();
  // The dead keys came through their own keys, as scan codes: the host's circumflex key (34).
  bool by_key = false;
  for (const auto& e : recorder->events()) by_key = by_key || (e.kind == XInputEvent::key_press && e.keycode == 34);
  EXPECT_TRUE(by_key);
  EXPECT_TRUE(viewer->connected()) << logs();
}

}  // namespace
