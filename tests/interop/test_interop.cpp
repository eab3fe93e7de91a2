// libvncclient against veralume-server sharing a private Xvfb display: what the viewer decodes
// must match what the X server shows.
#include <gtest/gtest.h>

#include <signal.h>

#include <algorithm>

#include <filesystem>
#include <fstream>
#include <regex>

#include "support/picture_window.h"
#include "support/process.h"
#include "support/xwd.h"

using namespace veralume::testing;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPassword = "interop-secret-1";

class InteropTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() {
    xvfb_ = new XvfbServer(640, 480);
    ASSERT_TRUE(xvfb_->ok()) << "Xvfb did not start";
    home_ = fs::temp_directory_path() / ("veralume-interop-" + std::to_string(getpid()));
    fs::create_directories(home_);
    // Known, static content: a solid background and a patterned window.
    run_command({"xsetroot", "-display", xvfb_->display(), "-solid", "#2d4f6c"});
    drawing_ = new ChildProcess({"xlogo", "-display", xvfb_->display(), "-geometry", "200x150+40+30",
                                 "-bg", "#f0e040", "-fg", "#a01010"});
    // Photo-like, text-like and few-colour areas, for the encodings that tell them apart.
    picture_ = new PictureWindow(xvfb_->display(), 300, 20, desktop_like_picture(320, 200));
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    port_ = free_tcp_port();
    server_ = new ChildProcess({VERALUME_SERVER_BIN, "--listen", "local", "--port", std::to_string(port_),
                                "--allow-insecure", "--no-keep-awake", "--no-clipboard"},
                               {{"HOME", home_.string()},
                                {"DISPLAY", xvfb_->display()},
                                {"VERALUME_PASSWORD", kPassword}});
    ASSERT_TRUE(server_->wait_for_output("Listening on", std::chrono::seconds(30))) << server_->output();
  }
  static void TearDownTestSuite() {
    delete server_;
    delete picture_;
    delete drawing_;
    delete xvfb_;
    fs::remove_all(home_);
  }

  // Runs the probe with the given options; returns its exit status and output.
  static CommandResult probe(std::vector<std::string> args) {
    std::vector<std::string> argv{VNC_PROBE, "127.0.0.1:" + std::to_string(port_), "--password", kPassword,
                                  "--auth", "vnc"};
    argv.insert(argv.end(), args.begin(), args.end());
    return run_command(argv, std::chrono::seconds(40));
  }

  static fs::path out(const std::string& name) { return home_ / name; }
  void move_window_and_compare(const std::string& title, const std::vector<std::pair<int, int>>& steps);
  std::string moved_output_;  // what the viewer printed in move_window_and_compare

  static inline XvfbServer* xvfb_ = nullptr;
  static inline ChildProcess* drawing_ = nullptr;
  static inline PictureWindow* picture_ = nullptr;
  static inline ChildProcess* server_ = nullptr;
  static inline fs::path home_;
  static inline int port_ = 0;
};

// Expected colour of a viewer with fewer bits per component: the server scales each 8-bit
// component down (c * max / 255), the probe scales it back up (v * 255 / max).
RgbImage quantise(const RgbImage& img, int rmax, int gmax, int bmax) {
  RgbImage q = img;
  int max[3] = {rmax, gmax, bmax};
  for (std::size_t i = 0; i < q.rgb.size(); ++i) {
    int m = max[i % 3];
    q.rgb[i] = static_cast<std::uint8_t>((q.rgb[i] * m / 255) * 255 / m);
  }
  return q;
}

TEST_F(InteropTest, LosslessEncodingsMatchTheScreenExactly) {
  RgbImage screen = screenshot(xvfb_->display());
  struct Case {
    const char* encodings;
    const char* format;
    int rmax, gmax, bmax;
  } cases[] = {
      {"raw", "rgb888", 255, 255, 255},
      {"zlib raw", "rgb888", 255, 255, 255},
      {"raw", "rgb565", 31, 63, 31},
      {"zlib", "bgr233", 7, 7, 3},
      // Lossless Tight (fill, palettes, basic data) and ZRLE (all its kinds of tile).
      {"tight", "rgb888", 255, 255, 255},
      {"tight", "rgb565", 31, 63, 31},
      {"tight", "bgr233", 7, 7, 3},
      {"zrle tight", "rgb888", 255, 255, 255},
      {"zrle", "rgb565", 31, 63, 31},
      {"zrle", "bgr233", 7, 7, 3},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.encodings) + " / " + c.format);
    fs::path ppm = out(std::string("probe-") + c.format + ".ppm");
    // With the pointer as Cursor pseudo-rectangles the frame holds the screen alone.
    auto r = probe({"--encodings", c.encodings, "--format", c.format, "--no-jpeg", "--stats", "--out", ppm.string()});
    ASSERT_EQ(r.status, 0) << r.output;
    // Anything but Raw and Zlib compresses this screen to a fraction of its pixels.
    std::smatch bytes;
    ASSERT_TRUE(std::regex_search(r.output, bytes, std::regex(R"(bytes (\d+))"))) << r.output;
    const long raw_size = 640L * 480 * (c.rmax == 255 ? 4 : c.rmax == 31 ? 2 : 1);
    if (std::string(c.encodings).find("zlib") == std::string::npos && std::string(c.encodings) != "raw") {
      EXPECT_LT(std::stol(bytes[1]), raw_size / 4) << r.output;
    }
    RgbImage got = read_ppm(ppm);
    RgbImage want = quantise(screen, c.rmax, c.gmax, c.bmax);
    ASSERT_EQ(got.width, want.width);
    ASSERT_EQ(got.height, want.height);
    EXPECT_EQ(mean_abs_diff(got, want), 0.0);
  }
}

// The viewer's zlib streams go on from one update to the next: a window opened after the first
// update arrives as an incremental update that must decode exactly too.
TEST_F(InteropTest, LosslessTightAndZrleStayExactAcrossUpdates) {
  for (const char* encodings : {"tight", "zrle"}) {
    SCOPED_TRACE(encodings);
    fs::path ppm = out(std::string("probe-updates-") + encodings + ".ppm");
    ChildProcess viewer({VNC_PROBE, "127.0.0.1:" + std::to_string(port_), "--password", kPassword, "--auth", "vnc",
                         "--encodings", encodings, "--no-jpeg", "--updates", "2", "--seconds", "20", "--out",
                         ppm.string()});
    ASSERT_TRUE(viewer.wait_for_output("update 1 done", std::chrono::seconds(20))) << viewer.output();
    PictureWindow extra(xvfb_->display(), 20, 250, desktop_like_picture(250, 150));
    auto status = viewer.wait(std::chrono::seconds(25));
    ASSERT_TRUE(status.has_value());
    ASSERT_EQ(*status, 0) << viewer.output();
    RgbImage screen = screenshot(xvfb_->display());
    RgbImage got = read_ppm(ppm);
    ASSERT_EQ(got.width, screen.width);
    EXPECT_EQ(mean_abs_diff(got, screen), 0.0);
    EXPECT_EQ(screen.at(25, 255)[0], desktop_like_picture(250, 150).at(5, 5)[0]) << "the window did not show";
  }
}

TEST_F(InteropTest, TightJpegIsCloseToTheScreen) {
  RgbImage screen = screenshot(xvfb_->display());
  fs::path ppm = out("probe-tight.ppm");
  auto r = probe({"--encodings", "tight", "--quality", "8", "--out", ppm.string()});
  ASSERT_EQ(r.status, 0) << r.output;
  RgbImage got = read_ppm(ppm);
  ASSERT_EQ(got.width, screen.width);
  EXPECT_LT(mean_abs_diff(got, screen), 3.0);
}

TEST_F(InteropTest, DesktopNameAndSizeAreAnnounced) {
  auto r = probe({"--encodings", "raw"});
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_TRUE(std::regex_search(r.output, std::regex(R"(connected 640x480 name=Veralume on \S+)"))) << r.output;
}

TEST_F(InteropTest, ChangeOnTheDisplayArrivesAsAnIncrementalUpdate) {
  // The probe waits for a second update; a new window drawn meanwhile must produce it.
  ChildProcess viewer({VNC_PROBE, "127.0.0.1:" + std::to_string(port_), "--password", kPassword, "--auth", "vnc", "--encodings",
                       "zlib raw", "--updates", "2", "--seconds", "20", "--rects"});
  ASSERT_TRUE(viewer.wait_for_output("update 1 done", std::chrono::seconds(20))) << viewer.output();
  ChildProcess extra({"xlogo", "-display", xvfb_->display(), "-geometry", "100x100+400+300"});
  auto status = viewer.wait(std::chrono::seconds(25));
  ASSERT_TRUE(status.has_value());
  ASSERT_EQ(*status, 0) << viewer.output();
  // The rectangles of the second update must cover the new window (400, 300, 100 x 100).
  std::regex rect(R"(rect (\d+) (\d+) (\d+) (\d+))");
  std::string out = viewer.output();
  int covered = 0;
  for (std::sregex_iterator it(out.begin(), out.end(), rect), end; it != end; ++it) {
    int x = std::stoi((*it)[1]), y = std::stoi((*it)[2]), w = std::stoi((*it)[3]), h = std::stoi((*it)[4]);
    EXPECT_FALSE(x == 0 && y == 0 && w == 640 && h == 480) << "a full frame, not an incremental update";
    for (int py = 300; py < 400; py += 10)
      for (int px = 400; px < 500; px += 10)
        if (px >= x && px < x + w && py >= y && py < y + h) ++covered;
  }
  EXPECT_EQ(covered, 100) << out;
}

TEST_F(InteropTest, WrongPasswordIsRefused) {
  auto r = run_command({VNC_PROBE, "127.0.0.1:" + std::to_string(port_), "--password", "not-the-password",
                        "--auth", "vnc", "--encodings", "raw", "--seconds", "5"},
                       std::chrono::seconds(30));
  EXPECT_NE(r.status, 0) << r.output;
}

TEST_F(InteropTest, PointerIsDrawnIntoTheFrameOfAViewerWithoutCursorSupport) {
  ASSERT_EQ(run_command({"xdotool", "mousemove", "500", "400"}, std::chrono::seconds(10),
                        {{"DISPLAY", xvfb_->display()}})
                .status,
            0);
  RgbImage screen = screenshot(xvfb_->display());  // X screenshots leave the pointer out
  fs::path ppm = out("probe-pointer.ppm");
  auto r = probe({"--encodings", "raw", "--no-cursor", "--out", ppm.string()});
  ASSERT_EQ(r.status, 0) << r.output;
  RgbImage got = read_ppm(ppm);
  ASSERT_EQ(got.width, screen.width);
  ASSERT_EQ(got.height, screen.height);
  // Every differing pixel is the pointer's, near where the pointer is; and there are some.
  int differing = 0, elsewhere = 0;
  for (int y = 0; y < got.height; ++y) {
    for (int x = 0; x < got.width; ++x) {
      if (std::equal(got.at(x, y), got.at(x, y) + 3, screen.at(x, y))) continue;
      ++differing;
      if (std::abs(x - 500) > 32 || std::abs(y - 400) > 32) ++elsewhere;
    }
  }
  EXPECT_GT(differing, 20) << "no pointer in the frame";
  EXPECT_EQ(elsewhere, 0);
}

// On a still screen the capture hands out the same frame again: a pointer drawn into it must
// still follow the host's.
TEST_F(InteropTest, DrawnPointerMovesOnAStillScreen) {
  ASSERT_EQ(run_command({"xdotool", "mousemove", "100", "100"}, std::chrono::seconds(10),
                        {{"DISPLAY", xvfb_->display()}})
                .status,
            0);
  ChildProcess viewer({VNC_PROBE, "127.0.0.1:" + std::to_string(port_), "--password", kPassword, "--auth", "vnc",
                       "--encodings", "raw", "--no-cursor", "--updates", "2", "--seconds", "20", "--rects"});
  ASSERT_TRUE(viewer.wait_for_output("update 1 done", std::chrono::seconds(20))) << viewer.output();
  ASSERT_EQ(run_command({"xdotool", "mousemove", "500", "400"}, std::chrono::seconds(10),
                        {{"DISPLAY", xvfb_->display()}})
                .status,
            0);
  auto status = viewer.wait(std::chrono::seconds(25));
  ASSERT_TRUE(status.has_value());
  ASSERT_EQ(*status, 0) << viewer.output();
  std::regex rect(R"(rect (\d+) (\d+) (\d+) (\d+))");
  std::string out = viewer.output();
  bool old_place = false, new_place = false;
  for (std::sregex_iterator it(out.begin(), out.end(), rect), end; it != end; ++it) {
    int x = std::stoi((*it)[1]), y = std::stoi((*it)[2]), w = std::stoi((*it)[3]), h = std::stoi((*it)[4]);
    old_place |= 100 >= x && 100 < x + w && 100 >= y && 100 < y + h;
    new_place |= 500 >= x && 500 < x + w && 400 >= y && 400 < y + h;
  }
  EXPECT_TRUE(old_place && new_place) << out;
}

TEST_F(InteropTest, PointerShapeAndPositionReachAViewerWithCursorSupport) {
  ChildProcess viewer({VNC_PROBE, "127.0.0.1:" + std::to_string(port_), "--password", kPassword, "--auth", "vnc",
                       "--encodings", "raw", "--cursor", "--updates", "100", "--seconds", "15"});
  ASSERT_TRUE(viewer.wait_for_output("cursor ", std::chrono::seconds(10))) << viewer.output();
  EXPECT_TRUE(std::regex_search(viewer.output(), std::regex(R"(cursor [1-9]\d*x[1-9]\d* hot \d+,\d+)")))
      << viewer.output();
  run_command({"xdotool", "mousemove", "300", "200"}, std::chrono::seconds(10), {{"DISPLAY", xvfb_->display()}});
  EXPECT_TRUE(viewer.wait_for_output("pointer 300 200", std::chrono::seconds(10))) << viewer.output();
}

// A window moved on the screen is content that moved: the server sends it as CopyRect, and
// what libvncclient shows once everything has arrived must be exactly the screen.
void InteropTest::move_window_and_compare(const std::string& title, const std::vector<std::pair<int, int>>& steps) {
  ChildProcess window({"xlogo", "-display", xvfb_->display(), "-geometry", "160x120+420+40", "-title", title, "-bg",
                       "#40e0f0", "-fg", "#1010a0"});
  std::string id;
  for (int tries = 0; tries < 50 && id.empty(); ++tries) {
    auto r = run_command({"xdotool", "search", "--name", title}, std::chrono::seconds(5),
                         {{"DISPLAY", xvfb_->display()}});
    if (r.status == 0) id = r.output.substr(0, r.output.find('\n'));
    if (id.empty()) std::this_thread::sleep_for(std::chrono::milliseconds(200));
  }
  ASSERT_FALSE(id.empty()) << "the window did not show";
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  fs::path ppm = out("probe-" + title + ".ppm");
  ChildProcess viewer({VNC_PROBE, "127.0.0.1:" + std::to_string(port_), "--password", kPassword, "--auth", "vnc",
                       "--encodings", "copyrect raw", "--copies", "--updates", "0", "--seconds", "5", "--out-final",
                       ppm.string()});
  ASSERT_TRUE(viewer.wait_for_output("update 1 done", std::chrono::seconds(20))) << viewer.output();
  for (auto [x, y] : steps) {  // in steps, as a drag goes
    run_command({"xdotool", "windowmove", id, std::to_string(x), std::to_string(y)}, std::chrono::seconds(5),
                {{"DISPLAY", xvfb_->display()}});
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
  }
  auto status = viewer.wait(std::chrono::seconds(20));
  ASSERT_TRUE(status.has_value());
  ASSERT_EQ(*status, 0) << viewer.output();
  moved_output_ = viewer.output();
  EXPECT_NE(viewer.output().find("copyrect "), std::string::npos) << viewer.output();
  RgbImage screen = screenshot(xvfb_->display());
  RgbImage got = read_ppm(ppm);
  ASSERT_EQ(got.width, screen.width);
  ASSERT_EQ(got.height, screen.height);
  EXPECT_EQ(mean_abs_diff(got, screen), 0.0) << viewer.output();
}

TEST_F(InteropTest, MovedContentArrivesAsCopyRectAndDecodesExactly) {
  move_window_and_compare("veralume-moved", {{420, 70}, {420, 100}, {420, 130}});
}

// Dragged both across and down, then back up and left.
TEST_F(InteropTest, DiagonallyDraggedWindowArrivesAsCopyRectAndDecodesExactly) {
  move_window_and_compare("veralume-dragged", {{429, 45}, {438, 50}, {447, 55}, {438, 50}, {429, 45}});
  // At least one copy went both across and down (source and destination differ in x and y).
  bool diagonal = false;
  std::smatch m;
  std::string rest = moved_output_;
  const std::regex copy(R"(copyrect (\d+) (\d+) \d+ \d+ (\d+) (\d+))");
  while (std::regex_search(rest, m, copy)) {
    diagonal |= m[1] != m[3] && m[2] != m[4];
    rest = m.suffix();
  }
  EXPECT_TRUE(diagonal) << moved_output_;
}

TEST_F(InteropTest, VeNCryptWithThePinnedCertificateDiallingLocalhost) {
  // The server's self-signed certificate is its own CA: giving it to the viewer pins it.
  // libvncclient (GnuTLS) also matches the certificate against the name it dialled, so the
  // certificate must name localhost.
  fs::path cert = home_ / ".quillet" / "server-cert.pem";
  ASSERT_TRUE(fs::exists(cert));
  auto r = run_command({VNC_PROBE, "localhost:" + std::to_string(port_), "--password", kPassword, "--encodings",
                        "raw", "--ca", cert.string(), "--auth", "vencrypt"},
                       std::chrono::seconds(40));
  ASSERT_EQ(r.status, 0) << r.output;
  EXPECT_NE(r.output.find("received 1 update"), std::string::npos) << r.output;
}

}  // namespace
