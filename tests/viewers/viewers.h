// Real third-party viewers against the headless host. A served desktop is a private Xvfb with
// known content and veralume-server sharing it; each viewer's check looks at what the viewer drew.
#pragma once

#include <map>
#include <chrono>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "support/process.h"
#include "support/temp_dir.h"
#include "support/xwd.h"

struct xcb_connection_t;

namespace veralume::testing {

inline constexpr const char* kViewerPassword = "viewers-secret-7";

// True when `program` is on PATH.
bool have_program(const std::string& program);

// Polls `done` every `step` until it holds or `timeout` passes.
bool poll_until(const std::function<bool()>& done, std::chrono::milliseconds timeout,
                std::chrono::milliseconds step = std::chrono::milliseconds(200));

// How closely a viewer's picture must follow the screen: exact for lossless encodings, a small
// mean error per channel where the viewer may ask for JPEG.
struct Tolerance {
  double mean = 0;
  static Tolerance lossless() { return {0}; }
  static Tolerance jpeg() { return {2.5}; }
};

// Mean absolute difference between the screen and the top-left corner of what a viewer drew of
// the same size; nothing when the viewer's picture is smaller than the screen.
std::optional<double> picture_difference(const RgbImage& viewer, const RgbImage& screen);
// Writes a binary PPM (for looking at a failed comparison).
void write_ppm(const RgbImage& image, const std::filesystem::path& path);

// Xvfb + veralume-server (clipboard on, classic VNC authentication allowed) + known content.
class ServedDesktop {
 public:
  // `server_flags` go to veralume-server after the ones every served desktop has, `server_env`
  // into its environment.
  ServedDesktop(int width = 640, int height = 480, const std::vector<std::string>& server_flags = {},
                const std::map<std::string, std::string>& server_env = {});
  ~ServedDesktop();
  bool ok() const { return _ok; }
  const std::string& display() const { return _xvfb.display(); }
  int port() const { return _port; }
  std::filesystem::path certificate() const;
  std::string server_log() const { return _server ? _server->output() : ""; }
  bool server_running() { return _server && _server->running(); }
  RgbImage screen() const { return screenshot(display()); }
  // Paints the background another colour and opens another window: every viewer must follow.
  // False when the changed screen never showed (then a viewer's match proves nothing).
  [[nodiscard]] bool change();
  // Runs an X client on the served display (xclip, xdotool, xrandr, ...).
  CommandResult x(std::vector<std::string> argv) const;

 private:
  XvfbServer _xvfb;
  TempDir _home{"veralume-viewers"};
  int _port = 0;
  std::unique_ptr<ChildProcess> _server;
  std::vector<std::unique_ptr<ChildProcess>> _windows;
  bool _ok = false;
};

// Waits until the viewer's picture (`viewer()`; nothing while it has none) matches the served
// screen within `tolerance`; on failure writes both pictures to /tmp and returns a description.
// Polling also waits out what a viewer lays over the picture for a moment (TigerVNC's "Press F8"
// hint in its first seconds).
std::optional<std::string> wait_for_same_picture(const ServedDesktop& served,
                                                 const std::function<std::optional<RgbImage>()>& viewer,
                                                 Tolerance tolerance, std::chrono::milliseconds timeout,
                                                 const std::string& name);

// Shrinks or grows the served screen (xrandr on its Xvfb; viewers get it as DesktopSize) and
// waits as wait_for_same_picture() does, counting only pictures of the new size.
std::optional<std::string> resize_and_wait(ServedDesktop& served, int width, int height,
                                           const std::function<std::optional<RgbImage>()>& viewer,
                                           Tolerance tolerance, const std::string& name);

// The pointer image an X server shows now (XFixes): size, hot spot and ARGB pixels.
struct PointerImage {
  int width = 0, height = 0, hot_x = 0, hot_y = 0;
  std::vector<std::uint32_t> argb;
  bool operator==(const PointerImage&) const = default;
};
std::optional<PointerImage> pointer_image(const std::string& display);

// Gives the root window of `display` a pointer shape from the X cursor font (e.g. 150 is the
// watch) for as long as it lives, as a running application does: X stops describing a pointer
// whose owner has gone.
class RootPointerShape {
 public:
  RootPointerShape(const std::string& display, int glyph);
  ~RootPointerShape();
  RootPointerShape(const RootPointerShape&) = delete;
  RootPointerShape& operator=(const RootPointerShape&) = delete;

 private:
  xcb_connection_t* _conn = nullptr;
};

// xtigervncviewer on its own Xvfb, with a fresh HOME.
class TigerVncViewer {
 public:
  // security: X509Plain, X509Vnc or VncAuth; extra: further viewer options.
  TigerVncViewer(const ServedDesktop& served, const std::string& security, std::vector<std::string> extra = {});
  const std::string& display() const { return _xvfb.display(); }
  // Waits for the desktop window, answering any question the viewer asks on the way with its
  // default button (the titles asked are kept in questions()). False on time-out, exit or an
  // error message (its window title in error(); the viewer's log says more).
  bool wait_for_desktop(std::chrono::milliseconds timeout);
  const std::vector<std::string>& questions() const { return _questions; }
  const std::string& error() const { return _error; }
  // What the viewer's desktop window shows now; nothing when the window is gone.
  std::optional<RgbImage> picture();
  // Size of the desktop window; nothing when it is gone.
  std::optional<std::pair<int, int>> window_size();
  // The viewer runs and its desktop window is still there.
  bool connected();
  std::string log() const { return _viewer ? _viewer->output() : ""; }
  // Runs an X client on the viewer's display.
  CommandResult x(std::vector<std::string> argv) const;
  const std::string& window() const { return _window; }

 private:
  XvfbServer _xvfb{1280, 1024};
  TempDir _home{"veralume-tigervnc"};
  std::unique_ptr<ChildProcess> _viewer;
  std::string _window;
  std::vector<std::string> _questions;
  std::string _error;
};

}  // namespace veralume::testing
