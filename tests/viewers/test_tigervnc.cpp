// TigerVNC's xtigervncviewer against the headless host, each on its own Xvfb: the viewer's window
// must show the served screen, follow it, keep up with a size change, carry input and the text
// clipboard both ways, and stay connected.
#include <gtest/gtest.h>

#include "support/needs.h"

#include <cstdio>
#include <cstring>
#include <fstream>
#include <regex>
#include <thread>

#include "recorded_input.h"
#include "support/picture_window.h"
#include "viewers.h"

using namespace veralume::testing;
namespace fs = std::filesystem;
using namespace std::chrono_literals;

namespace {

bool have_tigervnc() {
  for (const char* p : {"xtigervncviewer", "vncpasswd", "xdotool", "xwd", "xclip", "xsetroot", "xlogo", "xrandr"})
    if (!have_program(p)) return false;
  return true;
}

#define REQUIRE_TIGERVNC()                                                         \
  VERALUME_NEED(have_tigervnc(), "TigerVNC viewer or X tools not installed")

struct SecurityCase {
  const char* security;
  std::vector<std::string> options;
  Tolerance tolerance;
};

void PrintTo(const SecurityCase& c, std::ostream* os) { *os << c.security; }

std::string asked(const TigerVncViewer& viewer) {
  std::string all;
  for (auto& q : viewer.questions()) all += "\n  '" + q + "'";
  std::string said = viewer.error().empty() ? "" : "the viewer showed an error window ('" + viewer.error() + "'); ";
  return said + (all.empty() ? "" : "questions answered on the way:" + all);
}

class TigerVncSecurity : public ::testing::TestWithParam<SecurityCase> {};

// One session per security type, as a person would start it: the server's certificate given as
// the viewer's CA, the password without prompts. Nothing may be asked (the certificate names the
// address dialled), the window must show the screen, follow a change and still be there later.
TEST_P(TigerVncSecurity, ShowsTheScreenFollowsItAndStaysConnected) {
  REQUIRE_TIGERVNC();
  const SecurityCase& c = GetParam();
  ServedDesktop served;
  ASSERT_TRUE(served.ok()) << served.server_log();
  TigerVncViewer viewer(served, c.security, c.options);
  ASSERT_TRUE(viewer.wait_for_desktop(30s)) << "no desktop window; " << asked(viewer) << "\nviewer:\n"
                                            << viewer.log() << "\nserver:\n"
                                            << served.server_log();
  EXPECT_TRUE(viewer.questions().empty()) << asked(viewer);

  std::string name = std::string("tigervnc-") + c.security;
  auto picture = [&] { return viewer.picture(); };
  auto mismatch = wait_for_same_picture(served, picture, c.tolerance, 15s, name);
  ASSERT_FALSE(mismatch) << *mismatch << "\nviewer:\n" << viewer.log() << "\nserver:\n" << served.server_log();

  ASSERT_TRUE(served.change()) << "the changed desktop never showed on the served display";
  mismatch = wait_for_same_picture(served, picture, c.tolerance, 15s, name + "-changed");
  ASSERT_FALSE(mismatch) << *mismatch << "\nviewer:\n" << viewer.log() << "\nserver:\n" << served.server_log();

  std::this_thread::sleep_for(3s);
  EXPECT_TRUE(viewer.connected()) << "viewer:\n" << viewer.log() << "\nserver:\n" << served.server_log();
  EXPECT_TRUE(served.server_running()) << served.server_log();
  EXPECT_FALSE(wait_for_same_picture(served, picture, c.tolerance, 5s, name + "-later"));
}

INSTANTIATE_TEST_SUITE_P(
    Viewer, TigerVncSecurity,
    ::testing::Values(
        // As installed: the viewer picks its encodings itself and may ask for JPEG.
        SecurityCase{"X509Plain", {}, Tolerance::jpeg()},
        // Lossless: Tight without JPEG must be exact.
        SecurityCase{"X509Vnc", {"-NoJPEG"}, Tolerance::lossless()},
        SecurityCase{"VncAuth", {"-NoJPEG", "-PreferredEncoding=Raw"}, Tolerance::lossless()}),
    [](const ::testing::TestParamInfo<SecurityCase>& info) { return std::string(info.param.security); });

// What the server has sent on its viewer connections so far, as the kernel counts it.
long bytes_sent(int port) {
  const std::string out =
      run_command({"ss", "-tinH", "state", "established", "( sport = :" + std::to_string(port) + " )"}, 10s).output;
  long total = 0;
  const std::regex sent(R"(bytes_sent:(\d+))");
  for (std::sregex_iterator it(out.begin(), out.end(), sent), end; it != end; ++it) total += std::stol((*it)[1]);
  return total;
}

// Without JPEG the viewer's own choice (Tight, first in its list) and ZRLE draw photo-like,
// text-like and few-colour windows exactly: the whole screen first, then what changes, on the
// zlib streams the first update started.
TEST(TigerVncLossless, TightAndZrleShowTheScreenExactly) {
  REQUIRE_TIGERVNC();
  for (const auto& [encoding, options] :
       {std::pair{"Tight", std::vector<std::string>{"-NoJPEG"}},
        std::pair{"ZRLE", std::vector<std::string>{"-NoJPEG", "-PreferredEncoding=ZRLE"}}}) {
    SCOPED_TRACE(encoding);
    ServedDesktop served;
    ASSERT_TRUE(served.ok()) << served.server_log();
    PictureWindow picture(served.display(), 300, 20, desktop_like_picture(320, 200));
    TigerVncViewer viewer(served, "VncAuth", options);
    ASSERT_TRUE(viewer.wait_for_desktop(30s)) << asked(viewer) << "\nviewer:\n" << viewer.log();
    const std::string name = std::string("tigervnc-lossless-") + encoding;
    auto shown = [&] { return viewer.picture(); };
    auto mismatch = wait_for_same_picture(served, shown, Tolerance::lossless(), 15s, name);
    ASSERT_FALSE(mismatch) << *mismatch << "\nviewer:\n" << viewer.log() << "\nserver:\n" << served.server_log();

    PictureWindow more(served.display(), 20, 250, desktop_like_picture(250, 150));
    ASSERT_TRUE(served.change()) << "the changed desktop never showed on the served display";
    mismatch = wait_for_same_picture(served, shown, Tolerance::lossless(), 15s, name + "-changed");
    ASSERT_FALSE(mismatch) << *mismatch << "\nviewer:\n" << viewer.log() << "\nserver:\n" << served.server_log();
    // Not Raw: the first update alone would be 1.2 MB in Raw.
    const long sent = bytes_sent(served.port());
    EXPECT_GT(sent, 0);
    EXPECT_LT(sent, 400'000) << "the server sent Raw?";
    EXPECT_TRUE(viewer.connected()) << viewer.log();
  }
}

// Pixels in `area` of the screen that the viewer's picture (its top left part) shows otherwise;
// nothing when the picture is smaller than the screen.
std::optional<long> differing_pixels(const RgbImage& shown, const RgbImage& screen, int x0, int y0, int w, int h) {
  if (shown.width < screen.width || shown.height < screen.height) return std::nullopt;
  long n = 0;
  for (int y = y0; y < y0 + h; ++y)
    for (int x = x0; x < x0 + w; ++x) n += std::memcmp(shown.at(x, y), screen.at(x, y), 3) != 0;
  return n;
}

// Rows `from` .. `from` + `height` - 1 of a picture.
RgbImage rows_of(const RgbImage& picture, int from, int height) {
  RgbImage out{picture.width, height, {}};
  out.rgb.assign(picture.at(0, from), picture.at(0, from) + static_cast<std::size_t>(picture.width) * height * 3);
  return out;
}

// TigerVNC as installed asks for Tight with JPEG (quality 8 on a fast link). Text beside a
// photo-like picture, in the same rows, must arrive exactly from the first picture on while
// the photo goes as JPEG; once the screen is still the photo is sent again exactly and the
// whole picture ends exact. Then another photo comes and, while the viewer still holds it
// approximately, everything scrolls up (the viewer copies what it holds): the still screen
// ends exact again.
TEST(TigerVncDefaults, TextBesideAPhotoIsExactAndAStillScreenEndsExact) {
  REQUIRE_TIGERVNC();
  ServedDesktop served;
  ASSERT_TRUE(served.ok()) << served.server_log();
  // Photo-like, text and few-colour blocks side by side, each a third of 480 pixels.
  const RgbImage desktop = desktop_like_picture(480, 240);
  auto window = std::make_unique<PictureWindow>(served.display(), 100, 200, desktop);
  TigerVncViewer viewer(served, "X509Plain");
  ASSERT_TRUE(viewer.wait_for_desktop(30s)) << asked(viewer) << "\nviewer:\n" << viewer.log();
  // The text third from the first 16-pixel block wholly inside it, and the photo third.
  constexpr int TX = 272, TY = 200, TW = 146, TH = 240;
  constexpr int PX = 100, PW = 160;

  const RgbImage screen = served.screen();
  bool text_exact = false, photo_lossy = false;
  long text_wrong = -1;
  // Once the viewer shows the picture at all, the text in it is exact each time we look, until
  // the whole picture is.
  const bool settled = poll_until(
      [&] {
        const std::optional<RgbImage> shown = viewer.picture();
        if (!shown) return false;
        const auto photo_wrong = differing_pixels(*shown, screen, PX, TY, PW, TH);
        if (!photo_wrong) return false;
        const double near = picture_difference(rows_of(*shown, TY, TH), rows_of(screen, TY, TH)).value_or(99);
        if (near > 8) return false;  // the picture is not there yet
        text_wrong = *differing_pixels(*shown, screen, TX, TY, TW, TH);
        text_exact = text_wrong == 0;
        if (*photo_wrong > 0) photo_lossy = true;
        return !text_exact || *differing_pixels(*shown, screen, 0, 0, screen.width, screen.height) == 0;
      },
      20s, 100ms);
  EXPECT_TRUE(text_exact) << text_wrong << " pixels of the text differ\nserver:\n" << served.server_log();
  EXPECT_TRUE(settled) << "the still screen never ended exact";
  auto mismatch =
      wait_for_same_picture(served, [&] { return viewer.picture(); }, Tolerance::lossless(), 5s, "tigervnc-defaults");
  EXPECT_FALSE(mismatch) << *mismatch << "\nviewer:\n" << viewer.log() << "\nserver:\n" << served.server_log();
  // The viewer did take JPEG: the photo was approximate for a while.
  EXPECT_TRUE(photo_lossy) << "the photo arrived exactly at once: did the viewer ask for JPEG?";

  // Another photo (the picture of another height), and a moment later everything moves up by
  // 20 rows: the rows of the next picture in a window over the last.
  const RgbImage other = desktop_like_picture(480, 300);
  auto show = [&](const RgbImage& picture) {
    window = std::make_unique<PictureWindow>(served.display(), 100, 200, picture);
    return poll_until(
        [&] {
          const RgbImage now = served.screen();
          return std::memcmp(now.at(100, 200), picture.at(0, 0), 480 * 3) == 0 &&
                 std::memcmp(now.at(100, 439), picture.at(0, 239), 480 * 3) == 0;
        },
        10s, 20ms);
  };
  ASSERT_TRUE(show(rows_of(other, 0, 240)));
  std::this_thread::sleep_for(300ms);
  ASSERT_TRUE(show(rows_of(other, 20, 240)));
  mismatch = wait_for_same_picture(served, [&] { return viewer.picture(); }, Tolerance::lossless(), 10s,
                                   "tigervnc-defaults-scrolled");
  EXPECT_FALSE(mismatch) << *mismatch << "\nviewer:\n" << viewer.log() << "\nserver:\n" << served.server_log();
  EXPECT_TRUE(viewer.connected()) << viewer.log();
}

class TigerVncSession : public ::testing::Test {
 protected:
  void start(int width = 640, int height = 480) {
    served = std::make_unique<ServedDesktop>(width, height);
    ASSERT_TRUE(served->ok()) << served->server_log();
    viewer = std::make_unique<TigerVncViewer>(*served, "X509Vnc", std::vector<std::string>{"-NoJPEG"});
    ASSERT_TRUE(viewer->wait_for_desktop(30s)) << asked(*viewer) << "\nviewer:\n" << viewer->log() << "\nserver:\n" << served->server_log();
  }
  std::string logs() const { return "\nviewer:\n" + viewer->log() + "\nserver:\n" + served->server_log(); }
  std::optional<std::string> same_picture(const std::string& name) {
    return wait_for_same_picture(*served, [&] { return viewer->picture(); }, Tolerance::lossless(), 15s,
                                 "tigervnc-" + name);
  }
  // Owns the clipboard of `display` with `text` until the test ends.
  void copy(const std::string& display, const std::string& text) {
    fs::path source = files.path() / ("copy" + std::to_string(copies.size()));
    std::ofstream(source, std::ios::binary) << text;
    copies.push_back(std::make_unique<ChildProcess>(
        std::vector<std::string>{"xclip", "-quiet", "-selection", "clipboard", "-i", source.string()},
        std::map<std::string, std::string>{{"DISPLAY", display}}));
  }
  static std::string paste(const std::string& display) {
    return run_command({"xclip", "-o", "-selection", "clipboard", "-t", "UTF8_STRING"}, 5s, {{"DISPLAY", display}}).output;
  }

  std::unique_ptr<ServedDesktop> served;
  std::unique_ptr<TigerVncViewer> viewer;
  TempDir files{"veralume-clip"};
  std::vector<std::unique_ptr<ChildProcess>> copies;
};

// Text copied on either side is pasteable on the other; Latin-1 text keeps its accents.
TEST_F(TigerVncSession, TextClipboardBothWays) {
  REQUIRE_TIGERVNC();
  ASSERT_NO_FATAL_FAILURE(start());
  // The viewer takes the server's clipboard and offers its own while its window has the focus,
  // as when a person works in it.
  viewer->x({"xdotool", "windowfocus", "--sync", viewer->window()});
  const std::string from_host = "copied on the host: Grüße, señor";
  copy(served->display(), from_host);
  EXPECT_TRUE(poll_until([&] { return paste(viewer->display()) == from_host; }, 10s))
      << "the viewer's clipboard holds '" << paste(viewer->display()) << "'" << logs();

  const std::string from_viewer = "copied in the viewer: Straße à côté";
  copy(viewer->display(), from_viewer);
  EXPECT_TRUE(poll_until([&] { return paste(served->display()) == from_viewer; }, 10s))
      << "the host's clipboard holds '" << paste(served->display()) << "'" << logs();
  EXPECT_TRUE(viewer->connected()) << logs();
}

// Text outside Latin-1 (Cyrillic, an emoji, a check mark, curly quotes, dashes, an ellipsis) and
// several lines cross the extended clipboard byte for byte as UTF-8. Line ends travel as CR LF:
// the viewer keeps LF, and the host gets LF for the viewer's CR LF.
TEST_F(TigerVncSession, UnicodeClipboardBothWays) {
  REQUIRE_TIGERVNC();
  ASSERT_NO_FATAL_FAILURE(start());
  viewer->x({"xdotool", "windowfocus", "--sync", viewer->window()});
  copy(served->display(), "Grüße Привет 😀 ✓\r\n’ “ ” – — …\nend");
  const std::string on_viewer = "Grüße Привет 😀 ✓\n’ “ ” – — …\nend";
  EXPECT_TRUE(poll_until([&] { return paste(viewer->display()) == on_viewer; }, 10s))
      << "the viewer's clipboard holds '" << paste(viewer->display()) << "'" << logs();

  copy(viewer->display(), "Ünïcødé Привет 😀 ’ “ ” – — …\nline two\r\nline three");
  const std::string on_host = "Ünïcødé Привет 😀 ’ “ ” – — …\nline two\nline three";
  EXPECT_TRUE(poll_until([&] { return paste(served->display()) == on_host; }, 10s))
      << "the host's clipboard holds '" << paste(served->display()) << "'" << logs();
  EXPECT_TRUE(viewer->connected()) << logs();
}

// The served screen shrinks and grows back (xrandr on the served Xvfb): the viewer's window
// takes each size and shows the right picture.
TEST_F(TigerVncSession, FollowsAScreenSizeChange) {
  REQUIRE_TIGERVNC();
  ASSERT_NO_FATAL_FAILURE(start(800, 600));
  auto mismatch = same_picture("800x600");
  ASSERT_FALSE(mismatch) << *mismatch << logs();
  for (auto [w, h] : {std::pair{640, 480}, std::pair{800, 600}}) {
    std::string size = std::to_string(w) + "x" + std::to_string(h);
    SCOPED_TRACE(size);
    served->x({"xrandr", "--fb", size});  // Xvfb resizes even when xrandr complains about its output
    ASSERT_EQ(served->screen().width, w) << "Xvfb did not resize";
    EXPECT_TRUE(poll_until([&] { return viewer->window_size() == std::pair{w, h}; }, 15s))
        << "window is " << (viewer->window_size() ? std::to_string(viewer->window_size()->first) + "x" +
                                                        std::to_string(viewer->window_size()->second)
                                                  : "gone")
        << logs();
    mismatch = same_picture("resized-" + size);
    EXPECT_FALSE(mismatch) << *mismatch << logs();
  }
  EXPECT_TRUE(viewer->connected()) << logs();
}

// The pointer and the keyboard of the viewer drive the host: a recording window on the served
// display sees the motion, the click and the typed text.
TEST_F(TigerVncSession, PointerAndKeysReachTheHost) {
  REQUIRE_TIGERVNC();
  ASSERT_NO_FATAL_FAILURE(start());
  XRecorder recorder(served->display());
  ASSERT_TRUE(recorder.ok());
  viewer->x({"xdotool", "windowfocus", "--sync", viewer->window()});
  viewer->x({"xdotool", "mousemove", "--window", viewer->window(), "123", "234", "click", "1"});
  EXPECT_TRUE(recorder.wait_for([](const auto& events) { return clicked_at(events, 123, 234); }, 10s))
      << "the host's pointer: " << describe_pointer(recorder.events()) << logs();
  viewer->x({"xdotool", "type", "--delay", "20", "Hi, there!"});
  EXPECT_TRUE(poll_until([&] { return recorder.text() == "Hi, there!"; }, 10s))
      << "typed '" << recorder.text() << "'" << logs();
  EXPECT_TRUE(viewer->connected()) << logs();
}

// TigerVNC switches continuous updates on once its first update is complete: from then on the
// server pushes changes and the viewer stops asking. The viewer must still follow every change,
// and the server's own count (logged when the session ends) must show updates pushed and no
// request from the viewer meanwhile.
TEST_F(TigerVncSession, ContinuousUpdatesKeepItCurrentWithoutRequests) {
  REQUIRE_TIGERVNC();
  ASSERT_NO_FATAL_FAILURE(start());
  auto mismatch = same_picture("continuous-start");
  ASSERT_FALSE(mismatch) << *mismatch << logs();
  ASSERT_TRUE(poll_until([&] { return served->server_log().find("continuous updates on") != std::string::npos; }, 10s))
      << logs();
  ASSERT_TRUE(served->change()) << "the changed desktop never showed on the served display";
  mismatch = same_picture("continuous-changed");
  ASSERT_FALSE(mismatch) << *mismatch << logs();
  served->x({"xsetroot", "-solid", "#4f6c2d"});
  mismatch = same_picture("continuous-changed-again");
  ASSERT_FALSE(mismatch) << *mismatch << logs();
  EXPECT_TRUE(viewer->connected()) << logs();

  viewer.reset();  // the session ends and the server sums up
  std::string line;
  ASSERT_TRUE(poll_until(
      [&] {
        const std::string log = served->server_log();
        const auto at = log.find("continuous updates off (");
        if (at == std::string::npos) return false;
        line = log.substr(at, log.find('\n', at) - at);
        return true;
      },
      10s))
      << served->server_log();
  unsigned long long pushed = 0, requests = 0;
  ASSERT_EQ(std::sscanf(line.c_str(), "continuous updates off (%llu pushed, %llu requests meanwhile)", &pushed, &requests), 2)
      << line;
  EXPECT_GE(pushed, 2u) << line;
  EXPECT_EQ(requests, 0u) << line;
}

// The viewer draws what the Cursor pseudo-encoding carries: colours and a one-bit mask. Pixels
// the host draws fully opaque or fully transparent must be the same; translucent edges of a
// themed pointer may go either way.
bool same_pointer(const PointerImage& shown, const PointerImage& host) {
  if (shown.width != host.width || shown.height != host.height || shown.hot_x != host.hot_x ||
      shown.hot_y != host.hot_y || shown.argb.size() != host.argb.size())
    return false;
  for (std::size_t i = 0; i < host.argb.size(); ++i) {
    std::uint32_t alpha = host.argb[i] >> 24;
    if ((alpha == 0xff || alpha == 0) && shown.argb[i] != host.argb[i]) return false;
  }
  return true;
}

// The host's pointer shape reaches the viewer (Cursor pseudo-encoding), which draws it as its own
// pointer over its window: the viewer's display shows the host's pointer image, and follows when
// the host's pointer changes shape.
TEST_F(TigerVncSession, ShowsTheHostPointer) {
  REQUIRE_TIGERVNC();
  ASSERT_NO_FATAL_FAILURE(start());
  // The viewer's pointer over its window (which moves the host's pointer there too).
  viewer->x({"xdotool", "windowfocus", "--sync", viewer->window()});
  viewer->x({"xdotool", "mousemove", "--window", viewer->window(), "400", "400"});
  std::unique_ptr<RootPointerShape> shape;
  for (int glyph : {150 /* watch */, 34 /* crosshair */}) {
    SCOPED_TRACE("cursor font glyph " + std::to_string(glyph));
    shape = std::make_unique<RootPointerShape>(served->display(), glyph);
    std::optional<PointerImage> host = pointer_image(served->display());
    ASSERT_TRUE(host && host->width > 0);
    std::optional<PointerImage> shown;
    EXPECT_TRUE(poll_until(
        [&] {
          host = pointer_image(served->display());
          shown = pointer_image(viewer->display());
          return shown && host && same_pointer(*shown, *host);
        },
        10s))
        << "the host shows a " << host->width << "x" << host->height << " pointer, hot spot " << host->hot_x << ","
        << host->hot_y << "; the viewer shows "
        << (shown ? std::to_string(shown->width) + "x" + std::to_string(shown->height) + ", hot spot " +
                        std::to_string(shown->hot_x) + "," + std::to_string(shown->hot_y)
                  : "none")
        << logs();
  }
  EXPECT_TRUE(viewer->connected()) << logs();
}

}  // namespace
