// What the session fuzzers share: a viewer session over an in-memory transport, on one
// io_context, with a tiny scripted screen, a recording injector and clipboard, a real TLS
// server context (VeNCrypt is offered only with one) and a receive folder in a sandbox.
//
// The transport hands out the client's bytes in chunks whose sizes come from the input's
// first byte, so that split reads are exercised: 0x80 and above give every read all it asks
// for; below, each read gets 1..(b + 1) bytes, the sizes drawn from a small generator seeded
// with b. After the last byte reads end as an end of stream. start_tls hands the state to a
// transport that only says it is TLS: the bytes after it stay plaintext, which lets the input
// reach the credentials parser and everything after. Writes are discarded.
//
// After every input the harness checks what is cheap and meaningful: nothing appeared in
// the sandbox outside the receive folder, the file beside it is untouched, and every path the
// session put on the clipboard lies inside the receive folder.
//
// What does not depend on the input is made once per process: the io_context (restarted for
// each input), the TLS context and its certificate, the capture and the sandbox (in memory when
// /dev/shm is there). What an input can change is put back before the next one: the screen and
// the pointer start over, the receive folder is emptied, and each input gets its own session,
// guard, injector and clipboard, so that a crash file run on its own meets what it met in the
// run that found it. An inotify watch on the sandbox tells whether an input wrote anything, so
// that the folder is listed only then. The update loop is not paced (the frame rate is set far
// beyond what a loop turn takes): pacing would only make the run wait.
#pragma once

#include <stdlib.h>

#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/io_context.hpp>
#include <asio/post.hpp>
#include <asio/use_awaitable.hpp>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <memory>
#include <set>
#include <string>
#include <vector>

#include "common/rfb.h"
#include "common/security.h"
#include "server/capture/capture.h"
#include "server/capture/cursor.h"
#include "server/capture/frame_feed.h"
#include "server/transport/websocket/websocket_transport.h"
#include "server/capture/grabber.h"
#include "server/clipboard/clipboard.h"
#include "server/input/input.h"
#include "server/session/session.h"
#include "server/session/session_types.h"
#include "server/session/update_cache.h"
#include "server/transport/transport.h"
#include "sandbox.h"

namespace veralume::fuzz {

namespace fs = std::filesystem;

inline constexpr const char* PASSWORD = "fuzz-secret";

[[noreturn]] inline void fail(const std::string& what) {
  std::fprintf(stderr, "session fuzzer: %s\n", what.c_str());
  std::abort();
}

class MemoryTransport : public Transport {
 public:
  MemoryTransport(asio::any_io_executor executor, const std::uint8_t* data, std::size_t size)
      : _executor(std::move(executor)) {
    if (size > 0) {
      _split = data[0];
      _rng = data[0] * 2654435761u + 1;
      _data = data + 1;
      _size = size - 1;
    }
  }

  asio::any_io_executor executor() override { return _executor; }

  asio::awaitable<std::size_t> read_some(void* out, std::size_t n) override {
    // Every read yields once, so that the update and clipboard activities run in between.
    co_await asio::post(_executor, asio::use_awaitable);
    if (_shut || _pos >= _size) throw asio::system_error(asio::error::eof);
    std::size_t take = std::min(n, _size - _pos);
    if (_split < 0x80) {
      _rng = _rng * 1103515245u + 12345u;
      take = std::min<std::size_t>(take, 1 + (_rng >> 16) % (_split + 1u));
    }
    std::memcpy(out, _data + _pos, take);
    _pos += take;
    co_return take;
  }

  asio::awaitable<void> write(ByteView data) override {
    if (_shut) throw asio::system_error(asio::error::broken_pipe);
    _written += data.size();
    co_return;
  }

  std::unique_ptr<Transport> start_tls(SSL_CTX* context) override {
    if (!context) fail("TLS switched on without a context");
    if (_tls) fail("TLS switched on twice");
    auto next = std::make_unique<MemoryTransport>(std::move(*this));
    next->_tls = true;
    _shut = true;
    return next;
  }
  bool tls() const override { return _tls; }
  // The stream counts as encrypted from its start (as under a browser's WebSocket over TLS).
  void encrypted() { _tls = true; }
  void shutdown() noexcept override { _shut = true; }
  void close() noexcept override { _shut = true; }
  PeerAddress peer() const override { return {"192.0.2.7", 50000}; }

 private:
  asio::any_io_executor _executor;
  const std::uint8_t* _data = nullptr;
  std::size_t _size = 0;
  std::size_t _pos = 0;
  std::uint8_t _split = 0x80;
  std::uint32_t _rng = 1;
  bool _tls = false;
  bool _shut = false;
  std::size_t _written = 0;
};

// A 40x30 screen whose first pixel changes with every grab, and a pointer that moves.
class TinyGrabber : public ScreenGrabber {
 public:
  TinyGrabber() { reset(); }
  void reset() { _pixels.assign(40 * 30, 0xFF336699); }
  std::vector<Monitor> monitors() override { return {Monitor{0, 0, 40, 30}, Monitor{0, 0, 40, 30}}; }
  GrabbedImage grab(const Monitor&) override {
    _pixels[0] += 0x010203;
    _pixels[_pixels.size() / 2] ^= 0x00FF00FF;
    return GrabbedImage{reinterpret_cast<const std::uint8_t*>(_pixels.data()), 40, 30, 40 * 4};
  }

 private:
  std::vector<std::uint32_t> _pixels;
};

class TinyCursor : public CursorSource {
 public:
  TinyCursor() {
    std::vector<std::uint32_t> argb(4 * 4, 0xFF000000);
    argb[5] = 0xFFFFFFFF;
    _image = cursor_from_premultiplied_argb(argb.data(), 4, 4, 1, 1, 1);
  }
  void reset() { _step = 0; }
  std::optional<CursorState> query() override {
    _step = (_step + 3) % 40;
    return CursorState{_image, _step, _step % 30};
  }

 private:
  CursorImagePtr _image;
  int _step = 0;
};

class NullInjector : public InputInjector {
 public:
  void key(std::uint32_t, bool) override {}
  void pointer(std::uint8_t, double x, double y) override {
    if (!(x == x) || !(y == y)) fail("pointer position is not a number");
  }
  void release_all() override {}
};

class RecordingClipboard : public Clipboard {
 public:
  std::optional<ClipboardContent> poll() override { return std::nullopt; }
  void set(const std::string& text) override { last_text = text; }
  void set_files(const std::vector<fs::path>& paths) override { files = paths; }
  void set_image(const std::vector<std::uint8_t>& png) override { image_size = png.size(); }

  std::string last_text;
  std::vector<fs::path> files;
  std::size_t image_size = 0;
};

// Where the harness leaves its capture at exit (see ~Harness).
inline std::shared_ptr<ScreenCapture>* g_capture_left_alive = nullptr;

// The screen and pointer the capture made (it makes them on the first grab of its thread).
inline TinyGrabber* g_grabber = nullptr;
inline TinyCursor* g_cursor = nullptr;

class Harness {
 public:
  Harness() {
    _root = make_scratch_dir("veralume-session-fuzz");
    _recv = _root / "recv";
    fs::create_directories(_recv);
    fs::create_directories(_root / "tls");
    std::ofstream(_root / "beside.txt") << "precious";
    const security::CertificatePaths paths = security::ensure_server_certificate(_root / "tls");
    auto config = std::make_shared<ServerConfig>();
    config->password = PASSWORD;
    config->ssl_context = security::server_tls_context(paths.cert, paths.key);
    config->allow_insecure = true;
    config->auth_failure_delay = std::chrono::milliseconds(0);
    config->file_dir = _recv;
    config->fps = 1e6;
    config->name = "fuzz";
    _config = std::move(config);
    _capture = std::make_shared<ScreenCapture>(
        [] {
          auto grabber = std::make_unique<TinyGrabber>();
          g_grabber = grabber.get();
          return grabber;
        },
        1, 1.0,
        [] {
          auto cursor = std::make_unique<TinyCursor>();
          g_cursor = cursor.get();
          return cursor;
        });
    // The feed grabs on a thread of its own and hands the frames to this loop.
    _feed = std::make_unique<FrameFeed>(_capture, _io.get_executor(), _config->fps);
    _expected_root = {"beside.txt", "recv", "tls"};
    _watch.watch(_root, 0);
    _watch.watch(_recv, 0);
  }
  ~Harness() {
    // Destroyed at exit, after this thread's thread-local grabber cache is gone: the capture
    // would look into it, so it is left to the end of the process (reachable, not a leak).
    _feed.reset();
    g_capture_left_alive = new std::shared_ptr<ScreenCapture>(std::move(_capture));
    std::error_code ec;
    fs::remove_all(_root, ec);
  }

  // With `websocket`, the bytes are the frames a browser sends over its encrypted WebSocket.
  void run(const std::uint8_t* data, std::size_t size, bool websocket = false) {
    if (g_grabber) g_grabber->reset();
    if (g_cursor) g_cursor->reset();
    asio::io_context& io = _io;
    io.restart();
    auto executor = io.get_executor();
    // A guard of its own per input: five wrong guesses would otherwise turn the fixed source
    // away for every later input.
    AuthGuard guard;
    NullInjector injector;
    RecordingClipboard clipboard;
    // Nothing of an earlier input's frames or updates carries over: the feed grabs anew for
    // every request (its interval is far shorter than an input), and the updates are the input's.
    UpdateCache updates(executor);
    auto memory = std::make_unique<MemoryTransport>(executor, data, size);
    std::unique_ptr<Transport> transport;
    if (websocket) {
      memory->encrypted();
      transport = websocket_transport(std::move(memory));
    } else {
      transport = std::move(memory);
    }
    auto session = std::make_shared<Session>(std::move(transport), _config,
                                             *_feed, updates, SessionExecutors{executor}, &injector, &clipboard,
                                             guard);
    asio::co_spawn(executor, session->run(), asio::detached);
    io.run();
    session.reset();
    _check(clipboard);
  }

 private:
  void _check(const RecordingClipboard& clipboard) {
    const std::string recv = _recv.lexically_normal().string() + "/";
    for (const fs::path& p : clipboard.files) {
      if (p.lexically_normal().string().rfind(recv, 0) != 0) fail("clipboard path outside the receive folder: " + p.string());
    }
    if (!_watch.changed()) return;  // nothing in the sandbox was touched
    std::set<std::string> names;
    for (const auto& entry : fs::directory_iterator(_root)) names.insert(entry.path().filename().string());
    if (names != _expected_root) fail("something was written beside the receive folder");
    std::ifstream beside(_root / "beside.txt");
    std::string content((std::istreambuf_iterator<char>(beside)), std::istreambuf_iterator<char>());
    if (content != "precious") fail("the file beside the receive folder changed");
    // Empty the receive folder for the next input (links are removed, not followed).
    for (const auto& entry : fs::directory_iterator(_recv)) fs::remove_all(entry.path());
    (void)_watch.changed();  // the events of the clean-up itself
  }

  asio::io_context _io;
  DirWatch _watch;
  fs::path _root, _recv;
  std::set<std::string> _expected_root;
  std::shared_ptr<const ServerConfig> _config;
  std::shared_ptr<ScreenCapture> _capture;
  std::unique_ptr<FrameFeed> _feed;
};

inline Harness& harness() {
  static Harness instance;
  return instance;
}

}  // namespace veralume::fuzz
