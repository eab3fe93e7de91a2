// The X11 screen grabber over xcb: RandR monitors, one MIT-SHM image per grab into a
// reused segment (plain GetImage when the server cannot share memory with us), one
// connection per grabber instance and so per thread.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>

#include <algorithm>
#include <bit>
#include <cstdlib>
#include <memory>
#include <string>

#include "server/capture/grabber.h"

namespace veralume::x11 {

namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// Writes to a server that went away raise SIGPIPE: keep it blocked while we talk to the
// server and swallow one that our own writes caused, so a lost display is an error and
// never ends the process.
class SigpipeGuard {
 public:
  SigpipeGuard() {
    sigset_t set;
    sigemptyset(&set);
    sigaddset(&set, SIGPIPE);
    pthread_sigmask(SIG_BLOCK, &set, &_old);
    sigset_t pending;
    sigpending(&pending);
    _was_pending = sigismember(&pending, SIGPIPE) == 1;
  }
  ~SigpipeGuard() {
    if (!_was_pending) {
      sigset_t pending;
      sigpending(&pending);
      if (sigismember(&pending, SIGPIPE) == 1) {
        sigset_t set;
        sigemptyset(&set);
        sigaddset(&set, SIGPIPE);
        timespec zero{};
        sigtimedwait(&set, nullptr, &zero);
      }
    }
    pthread_sigmask(SIG_SETMASK, &_old, nullptr);
  }
  SigpipeGuard(const SigpipeGuard&) = delete;
  SigpipeGuard& operator=(const SigpipeGuard&) = delete;

 private:
  sigset_t _old;
  bool _was_pending = false;
};

class X11Grabber final : public ScreenGrabber {
 public:
  X11Grabber() {
    const char* display = std::getenv("DISPLAY");
    if (!display || !*display) throw CaptureError("DISPLAY is not set: there is no X display to capture");
    _name = display;
    int screen_number = 0;
    _conn = xcb_connect(display, &screen_number);
    if (xcb_connection_has_error(_conn)) {
      xcb_disconnect(_conn);
      throw CaptureError("cannot open X display \"" + _name + "\"");
    }
    try {
      _setup(screen_number);
    } catch (...) {
      xcb_disconnect(_conn);
      throw;
    }
  }

  ~X11Grabber() override {
    SigpipeGuard guard;
    _release_segment();
    xcb_disconnect(_conn);
  }

  std::vector<Monitor> monitors() override {
    SigpipeGuard guard;
    _check_connection();
    const auto geometry_cookie = xcb_get_geometry(_conn, _root);
    std::vector<Monitor> displays;
    if (_randr_monitors) {
      Reply<xcb_randr_get_monitors_reply_t> reply(
          xcb_randr_get_monitors_reply(_conn, xcb_randr_get_monitors(_conn, _root, 1), nullptr));
      if (!reply) _fail("RandR GetMonitors");
      // The primary monitor (if one is set) comes first, as the main display does elsewhere.
      std::vector<Monitor> others;
      for (auto it = xcb_randr_get_monitors_monitors_iterator(reply.get()); it.rem;
           xcb_randr_monitor_info_next(&it)) {
        if (it.data->width > 0 && it.data->height > 0)
          (it.data->primary ? displays : others).push_back({it.data->x, it.data->y, it.data->width, it.data->height});
      }
      displays.insert(displays.end(), others.begin(), others.end());
    } else if (_randr) {
      Reply<xcb_randr_get_screen_resources_current_reply_t> resources(xcb_randr_get_screen_resources_current_reply(
          _conn, xcb_randr_get_screen_resources_current(_conn, _root), nullptr));
      if (!resources) _fail("RandR GetScreenResourcesCurrent");
      const xcb_randr_crtc_t* crtcs = xcb_randr_get_screen_resources_current_crtcs(resources.get());
      const int count = xcb_randr_get_screen_resources_current_crtcs_length(resources.get());
      std::vector<xcb_randr_get_crtc_info_cookie_t> cookies;
      for (int i = 0; i < count; ++i)
        cookies.push_back(xcb_randr_get_crtc_info(_conn, crtcs[i], resources->config_timestamp));
      for (auto cookie : cookies) {
        Reply<xcb_randr_get_crtc_info_reply_t> crtc(xcb_randr_get_crtc_info_reply(_conn, cookie, nullptr));
        if (!crtc) {
          _check_connection();
          continue;  // a CRTC that vanished meanwhile
        }
        if (crtc->mode != XCB_NONE && crtc->num_outputs > 0 && crtc->width > 0 && crtc->height > 0)
          displays.push_back({crtc->x, crtc->y, crtc->width, crtc->height});
      }
    }
    Reply<xcb_get_geometry_reply_t> geometry(xcb_get_geometry_reply(_conn, geometry_cookie, nullptr));
    if (!geometry) _fail("GetGeometry of the root window");
    _root_width = geometry->width;
    _root_height = geometry->height;
    if (displays.empty()) displays.push_back({0, 0, _root_width, _root_height});

    prepend_bounding_box(displays);
    return displays;
  }

  GrabbedImage grab(const Monitor& area) override {
    SigpipeGuard guard;
    _check_connection();
    const int x0 = std::max(area.left, 0);
    const int y0 = std::max(area.top, 0);
    const int x1 = std::min(area.left + area.width, _root_width);
    const int y1 = std::min(area.top + area.height, _root_height);
    if (x1 <= x0 || y1 <= y0) throw CaptureError("the area to capture lies outside the X screen");
    const int width = x1 - x0;
    const int height = y1 - y0;
    const std::size_t pitch = static_cast<std::size_t>(width) * 4;
    const std::size_t bytes = pitch * height;
    _image_reply.reset();

    if (_shm) _ensure_segment(bytes);
    if (_shm) {
      xcb_generic_error_t* error = nullptr;
      Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
          _conn,
          xcb_shm_get_image(_conn, _root, static_cast<int16_t>(x0), static_cast<int16_t>(y0),
                            static_cast<uint16_t>(width), static_cast<uint16_t>(height), ~0u,
                            XCB_IMAGE_FORMAT_Z_PIXMAP, _segment, 0),
          &error));
      Reply<xcb_generic_error_t> owned_error(error);
      if (!reply) _fail("MIT-SHM GetImage", error);
      return {_shm_address, width, height, pitch};
    }

    xcb_generic_error_t* error = nullptr;
    Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
        _conn,
        xcb_get_image(_conn, XCB_IMAGE_FORMAT_Z_PIXMAP, _root, static_cast<int16_t>(x0),
                      static_cast<int16_t>(y0), static_cast<uint16_t>(width), static_cast<uint16_t>(height), ~0u),
        &error));
    Reply<xcb_generic_error_t> owned_error(error);
    if (!reply) _fail("GetImage", error);
    if (static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) < bytes)
      throw CaptureError("the X server returned a short image");
    const std::uint8_t* data = xcb_get_image_data(reply.get());
    _image_reply = std::move(reply);
    return {data, width, height, pitch};
  }

 private:
  void _setup(int screen_number) {
    const xcb_setup_t* setup = xcb_get_setup(_conn);
    xcb_screen_t* screen = nullptr;
    int index = 0;
    for (auto it = xcb_setup_roots_iterator(setup); it.rem; xcb_screen_next(&it), ++index)
      if (index == screen_number) screen = it.data;
    if (!screen) throw CaptureError("X display \"" + _name + "\" has no screen " + std::to_string(screen_number));
    _root = screen->root;
    _root_width = screen->width_in_pixels;
    _root_height = screen->height_in_pixels;

    // Frames are B, G, R, X in memory: 32 bits per pixel, least significant byte first,
    // red in bits 16-23 and blue in bits 0-7.
    int bits_per_pixel = 0;
    for (auto it = xcb_setup_pixmap_formats_iterator(setup); it.rem; xcb_format_next(&it))
      if (it.data->depth == screen->root_depth) bits_per_pixel = it.data->bits_per_pixel;
    const xcb_visualtype_t* visual = nullptr;
    for (auto d = xcb_screen_allowed_depths_iterator(screen); d.rem; xcb_depth_next(&d))
      for (auto v = xcb_depth_visuals_iterator(d.data); v.rem; xcb_visualtype_next(&v))
        if (v.data->visual_id == screen->root_visual) visual = v.data;
    const bool supported = bits_per_pixel == 32 && setup->image_byte_order == XCB_IMAGE_ORDER_LSB_FIRST &&
                           std::endian::native == std::endian::little && visual &&
                           visual->red_mask == 0xff0000 && visual->green_mask == 0xff00 &&
                           visual->blue_mask == 0xff;
    if (!supported)
      throw CaptureError("the pixel format of X display \"" + _name + "\" is not supported (depth " +
                         std::to_string(screen->root_depth) + ", " + std::to_string(bits_per_pixel) +
                         " bits per pixel); use a 24-bit true-colour screen");

    const auto* shm = xcb_get_extension_data(_conn, &xcb_shm_id);
    _shm = shm && shm->present;
    const auto* randr = xcb_get_extension_data(_conn, &xcb_randr_id);
    if (randr && randr->present) {
      Reply<xcb_randr_query_version_reply_t> version(
          xcb_randr_query_version_reply(_conn, xcb_randr_query_version(_conn, 1, 5), nullptr));
      if (version) {
        _randr = true;
        _randr_monitors = version->major_version > 1 || version->minor_version >= 5;
      }
    }
    _check_connection();
  }

  // Keeps one shared segment at least `bytes` large; on any failure grabs go through
  // plain GetImage from then on (for example a display on another machine).
  void _ensure_segment(std::size_t bytes) {
    if (_shm_address && _shm_size >= bytes) return;
    _release_segment();
    const int id = shmget(IPC_PRIVATE, bytes, IPC_CREAT | 0600);
    if (id < 0) {
      _shm = false;
      return;
    }
    void* address = shmat(id, nullptr, 0);
    if (address == reinterpret_cast<void*>(-1)) {
      shmctl(id, IPC_RMID, nullptr);
      _shm = false;
      return;
    }
    const xcb_shm_seg_t segment = xcb_generate_id(_conn);
    Reply<xcb_generic_error_t> error(xcb_request_check(_conn, xcb_shm_attach_checked(_conn, segment, id, 0)));
    // Both sides are attached (or the server refused): the segment goes once both detach.
    shmctl(id, IPC_RMID, nullptr);
    if (error || xcb_connection_has_error(_conn)) {
      shmdt(address);
      _check_connection();
      _shm = false;
      return;
    }
    _segment = segment;
    _shm_address = static_cast<std::uint8_t*>(address);
    _shm_size = bytes;
  }

  void _release_segment() {
    if (!_shm_address) return;
    if (!xcb_connection_has_error(_conn)) {
      xcb_shm_detach(_conn, _segment);
      xcb_flush(_conn);
    }
    shmdt(_shm_address);
    _shm_address = nullptr;
    _shm_size = 0;
  }

  void _check_connection() {
    if (xcb_connection_has_error(_conn))
      throw CaptureError("the connection to X display \"" + _name + "\" was lost");
  }

  [[noreturn]] void _fail(const char* what, const xcb_generic_error_t* error = nullptr) {
    _check_connection();
    std::string text = std::string(what) + " failed on X display \"" + _name + "\"";
    if (error) text += " (X error " + std::to_string(error->error_code) + ")";
    throw CaptureError(text);
  }

  std::string _name;
  xcb_connection_t* _conn = nullptr;
  xcb_window_t _root = 0;
  int _root_width = 0;
  int _root_height = 0;
  bool _randr = false;
  bool _randr_monitors = false;
  bool _shm = false;
  xcb_shm_seg_t _segment = 0;
  std::uint8_t* _shm_address = nullptr;
  std::size_t _shm_size = 0;
  Reply<xcb_get_image_reply_t> _image_reply;  // the pixels of the last plain GetImage
};

}  // namespace

}  // namespace veralume::x11

namespace veralume {

std::unique_ptr<ScreenGrabber> make_screen_grabber() { return std::make_unique<x11::X11Grabber>(); }

}  // namespace veralume
