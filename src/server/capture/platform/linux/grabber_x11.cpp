// The X11 screen grabber over xcb: RandR monitors, MIT-SHM images into reused segments
// (plain GetImage when the server cannot share memory with us), one connection per grabber
// instance and so per thread.
//
// With the DAMAGE extension the grabber keeps its last image and reads again only where the
// root window was drawn since: a grab of an untouched screen reads no pixel at all. The
// first grab, a grab of another area and a lost damage object read the whole area and report
// no changes; every full-read interval (GrabberTiming, for drivers that miss damage reports)
// the whole area is read again and compared, and what differs is reported as changed.
//
// The monitor list is asked for again only after RandR reported a change of the screen, its
// CRTCs or outputs, or the root window was reconfigured (and at least every
// full-read interval), so a grab costs no round trip for it.
#include <signal.h>
#include <sys/ipc.h>
#include <sys/shm.h>
#include <xcb/damage.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xcb.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <bit>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "server/capture/grabber.h"
#include "server/capture/platform/linux/grabber_x11.h"

namespace veralume::x11 {

namespace {

struct FreeDeleter {
  void operator()(void* p) const { std::free(p); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeDeleter>;

// More damaged rectangles than this are read as their bounding box.
constexpr std::size_t MAX_DAMAGE_RECTS = 16;
// That read goes through the scratch segment in strips of about this size.
constexpr std::size_t STRIP_BYTES = std::size_t{1} << 20;

// A shared-memory segment both we and the X server have attached.
struct ShmSegment {
  xcb_shm_seg_t id = 0;
  std::uint8_t* address = nullptr;
  std::size_t size = 0;
};

// Writes to a server that went away raise SIGPIPE. A thread that talks to the X server
// through a grabber keeps SIGPIPE blocked from then on (one system call the first time, none
// after), and a SIGPIPE that our own writes raised is taken back once the connection is found
// lost, so a lost display is an error and never ends the process.
void block_sigpipe_in_this_thread() {
  thread_local bool blocked = false;
  if (blocked) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  pthread_sigmask(SIG_BLOCK, &set, nullptr);
  blocked = true;
}

void discard_pending_sigpipe() {
  sigset_t pending;
  sigpending(&pending);
  if (sigismember(&pending, SIGPIPE) != 1) return;
  sigset_t set;
  sigemptyset(&set);
  sigaddset(&set, SIGPIPE);
  timespec zero{};
  sigtimedwait(&set, nullptr, &zero);
}

class X11Grabber final : public ScreenGrabber {
 public:
  explicit X11Grabber(GrabberTiming timing) : _timing(std::move(timing)) {
    block_sigpipe_in_this_thread();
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
    block_sigpipe_in_this_thread();
    _release_segment(_main);
    _release_segment(_scratch);
    if (xcb_connection_has_error(_conn)) discard_pending_sigpipe();
    xcb_disconnect(_conn);
  }

  std::vector<Monitor> monitors() override {
    block_sigpipe_in_this_thread();
    _drain_events();
    _drained = true;  // the grab that follows needs no second look
    const auto now = _timing.now();
    if (!_monitors_changed && !_monitors.empty() && now - _monitors_read < _timing.full_read_interval) return _monitors;
    _monitors_changed = false;  // a report arriving from here on asks again
    _monitors.clear();          // until the read succeeds
    _monitors = _read_monitors();
    _monitors_read = now;
    return _monitors;
  }

  GrabbedImage grab(const Monitor& area) override {
    block_sigpipe_in_this_thread();
    _check_connection();
    const int x0 = std::max(area.left, 0);
    const int y0 = std::max(area.top, 0);
    const int x1 = std::min(area.left + area.width, _root_width);
    const int y1 = std::min(area.top + area.height, _root_height);
    if (x1 <= x0 || y1 <= y0) throw CaptureError("the area to capture lies outside the X screen");
    const Rect box{x0, y0, x1 - x0, y1 - y0};
    const std::size_t pitch = static_cast<std::size_t>(box.w) * 4;

    // What was drawn since the last grab: known only while the damage object lives.
    std::optional<std::vector<Rect>> damaged = _take_damage(box);
    const auto now = _timing.now();
    if (damaged && _image && _box == box && now - _last_full >= _timing.full_read_interval && _shm) {
      // The periodic look at everything, for drivers that miss damage reports: what it finds
      // is reported like damage, so the frames stay cheap to compare.
      std::uint8_t* image = std::exchange(_image, nullptr);
      if (std::optional<std::vector<Rect>> changed = _read_differences(box, image)) {
        _image = image;
        _last_full = now;
        return {_image, box.w, box.h, pitch, std::move(changed)};
      }
    }
    if (!damaged || !_image || _box != box || now - _last_full >= _timing.full_read_interval) {
      _image = nullptr;  // until the read succeeds
      _read_full(box);
      _box = box;
      _last_full = now;
      return {_image, box.w, box.h, pitch};
    }
    if (!damaged->empty()) {
      std::uint8_t* image = std::exchange(_image, nullptr);
      _read_parts(box, *damaged, image);
      _image = image;
    }
    return {_image, box.w, box.h, pitch, std::move(damaged)};
  }

 private:
  std::vector<Monitor> _read_monitors() {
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
        _randr_event = randr->first_event;
        xcb_randr_select_input(_conn, _root,
                               XCB_RANDR_NOTIFY_MASK_SCREEN_CHANGE | XCB_RANDR_NOTIFY_MASK_CRTC_CHANGE |
                                   XCB_RANDR_NOTIFY_MASK_OUTPUT_CHANGE);
        // Monitors set or deleted by hand are announced by a ConfigureNotify of the root.
        const std::uint32_t mask = XCB_EVENT_MASK_STRUCTURE_NOTIFY;
        xcb_change_window_attributes(_conn, _root, XCB_CW_EVENT_MASK, &mask);
      }
    }
    const auto* damage = xcb_get_extension_data(_conn, &xcb_damage_id);
    const auto* xfixes = xcb_get_extension_data(_conn, &xcb_xfixes_id);
    if (damage && damage->present && xfixes && xfixes->present) {
      const auto xfixes_cookie = xcb_xfixes_query_version(_conn, 2, 0);
      const auto damage_cookie = xcb_damage_query_version(_conn, 1, 1);
      Reply<xcb_xfixes_query_version_reply_t> xfixes_version(
          xcb_xfixes_query_version_reply(_conn, xfixes_cookie, nullptr));
      Reply<xcb_damage_query_version_reply_t> damage_version(
          xcb_damage_query_version_reply(_conn, damage_cookie, nullptr));
      if (xfixes_version && xfixes_version->major_version >= 2 && damage_version) {
        _damage_event = damage->first_event + XCB_DAMAGE_NOTIFY;
        _create_damage();
      }
    }
    _check_connection();
  }

  // A damage object on the root window (drawing into any window shows there) that reports
  // only when its region turns from empty to non-empty, and the region its damage is moved
  // into. On failure the grabber reads whole areas from then on.
  void _create_damage() {
    _damage = xcb_generate_id(_conn);
    _region = xcb_generate_id(_conn);
    const auto made = xcb_damage_create_checked(_conn, _damage, _root, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY);
    const auto region = xcb_xfixes_create_region_checked(_conn, _region, 0, nullptr);
    Reply<xcb_generic_error_t> made_error(xcb_request_check(_conn, made));
    Reply<xcb_generic_error_t> region_error(xcb_request_check(_conn, region));
    if (made_error || region_error) {
      _check_connection();
      _damage = _region = 0;
    }
    _damaged = true;  // whatever happened before, the next grab reads all
  }

  // The parts of `box` drawn since the previous call (image pixels relative to `box`),
  // emptying the damage object; nothing when they cannot be known.
  std::optional<std::vector<Rect>> _take_damage(const Rect& box) {
    if (!_damage) return std::nullopt;
    // A report arrives when the emptied region gets its first damage: without one since
    // the last subtraction there is nothing to fetch. A report still on its way is seen at
    // the next grab, which then reads what it announced.
    if (!std::exchange(_drained, false)) _drain_events();
    if (!_damaged) return std::vector<Rect>{};
    _damaged = false;
    const auto subtract = xcb_damage_subtract_checked(_conn, _damage, XCB_NONE, _region);
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_xfixes_fetch_region_reply_t> reply(
        xcb_xfixes_fetch_region_reply(_conn, xcb_xfixes_fetch_region(_conn, _region), &error));
    Reply<xcb_generic_error_t> owned_error(error);
    Reply<xcb_generic_error_t> subtract_error(xcb_request_check(_conn, subtract));
    if (!reply || subtract_error) {
      // The damage object is gone: a new one, and this grab reads all.
      _check_connection();
      _create_damage();
      return std::nullopt;
    }
    const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(reply.get());
    const int count = xcb_xfixes_fetch_region_rectangles_length(reply.get());
    std::vector<Rect> out;
    for (int i = 0; i < count; ++i) {
      const int left = std::max<int>(rects[i].x, box.x);
      const int top = std::max<int>(rects[i].y, box.y);
      const int right = std::min(rects[i].x + rects[i].width, box.x + box.w);
      const int bottom = std::min(rects[i].y + rects[i].height, box.y + box.h);
      if (right > left && bottom > top) out.push_back({left - box.x, top - box.y, right - left, bottom - top});
    }
    if (out.size() > MAX_DAMAGE_RECTS) out.assign(1, bounding_box(out));
    return out;
  }

  // Notes the damage and RandR reports that arrived, without waiting for any.
  void _drain_events() {
    while (Reply<xcb_generic_event_t> event{xcb_poll_for_event(_conn)}) {
      const int type = event->response_type & 0x7f;
      if (_damage && type == _damage_event && !_timing.drop_damage_reports) _damaged = true;
      if (_randr && (type == _randr_event + XCB_RANDR_SCREEN_CHANGE_NOTIFY || type == _randr_event + XCB_RANDR_NOTIFY ||
                     type == XCB_CONFIGURE_NOTIFY))
        _monitors_changed = true;
    }
    _check_connection();
  }

  // The whole of `box` into the image buffer (the main segment, or our own memory).
  void _read_full(const Rect& box) {
    const std::size_t bytes = static_cast<std::size_t>(box.w) * 4 * box.h;
    if (_shm) _ensure_segment(_main, bytes);
    if (_shm) {
      _shm_read(box, _main);
      _image = _main.address;
      return;
    }
    Reply<xcb_get_image_reply_t> reply = _get_image(box);
    _pixels.assign(xcb_get_image_data(reply.get()), xcb_get_image_data(reply.get()) + bytes);
    _image = _pixels.data();
  }

  // The root-window rectangle `r` into the start of `segment`, waiting for the answer.
  void _shm_read(const Rect& r, const ShmSegment& segment) {
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(
        _conn,
        xcb_shm_get_image(_conn, _root, static_cast<int16_t>(r.x), static_cast<int16_t>(r.y),
                          static_cast<uint16_t>(r.w), static_cast<uint16_t>(r.h), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                          segment.id, 0),
        &error));
    Reply<xcb_generic_error_t> owned_error(error);
    if (!reply) _fail("MIT-SHM GetImage", error);
  }

  // All of `box` read again over `image` (its previous read) in strips through the scratch
  // segment, each compared row by row: the rows that differ are copied over and returned as
  // full-width bands. Nothing when the scratch segment cannot be had (the caller reads all).
  std::optional<std::vector<Rect>> _read_differences(const Rect& box, std::uint8_t* image) {
    const std::size_t pitch = static_cast<std::size_t>(box.w) * 4;
    const int strip = std::max(1, static_cast<int>(STRIP_BYTES / pitch));
    _ensure_segment(_scratch, pitch * std::min(strip, box.h));
    if (!_shm) return std::nullopt;
    std::vector<Rect> changed;
    for (int top = 0; top < box.h; top += strip) {
      const int rows = std::min(strip, box.h - top);
      _shm_read({box.x, box.y + top, box.w, rows}, _scratch);
      for (int y = 0; y < rows; ++y) {
        const std::uint8_t* fresh = _scratch.address + pitch * y;
        std::uint8_t* old = image + pitch * (top + y);
        if (std::memcmp(fresh, old, pitch) == 0) continue;
        std::memcpy(old, fresh, pitch);
        if (!changed.empty() && changed.back().y + changed.back().h == top + y) {
          ++changed.back().h;
        } else {
          changed.push_back({0, top + y, box.w, 1});
        }
      }
    }
    if (changed.size() > MAX_DAMAGE_RECTS) changed.assign(1, bounding_box(changed));
    return changed;
  }

  // The rectangles `parts` of `box` (image pixels) into `image`, the buffer that holds the
  // previous read of `box`. Shared memory: every part into its own place of the scratch
  // segment, all requests sent before the first answer is awaited, then copied row by row
  // (a part as wide as the image goes straight into place).
  void _read_parts(const Rect& box, const std::vector<Rect>& parts, std::uint8_t* image) {
    const std::size_t pitch = static_cast<std::size_t>(box.w) * 4;
    if (!_shm) {
      for (const Rect& r : parts) {
        Reply<xcb_get_image_reply_t> reply = _get_image({box.x + r.x, box.y + r.y, r.w, r.h});
        _copy_rows(xcb_get_image_data(reply.get()), r, image, pitch);
      }
      return;
    }
    std::vector<std::size_t> offsets;
    std::size_t scratch = 0;
    for (const Rect& r : parts) {
      offsets.push_back(scratch);
      if (r.w != box.w) scratch += static_cast<std::size_t>(r.w) * 4 * r.h;
    }
    if (scratch > 0) _ensure_segment(_scratch, scratch);
    if (!_shm) return _read_parts(box, parts, image);  // no second segment: plain reads
    std::vector<xcb_shm_get_image_cookie_t> cookies;
    for (std::size_t i = 0; i < parts.size(); ++i) {
      const Rect& r = parts[i];
      const bool in_place = r.w == box.w;
      cookies.push_back(xcb_shm_get_image(
          _conn, _root, static_cast<int16_t>(box.x + r.x), static_cast<int16_t>(box.y + r.y),
          static_cast<uint16_t>(r.w), static_cast<uint16_t>(r.h), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
          in_place ? _main.id : _scratch.id,
          static_cast<uint32_t>(in_place ? pitch * r.y : offsets[i])));
    }
    bool failed = false;
    xcb_generic_error_t* first_error = nullptr;
    for (auto cookie : cookies) {
      xcb_generic_error_t* error = nullptr;
      Reply<xcb_shm_get_image_reply_t> reply(xcb_shm_get_image_reply(_conn, cookie, &error));
      if (!reply) failed = true;
      if (error && !first_error) {
        first_error = error;
      } else {
        std::free(error);
      }
    }
    Reply<xcb_generic_error_t> owned_error(first_error);
    if (failed) _fail("MIT-SHM GetImage", first_error);
    for (std::size_t i = 0; i < parts.size(); ++i)
      if (parts[i].w != box.w) _copy_rows(_scratch.address + offsets[i], parts[i], image, pitch);
  }

  static void _copy_rows(const std::uint8_t* from, const Rect& r, std::uint8_t* image, std::size_t pitch) {
    const std::size_t row = static_cast<std::size_t>(r.w) * 4;
    std::uint8_t* to = image + pitch * r.y + static_cast<std::size_t>(r.x) * 4;
    for (int y = 0; y < r.h; ++y, from += row, to += pitch) std::memcpy(to, from, row);
  }

  Reply<xcb_get_image_reply_t> _get_image(const Rect& r) {
    xcb_generic_error_t* error = nullptr;
    Reply<xcb_get_image_reply_t> reply(xcb_get_image_reply(
        _conn,
        xcb_get_image(_conn, XCB_IMAGE_FORMAT_Z_PIXMAP, _root, static_cast<int16_t>(r.x), static_cast<int16_t>(r.y),
                      static_cast<uint16_t>(r.w), static_cast<uint16_t>(r.h), ~0u),
        &error));
    Reply<xcb_generic_error_t> owned_error(error);
    if (!reply) _fail("GetImage", error);
    if (static_cast<std::size_t>(xcb_get_image_data_length(reply.get())) < static_cast<std::size_t>(r.w) * 4 * r.h)
      throw CaptureError("the X server returned a short image");
    return reply;
  }

  // Keeps `segment` at least `bytes` large; on any failure grabs go through plain
  // GetImage from then on (for example a display on another machine).
  void _ensure_segment(ShmSegment& segment, std::size_t bytes) {
    if (segment.address && segment.size >= bytes) return;
    if (&segment == &_main) _image = nullptr;  // the old image goes with its segment
    _release_segment(segment);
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
    const xcb_shm_seg_t seg = xcb_generate_id(_conn);
    Reply<xcb_generic_error_t> error(xcb_request_check(_conn, xcb_shm_attach_checked(_conn, seg, id, 0)));
    // Both sides are attached (or the server refused): the segment goes once both detach.
    shmctl(id, IPC_RMID, nullptr);
    if (error || xcb_connection_has_error(_conn)) {
      shmdt(address);
      _check_connection();
      _shm = false;
      return;
    }
    segment = {seg, static_cast<std::uint8_t*>(address), bytes};
  }

  void _release_segment(ShmSegment& segment) {
    if (!segment.address) return;
    if (!xcb_connection_has_error(_conn)) {
      xcb_shm_detach(_conn, segment.id);
      xcb_flush(_conn);
    }
    shmdt(segment.address);
    segment = {};
  }

  void _check_connection() {
    if (!xcb_connection_has_error(_conn)) return;
    discard_pending_sigpipe();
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
  std::uint8_t _randr_event = 0;  // RandR's first event code
  bool _shm = false;
  // The monitor list as last read, when, and whether RandR reported a change since.
  std::vector<Monitor> _monitors;
  std::chrono::steady_clock::time_point _monitors_read;
  bool _monitors_changed = true;
  bool _drained = false;  // the reports were read since the last grab
  ShmSegment _main;     // the image, when shared memory works
  ShmSegment _scratch;  // where damaged parts land before they are copied into the image
  std::vector<std::uint8_t> _pixels;  // the image, when it does not

  // The last image (null: none, or one a failed read may have half overwritten) and the
  // root-window rectangle it shows.
  std::uint8_t* _image = nullptr;
  Rect _box;
  std::chrono::steady_clock::time_point _last_full;

  xcb_damage_damage_t _damage = 0;  // 0: no DAMAGE, every grab reads all
  xcb_xfixes_region_t _region = 0;
  std::uint8_t _damage_event = 0;
  bool _damaged = true;  // a damage report arrived since the last subtraction
  const GrabberTiming _timing;
};

}  // namespace

std::unique_ptr<ScreenGrabber> make_grabber(GrabberTiming timing) { return std::make_unique<X11Grabber>(std::move(timing)); }

}  // namespace veralume::x11

namespace veralume {

std::unique_ptr<ScreenGrabber> make_screen_grabber() { return std::make_unique<x11::X11Grabber>(x11::GrabberTiming{}); }

}  // namespace veralume
