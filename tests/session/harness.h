// The real server on 127.0.0.1 with scripted platform objects: a screen whose content and
// failures the test decides, an injector and a clipboard that record what reaches them, and
// the log and the controller's callbacks collected for inspection.
#pragma once

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/file.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "common/security.h"
#include "server/capture/capture.h"
#include "server/clipboard/clipboard.h"
#include "server/controller.h"
#include "server/discovery/recording_discovery.h"
#include "server/capture/cursor.h"
#include "server/capture/grabber.h"
#include "server/input/input.h"
#include "server/log.h"
#include "support/process.h"
#include "support/temp_dir.h"
#include "support/test_viewer.h"

namespace veralume::testing {

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

// Waits until `done()` holds, checking every 10 ms; false on time-out.
inline bool eventually(const std::function<bool()>& done, std::chrono::milliseconds timeout = 5000ms) {
  auto deadline = Clock::now() + timeout;
  while (!done()) {
    if (Clock::now() >= deadline) return false;
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

// ---------------------------------------------------------------------------------------
// The scripted screen

class ScriptedScreen {
 public:
  ScriptedScreen() { resize(320, 200); }

  // A new size, every pixel `colour` (the BGRX word B | G << 8 | R << 16 | X << 24). The
  // monitor follows the size (one point per pixel) unless set_monitor fixed it.
  void resize(int width, int height, std::uint32_t colour = 0xFF204060) {
    std::lock_guard guard(_lock);
    _width = width;
    _height = height;
    _pixels.assign(static_cast<std::size_t>(width) * height, colour);
    if (!_fixed_monitor) _monitor = Monitor{0, 0, width, height};
  }
  void set_pixel(int x, int y, std::uint32_t value) {
    std::lock_guard guard(_lock);
    _pixels[static_cast<std::size_t>(y) * _width + x] = value;
    if (_drawn) _drawn->push_back({x, y, 1, 1});
  }
  void fill(std::uint32_t colour) {
    std::lock_guard guard(_lock);
    std::fill(_pixels.begin(), _pixels.end(), colour);
    if (_drawn) _drawn->push_back({0, 0, _width, _height});
  }
  // Grabs report what was drawn since the grab before, as damage-tracking grabbers do (the
  // first grab after this knows nothing).
  void report_changes() {
    std::lock_guard guard(_lock);
    _reporting = true;
  }
  void set_monitor(Monitor m) {
    std::lock_guard guard(_lock);
    _monitor = m;
    _fixed_monitor = true;
  }
  // Every grab fails with this text until recover().
  void fail(std::string text) {
    std::lock_guard guard(_lock);
    _failure = std::move(text);
  }
  void recover() {
    std::lock_guard guard(_lock);
    _failure.reset();
  }
  // Every grab changes pixel (0, 0) first, so that consecutive frames always differ.
  void change_every_grab(bool on) {
    std::lock_guard guard(_lock);
    _change_every_grab = on;
  }
  // Every grab takes this long, or until release_delayed().
  void set_delay(std::chrono::milliseconds delay) {
    std::lock_guard guard(_lock);
    _delay = delay;
  }
  // The grabs held by a delay return now: a test ends a stuck grab when it has seen enough.
  void release_delayed() {
    {
      std::lock_guard guard(_lock);
      ++_releases;
    }
    _released.notify_all();
  }
  int grabs() const {
    std::lock_guard guard(_lock);
    return static_cast<int>(_grab_times.size());
  }
  std::vector<Clock::time_point> grab_times() const {
    std::lock_guard guard(_lock);
    return _grab_times;
  }
  std::uint32_t pixel(int x, int y) const {
    std::lock_guard guard(_lock);
    return _pixels[static_cast<std::size_t>(y) * _width + x];
  }

  GrabberFactory factory() {
    return [this] { return std::make_unique<Grabber>(*this); };
  }
  // Grabbers made and not yet destroyed.
  int live_grabbers() const { return _live_grabbers.load(); }

 private:
  class Grabber : public ScreenGrabber {
   public:
    explicit Grabber(ScriptedScreen& screen) : _screen(screen) { ++_screen._live_grabbers; }
    ~Grabber() override { --_screen._live_grabbers; }
    std::vector<Monitor> monitors() override {
      std::lock_guard guard(_screen._lock);
      return {_screen._monitor, _screen._monitor};
    }
    GrabbedImage grab(const Monitor&) override {
      std::chrono::milliseconds delay;
      std::uint64_t releases = 0;
      std::optional<std::vector<Rect>> changed;
      {
        std::lock_guard guard(_screen._lock);
        _screen._grab_times.push_back(Clock::now());
        delay = _screen._delay;
        releases = _screen._releases;
        if (_screen._failure) throw CaptureError(*_screen._failure);
        if (_screen._change_every_grab) {
          _screen._pixels[0] += 1;
          if (_screen._drawn) _screen._drawn->push_back({0, 0, 1, 1});
        }
        _image = _screen._pixels;
        changed = std::exchange(_screen._drawn, std::nullopt);
        if (_screen._reporting) _screen._drawn.emplace();
        if (_width != _screen._width || _height != _screen._height) changed.reset();
        _width = _screen._width;
        _height = _screen._height;
      }
      if (delay.count() > 0) {
        std::unique_lock guard(_screen._lock);
        _screen._released.wait_for(guard, delay, [&] { return _screen._releases != releases; });
      }
      return GrabbedImage{reinterpret_cast<const std::uint8_t*>(_image.data()), _width, _height,
                          static_cast<std::size_t>(_width) * 4, std::move(changed)};
    }

   private:
    ScriptedScreen& _screen;
    std::vector<std::uint32_t> _image;
    int _width = 0, _height = 0;
  };
  std::atomic<int> _live_grabbers{0};

  mutable std::mutex _lock;
  int _width = 0, _height = 0;
  std::vector<std::uint32_t> _pixels;
  Monitor _monitor;
  bool _fixed_monitor = false;
  std::optional<std::string> _failure;
  bool _change_every_grab = false;
  bool _reporting = false;
  std::optional<std::vector<Rect>> _drawn;  // since the last grab, while reporting
  std::chrono::milliseconds _delay{0};
  std::uint64_t _releases = 0;
  std::condition_variable _released;
  std::vector<Clock::time_point> _grab_times;
};

// Test names for suites run with both kinds of grabber: true, one that reports what was drawn
// (ScriptedScreen::report_changes); false, one whose frames are compared.
inline std::string grabber_kind(const ::testing::TestParamInfo<bool>& info) {
  return info.param ? "ReportingChanges" : "ComparingFrames";
}

// ---------------------------------------------------------------------------------------
// Recording injector and clipboard

struct InputEvent {
  enum Kind { key, pointer, release_all, key_code } kind;
  std::uint32_t keysym = 0;
  bool down = false;
  std::uint8_t mask = 0;
  double x = 0, y = 0;
  std::uint32_t qnum = 0;  // key_code
};

class InputRecord {
 public:
  void add(InputEvent e) {
    std::lock_guard guard(_lock);
    _events.push_back(e);
  }
  std::vector<InputEvent> events() const {
    std::lock_guard guard(_lock);
    return _events;
  }
  std::vector<InputEvent> of(InputEvent::Kind kind) const {
    std::vector<InputEvent> out;
    for (const auto& e : events())
      if (e.kind == kind) out.push_back(e);
    return out;
  }

 private:
  mutable std::mutex _lock;
  std::vector<InputEvent> _events;
};

class RecordingInjector : public InputInjector {
 public:
  explicit RecordingInjector(std::shared_ptr<InputRecord> record) : _record(std::move(record)) {}
  void key(std::uint32_t keysym, bool down) override { _record->add({InputEvent::key, keysym, down}); }
  void key_code(std::uint32_t qnum, std::uint32_t keysym, bool down) override {
    _record->add({InputEvent::key_code, keysym, down, 0, 0, 0, qnum});
  }
  void pointer(std::uint8_t mask, double x, double y) override {
    _record->add({InputEvent::pointer, 0, false, mask, x, y});
  }
  void release_all() override { _record->add({InputEvent::release_all}); }

 private:
  std::shared_ptr<InputRecord> _record;
};

class ClipboardRecord {
 public:
  // The next poll() gives this content.
  void offer(ClipboardContent content) {
    std::lock_guard guard(_lock);
    _offers.push_back(std::move(content));
  }
  std::vector<std::string> texts() const {
    std::lock_guard guard(_lock);
    return _texts;
  }
  // How often the server looked at the host clipboard.
  int polls() const {
    std::lock_guard guard(_lock);
    return _polls;
  }
  // Waits until a poll took every offer and `after` more polls came: a session handles what a
  // poll gave before it polls again, so by then anything that offer would send has been sent.
  bool wait_offers_handled(int after = 1, std::chrono::milliseconds timeout = 5000ms) const {
    int taken_at = -1;
    return eventually(
        [&] {
          std::lock_guard guard(_lock);
          if (taken_at < 0 && _offers.empty()) taken_at = _polls;
          return taken_at >= 0 && _polls >= taken_at + after;
        },
        timeout);
  }
  std::vector<std::vector<std::filesystem::path>> file_sets() const {
    std::lock_guard guard(_lock);
    return _files;
  }
  std::vector<std::vector<std::uint8_t>> images() const {
    std::lock_guard guard(_lock);
    return _images;
  }
  // Every write fails with ClipboardError(text) from now on, as a busy clipboard does.
  void fail_writes(std::string text) {
    std::lock_guard guard(_lock);
    _write_failure = std::move(text);
  }

 private:
  friend class RecordingClipboard;
  mutable std::mutex _lock;
  std::deque<ClipboardContent> _offers;
  int _polls = 0;
  std::vector<std::string> _texts;
  std::vector<std::vector<std::filesystem::path>> _files;
  std::vector<std::vector<std::uint8_t>> _images;
  std::optional<std::string> _write_failure;
};

class RecordingClipboard : public Clipboard {
 public:
  explicit RecordingClipboard(std::shared_ptr<ClipboardRecord> record) : _record(std::move(record)) {}
  std::optional<ClipboardContent> poll() override {
    std::lock_guard guard(_record->_lock);
    ++_record->_polls;
    if (_record->_offers.empty()) return std::nullopt;
    ClipboardContent c = std::move(_record->_offers.front());
    _record->_offers.pop_front();
    return c;
  }
  void set(const std::string& text) override {
    std::lock_guard guard(_record->_lock);
    if (_record->_write_failure) throw ClipboardError(*_record->_write_failure);
    _record->_texts.push_back(text);
  }
  void set_files(const std::vector<std::filesystem::path>& paths) override {
    std::lock_guard guard(_record->_lock);
    if (_record->_write_failure) throw ClipboardError(*_record->_write_failure);
    _record->_files.push_back(paths);
  }
  void set_image(const std::vector<std::uint8_t>& png) override {
    std::lock_guard guard(_record->_lock);
    if (_record->_write_failure) throw ClipboardError(*_record->_write_failure);
    _record->_images.push_back(png);
  }

 private:
  std::shared_ptr<ClipboardRecord> _record;
};

// Records the files marked as downloaded; refuses to mark names starting with "unmarkable".
class MarkRecord {
 public:
  std::vector<std::filesystem::path> marked() const {
    std::lock_guard guard(_lock);
    return _marked;
  }

 private:
  friend class RecordingDownloadMark;
  mutable std::mutex _lock;
  std::vector<std::filesystem::path> _marked;
};

class RecordingDownloadMark : public DownloadMark {
 public:
  explicit RecordingDownloadMark(std::shared_ptr<MarkRecord> record) : _record(std::move(record)) {}
  bool mark(const std::filesystem::path& file) override {
    if (file.filename().string().rfind("unmarkable", 0) == 0) return false;
    std::lock_guard guard(_record->_lock);
    _record->_marked.push_back(file);
    return true;
  }

 private:
  std::shared_ptr<MarkRecord> _record;
};

// ---------------------------------------------------------------------------------------
// Collected log lines and callbacks

class EventLog {
 public:
  void add(std::string line) {
    std::lock_guard guard(_lock);
    _lines.push_back(std::move(line));
  }
  std::vector<std::string> lines() const {
    std::lock_guard guard(_lock);
    return _lines;
  }
  int count(const std::string& needle) const {
    int n = 0;
    for (const auto& l : lines())
      if (l.find(needle) != std::string::npos) ++n;
    return n;
  }
  bool wait_for(const std::string& needle, std::chrono::milliseconds timeout = 5000ms) const {
    return eventually([&] { return count(needle) > 0; }, timeout);
  }
  std::string text() const {
    std::string out;
    for (const auto& l : lines()) out += l + "\n";
    return out;
  }

 private:
  mutable std::mutex _lock;
  std::vector<std::string> _lines;
};

// The certificate folder shared by the servers of every test process: kept in the build tree
// and made once under a file lock, since ctest runs each test in a process of its own and a
// 3072-bit key takes a while. VERALUME_TEST_CERT_DIR names another folder.
inline const std::filesystem::path& shared_cert_dir() {
  static const std::filesystem::path path = [] {
    const char* kept = std::getenv("VERALUME_TEST_CERT_DIR");
    std::filesystem::path dir = kept && *kept ? std::filesystem::path(kept)
                                              : std::filesystem::path(VERALUME_BINARY_DIR) / "tests" / "server-certs";
    std::filesystem::create_directories(dir);
    int fd = ::open((dir / ".lock").c_str(), O_CREAT | O_RDWR, 0600);
    if (fd >= 0) ::flock(fd, LOCK_EX);
    security::ensure_server_certificate(dir);
    if (fd >= 0) ::close(fd);  // closing releases the lock
    return dir;
  }();
  return path;
}

inline const std::string PASSWORD = "correct-horse";

// ---------------------------------------------------------------------------------------
// The scripted pointer

class ScriptedCursor {
 public:
  // A w x h picture of one straight-alpha BGRA colour with its hot spot, at (x, y) in points.
  void set(int w, int h, std::uint32_t bgra, int hot_x, int hot_y, int x, int y) {
    auto image = std::make_shared<CursorImage>();
    image->width = w;
    image->height = h;
    image->hot_x = hot_x;
    image->hot_y = hot_y;
    image->serial = ++_serial;
    image->bgra.resize(static_cast<std::size_t>(w) * h * 4);
    for (std::size_t i = 0; i < image->bgra.size(); i += 4) std::memcpy(&image->bgra[i], &bgra, 4);
    std::lock_guard guard(_lock);
    _state = CursorState{image, x, y};
  }
  void move(int x, int y) {
    std::lock_guard guard(_lock);
    if (_state) {
      _state->x = x;
      _state->y = y;
    }
  }
  CursorSourceFactory factory() {
    return [this]() -> std::unique_ptr<CursorSource> { return std::make_unique<Source>(*this); };
  }

 private:
  class Source : public CursorSource {
   public:
    explicit Source(ScriptedCursor& cursor) : _cursor(cursor) {}
    std::optional<CursorState> query() override {
      std::lock_guard guard(_cursor._lock);
      return _cursor._state;
    }

   private:
    ScriptedCursor& _cursor;
  };
  std::mutex _lock;
  std::optional<CursorState> _state;
  std::uint64_t _serial = 0;
};

// ---------------------------------------------------------------------------------------
// The server

class TestServer {
 public:
  explicit TestServer(ControllerPlatform::Limits limits = {}, std::chrono::milliseconds grab_timeout = 5000ms) {
    settings.password = PASSWORD;
    settings.host = "127.0.0.1";
    settings.port = free_tcp_port();
    settings.keep_awake = false;
    settings.cert_dir = shared_cert_dir();
    ControllerEvents events;
    events.on_log = [this](const std::string& line) { log.add(line); };
    events.on_state = [this](bool running, const std::optional<std::string>& error) {
      log.add(std::string("[state] ") + (running ? "running" : "stopped") + (error ? " " + *error : ""));
    };
    events.on_client_connected = [this](const std::string& p) { log.add("[connected] " + p); };
    events.on_client_disconnected = [this](const std::string& p) { log.add("[disconnected] " + p); };
    events.on_auth_failed = [this](const std::string& p) { log.add("[auth_failed] " + p); };
    ControllerPlatform platform;
    platform.make_capture = [this](int display, double scale) {
      return std::make_unique<ScreenCapture>(screen.factory(), display, scale, cursor.factory());
    };
    platform.make_injector = [this](bool) { return std::make_unique<RecordingInjector>(input); };
    platform.make_clipboard = [this] { return std::make_unique<RecordingClipboard>(clipboard); };
    platform.make_download_mark = [this] { return std::make_unique<RecordingDownloadMark>(marks); };
    platform.make_discovery = [this] { return std::make_unique<RecordingDiscovery>(discovery); };
    platform.file_dir = files.path();
    platform.access_dir = access.path();
    platform.limits = limits;
    platform.grab_timeout = grab_timeout;
    platform.paste_clock = [this] { return monotonic_seconds() + _paste_skew.load(); };
    controller = std::make_unique<ServerController>(std::move(events), std::move(platform));
  }
  ~TestServer() {
    controller->stop();
    screen.release_delayed();
    // A grab left behind by a stop (a test's stuck screen) still uses the screen and the pointer
    // of this server until it returns: they stay until its grabber is gone.
    eventually([&] { return screen.live_grabbers() == 0; }, 15000ms);
  }

  void start() { controller->start(settings); }
  int port() const { return settings.port; }
  // Moves the clock a paste is timed by forward, as if that much time had gone by.
  void pass_paste_time(std::chrono::milliseconds d) {
    _paste_skew.store(_paste_skew.load() + std::chrono::duration<double>(d).count());
  }

  // A viewer past the handshake (X509Plain with the right password) and ServerInit.
  TestViewer viewer(HandshakeOptions options = {}, ServerInitInfo* info = nullptr) {
    TestViewer v;
    v.connect(port(), 2000ms);
    if (options.password.empty()) options.password = PASSWORD;
    HandshakeResult r = v.handshake(options);
    if (!r.ok()) throw std::runtime_error("handshake failed: " + r.reason);
    ServerInitInfo i = v.init();
    if (info) *info = i;
    return v;
  }

  ServerSettings settings;
  ScriptedScreen screen;
  ScriptedCursor cursor;  // none until set
  std::shared_ptr<InputRecord> input = std::make_shared<InputRecord>();
  std::shared_ptr<ClipboardRecord> clipboard = std::make_shared<ClipboardRecord>();
  std::shared_ptr<MarkRecord> marks = std::make_shared<MarkRecord>();
  std::shared_ptr<DiscoveryRecord> discovery = std::make_shared<DiscoveryRecord>();
  TempDir files{"veralume-received"};
  TempDir access{"veralume-access"};  // the sources remembered as having logged in
  EventLog log;
  std::unique_ptr<ServerController> controller;

 private:
  std::atomic<double> _paste_skew{0.0};
};

}  // namespace veralume::testing
