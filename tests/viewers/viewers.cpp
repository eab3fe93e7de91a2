/*
 * Runs the server and a viewer as separate processes on private X displays and judges them from
 * outside, by their output, their windows and their screenshots. A ServedDesktop has to exist
 * first, because a TigerVncViewer takes its port and certificate path from it. wait_for_desktop()
 * must then find the viewer's window before picture(), window_size() or connected() can report
 * one. Comparisons are polled, since screen and viewer are redrawn at their own pace by other
 * processes.
 */
#include "viewers.h"

#include <unistd.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <cstdlib>
#include <fstream>
#include <regex>
#include <set>
#include <sstream>
#include <thread>

namespace veralume::testing {

namespace fs = std::filesystem;

// An unset PATH is read as an empty one, which yields no folders and so false. Empty entries, as
// in "/bin::/usr/bin", are skipped and do not stand for the current folder.
bool have_program(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::stringstream dirs(path ? path : "");
  std::string dir;
  while (std::getline(dirs, dir, ':')) {
    if (!dir.empty() && access((fs::path(dir) / program).c_str(), X_OK) == 0) return true;
  }
  return false;
}

// The condition is tested before the deadline, so it runs at least once even with a zero timeout,
// and a change during the last sleep still counts. The call can outlast the timeout by one step
// plus the time `done` itself takes.
bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds timeout, std::chrono::milliseconds step) {
  auto deadline = std::chrono::steady_clock::now() + timeout;
  while (true) {
    if (done()) return true;
    if (std::chrono::steady_clock::now() >= deadline) return false;
    std::this_thread::sleep_for(step);
  }
}

// Rows are fetched one at a time with at(), because the two pictures may have different widths.
// The sum is divided by the number of channel bytes, not pixels: a 2x1 screen has 6 bytes, so one
// channel that is off by 3 gives 0.5. An empty screen is refused up front, which also keeps the
// divisor from being zero.
std::optional<double> picture_difference(const RgbImage& viewer, const RgbImage& screen) {
  if (viewer.width < screen.width || viewer.height < screen.height || screen.rgb.empty()) return std::nullopt;
  double sum = 0;
  for (int y = 0; y < screen.height; ++y) {
    const std::uint8_t* a = viewer.at(0, y);
    const std::uint8_t* b = screen.at(0, y);
    for (int i = 0; i < screen.width * 3; ++i) sum += std::abs(int(a[i]) - int(b[i]));
  }
  return sum / static_cast<double>(screen.rgb.size());
}

void write_ppm(const RgbImage& image, const fs::path& path) {
  std::ofstream out(path, std::ios::binary);
  out << "P6\n" << image.width << " " << image.height << "\n255\n";
  out.write(reinterpret_cast<const char*>(image.rgb.data()), static_cast<std::streamsize>(image.rgb.size()));
}

// ---------------------------------------------------------------------------------------------

ServedDesktop::ServedDesktop(int width, int height, const std::vector<std::string>& server_flags,
                             const std::map<std::string, std::string>& server_env)
    : _xvfb(width, height) {
  // Returning here leaves _ok false and _server null; server_log() and server_running() both allow
  // for that.
  if (!_xvfb.ok()) return;
  x({"xsetroot", "-solid", "#2d4f6c"});
  // The window's yellow background is what the constructor later looks for: the pixel at (42, 32)
  // lies two pixels inside the corner at (40, 30) and turns from red value 0x2d to 0xf0 once the
  // window is drawn.
  _windows.push_back(std::make_unique<ChildProcess>(
      std::vector<std::string>{"xlogo", "-display", display(), "-geometry", "200x150+40+30", "-bg", "#f0e040", "-fg",
                               "#a01010"}));
  _port = free_tcp_port();
  std::vector<std::string> argv{VERALUME_SERVER_BIN, "--listen", "local", "--port", std::to_string(_port),
                                "--allow-insecure", "--no-keep-awake"};
  argv.insert(argv.end(), server_flags.begin(), server_flags.end());
  std::map<std::string, std::string> env{
      {"HOME", _home.path().string()}, {"DISPLAY", display()}, {"VERALUME_PASSWORD", kViewerPassword}};
  // insert() keeps entries that are already there, so server_env can add variables but cannot
  // replace HOME, DISPLAY or VERALUME_PASSWORD.
  env.insert(server_env.begin(), server_env.end());
  _server = std::make_unique<ChildProcess>(argv, env);
  // Both signs are needed: the port must be open before a viewer connects, and X509 viewers are
  // handed the certificate file by path.
  _ok = _server->wait_for_output("Listening on", std::chrono::seconds(30)) && fs::exists(certificate());
  // The window is mapped by now: wait until it shows, so every viewer starts from the same picture.
  // A desktop without it is not the one the tests describe: not ok.
  _ok = _ok && poll_until([&] { return screen().at(42, 32)[0] == 0xf0; }, std::chrono::seconds(10),
                          std::chrono::milliseconds(50));
}

// The windows go first and the server second. The temporary home and then the X server follow as
// members, in reverse order of declaration, so the display outlasts its clients.
ServedDesktop::~ServedDesktop() {
  _windows.clear();
  _server.reset();
}

// The server's HOME is _home, so this path is private to one desktop.
fs::path ServedDesktop::certificate() const { return _home.path() / ".quillet" / "server-cert.pem"; }

// The two probe points need a desktop wider than 382 and higher than 262 pixels. The new window
// starts at (380, 260), clear of the first one, which ends near (240, 180).
bool ServedDesktop::change() {
  if (x({"xsetroot", "-solid", "#6c2d4f"}).status != 0) return false;
  _windows.push_back(std::make_unique<ChildProcess>(
      std::vector<std::string>{"xlogo", "-display", display(), "-geometry", "150x120+380+260", "-bg", "#40e0f0", "-fg",
                               "#1010a0"}));
  // Both the new background (top left corner, under no window) and the new window must show,
  // or a viewer that never follows would still match the unchanged screen.
  return poll_until(
      [&] {
        RgbImage now = screen();
        return now.at(382, 262)[0] == 0x40 && now.at(2, 2)[0] == 0x6c;
      },
      std::chrono::seconds(10), std::chrono::milliseconds(50));
}

CommandResult ServedDesktop::x(std::vector<std::string> argv) const {
  return run_command(argv, std::chrono::seconds(20), {{"DISPLAY", display()}});
}

std::optional<std::string> resize_and_wait(ServedDesktop& served, int width, int height,
                                           const std::function<std::optional<RgbImage>()>& viewer,
                                           Tolerance tolerance, const std::string& name) {
  const std::string size = std::to_string(width) + "x" + std::to_string(height);
  served.x({"xrandr", "--fb", size});  // Xvfb resizes even when xrandr complains about its output
  if (served.screen().width != width) return "Xvfb did not resize to " + size;
  return wait_for_same_picture(
      served,
      [&]() -> std::optional<RgbImage> {
        // A picture of another size counts as none. picture_difference() looks only at the top
        // left corner, so after shrinking 640x480 to 320x240 a viewer still showing the old,
        // larger picture could otherwise pass as a match.
        auto seen = viewer();
        if (seen && (seen->width != width || seen->height != height)) return std::nullopt;
        return seen;
      },
      tolerance, std::chrono::seconds(15), name);
}

std::optional<std::string> wait_for_same_picture(const ServedDesktop& served,
                                                 const std::function<std::optional<RgbImage>()>& viewer,
                                                 Tolerance tolerance, std::chrono::milliseconds timeout,
                                                 const std::string& name) {
  // These live outside the polling lambda so that the report below describes the very pair of
  // pictures that was compared last.
  std::optional<RgbImage> seen;
  RgbImage screen;
  std::optional<double> difference;
  bool same = poll_until(
      [&] {
        seen = viewer();
        screen = served.screen();
        difference = seen ? picture_difference(*seen, screen) : std::nullopt;
        // The bound is inclusive, so the lossless tolerance of 0 accepts a difference of exactly
        // 0.
        return difference && *difference <= tolerance.mean;
      },
      timeout, std::chrono::milliseconds(250));
  if (same) return std::nullopt;
  // The process id keeps test processes running side by side from overwriting each other's
  // pictures. `name` becomes part of a file name, so it must not contain a slash.
  std::string stem = "/tmp/veralume-" + name + "-" + std::to_string(getpid());
  write_ppm(screen, stem + "-screen.ppm");
  std::ostringstream why;
  why << name << ": the viewer does not show the served screen (" << screen.width << "x" << screen.height << ")";
  if (seen) {
    write_ppm(*seen, stem + "-viewer.ppm");
    why << "; it shows " << seen->width << "x" << seen->height;
    // There is no difference to print when the viewer's picture was smaller than the screen; the
    // two sizes then explain the failure.
    if (difference) why << ", mean difference " << *difference << " > " << tolerance.mean;
    why << "; pictures in " << stem << "-{screen,viewer}.ppm";
  } else {
    why << "; it shows nothing";
  }
  return why.str();
}

std::optional<PointerImage> pointer_image(const std::string& display) {
  // xcb_connect() returns an object even when it fails, so the error is asked for separately and
  // xcb_disconnect() runs on both paths.
  xcb_connection_t* c = xcb_connect(display.c_str(), nullptr);
  std::optional<PointerImage> image;
  if (!xcb_connection_has_error(c)) {
    // XFixes expects a client to announce its version before other requests. The answer itself is
    // not used, only freed.
    std::free(xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
    auto* reply = xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr);
    if (reply) {
      image.emplace();
      image->width = reply->width;
      image->height = reply->height;
      image->hot_x = reply->xhot;
      image->hot_y = reply->yhot;
      // The pixels lie inside the reply's own memory, so they are copied into argb before the
      // reply is freed.
      const std::uint32_t* pixels = xcb_xfixes_get_cursor_image_cursor_image(reply);
      image->argb.assign(pixels, pixels + xcb_xfixes_get_cursor_image_cursor_image_length(reply));
      std::free(reply);
    }
  }
  xcb_disconnect(c);
  return image;
}

RootPointerShape::RootPointerShape(const std::string& display, int glyph) {
  _conn = xcb_connect(display.c_str(), nullptr);
  if (xcb_connection_has_error(_conn)) return;
  xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(_conn)).data;
  xcb_font_t font = xcb_generate_id(_conn);
  xcb_open_font(_conn, font, 6, "cursor");
  xcb_cursor_t cursor = xcb_generate_id(_conn);
  // In the cursor font each shape is followed by its mask, so glyph 150 is drawn through mask 151.
  // The colours are black on white.
  xcb_create_glyph_cursor(_conn, cursor, font, font, glyph, glyph + 1, 0, 0, 0, 0xffff, 0xffff, 0xffff);
  const std::uint32_t value = cursor;
  xcb_change_window_attributes(_conn, screen->root, XCB_CW_CURSOR, &value);
  // Requests are buffered and the server handles them in order, so waiting for the reply to this
  // harmless query proves that the cursor change before it has been carried out.
  std::free(xcb_get_input_focus_reply(_conn, xcb_get_input_focus(_conn), nullptr));  // applied
}

RootPointerShape::~RootPointerShape() { xcb_disconnect(_conn); }

// ---------------------------------------------------------------------------------------------

TigerVncViewer::TigerVncViewer(const ServedDesktop& served, const std::string& security, std::vector<std::string> extra) {
  std::vector<std::string> argv{"xtigervncviewer", "-display", display(), "-SecurityTypes", security};
  std::map<std::string, std::string> env{{"HOME", _home.path().string()}};
  // True for X509Vnc and X509Plain but not for VncAuth. X509Vnc therefore gets both the
  // certificate here and the password file below.
  if (security.rfind("X509", 0) == 0) {
    argv.insert(argv.end(), {"-X509CA", served.certificate().string()});
  }
  if (security == "X509Plain") {
    env["VNC_USERNAME"] = "viewer";
    env["VNC_PASSWORD"] = kViewerPassword;
  } else {
    // vncpasswd -f turns the password on its input into the obfuscated file the viewer reads.
    fs::path file = _home.path() / "passwd";
    // The password stands between single quotes in the shell command, so it must not contain one
    // itself.
    auto made = run_command({"sh", "-c", std::string("printf '%s\\n' '") + kViewerPassword + "' | vncpasswd -f > '" +
                                             file.string() + "'"});
    (void)made;
    argv.insert(argv.end(), {"-passwd", file.string()});
  }
  argv.insert(argv.end(), extra.begin(), extra.end());
  // The double colon makes the number a TCP port; after a single colon the viewer could read it as
  // a display number.
  argv.push_back("127.0.0.1::" + std::to_string(served.port()));
  _viewer = std::make_unique<ChildProcess>(argv, env);
}

CommandResult TigerVncViewer::x(std::vector<std::string> argv) const {
  return run_command(argv, std::chrono::seconds(20), {{"DISPLAY", display()}});
}

// The polled lambda returns true once the outcome is settled, for the desktop window and for an
// error window alike; _error then tells the two apart.
bool TigerVncViewer::wait_for_desktop(std::chrono::milliseconds timeout) {
  std::set<std::string> answered;
  bool done = poll_until(
      [&] {
        if (!_viewer->running()) return false;
        // The pattern "." matches any title that is not empty. Each output line is a window id, a
        // space and the title, which may contain more spaces, so only the first one splits it.
        auto listed = x({"sh", "-c",
                         "for w in $(xdotool search --onlyvisible --name .); do "
                         "echo \"$w $(xdotool getwindowname $w)\"; done"});
        std::istringstream lines(listed.output);
        std::string line;
        while (std::getline(lines, line)) {
          auto space = line.find(' ');
          if (space == std::string::npos) continue;
          std::string id = line.substr(0, space), title = line.substr(space + 1);
          // The suffix has 11 characters, and something must precede it: "box - TigerVNC" has 14,
          // so the comparison starts at position 3.
          if (title.size() > 11 && title.compare(title.size() - 11, 11, " - TigerVNC") == 0) {
            _window = id;
            return true;
          }
          // A certificate question: take its default button ("Yes"), as a person pressing Enter.
          // Any other window is the viewer's error message: give up.
          if (title.find("ertificate") == std::string::npos) {
            _error = title;
            return true;
          }
          // A question can still be on screen at the next poll. Remembering its id keeps Return
          // from being pressed twice, when the second press could reach whatever window came next.
          if (answered.insert(id).second) {
            _questions.push_back(title);
            x({"xdotool", "windowfocus", "--sync", id});
            std::this_thread::sleep_for(std::chrono::milliseconds(300));
            x({"xdotool", "key", "Return"});
          }
        }
        return false;
      },
      timeout, std::chrono::milliseconds(250));
  return done && _error.empty();
}

std::optional<RgbImage> TigerVncViewer::picture() {
  if (_window.empty()) return std::nullopt;
  auto dump = run_command({"xwd", "-silent", "-id", _window, "-display", display()}, std::chrono::seconds(20));
  if (dump.status != 0) return std::nullopt;
  // A dump that cannot be parsed counts as no picture, so a polling caller simply tries again.
  try {
    return parse_xwd(dump.output);
  } catch (const std::exception&) {
    return std::nullopt;
  }
}

// Only the digits are captured, so "Width: 640" hands "640" to stoi().
std::optional<std::pair<int, int>> TigerVncViewer::window_size() {
  if (_window.empty()) return std::nullopt;
  auto info = x({"xwininfo", "-id", _window});
  std::smatch w, h;
  static const std::regex width(R"(Width: (\d+))"), height(R"(Height: (\d+))");
  if (info.status != 0 || !std::regex_search(info.output, w, width) || !std::regex_search(info.output, h, height))
    return std::nullopt;
  return std::make_pair(std::stoi(w[1]), std::stoi(h[1]));
}

bool TigerVncViewer::connected() {
  // The test for an empty id matters: find() of an empty string succeeds in any output, so a
  // viewer without a window would pass as connected.
  if (!_viewer->running() || _window.empty()) return false;
  // _window keeps its value after the window closes, hence the fresh search among visible windows.
  auto listed = x({"xdotool", "search", "--onlyvisible", "--name", " - TigerVNC$"});
  return listed.output.find(_window) != std::string::npos;
}

}  // namespace veralume::testing
