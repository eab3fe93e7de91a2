// Input latency: from a KeyEvent written by a viewer on loopback to the X client's receipt of
// the key event, against raw XTest in the same run.
//
// A private Xvfb, veralume-server on 127.0.0.1, the in-repo viewer over VeNCrypt/TLS and a
// recording X client with a focused full-screen window. Each measured event is sent alone and
// its receipt awaited before the next one, so nothing queues:
//   viewer  — the viewer writes the KeyEvent; the host reads it, injects it through XTest and
//             the X server delivers it to the client;
//   raw     — a second X connection sends the same XTest fake key directly (the baseline).
// The two alternate pair by pair, on the same keys, so that both see the same machine load.
// The figure to read is the ratio viewer / raw, and the difference: the host's overhead.
//
//   bench_input_latency [PAIRS]     (default 1000 press/release pairs per method)
#include <xcb/xcb.h>
#include <xcb/xcb_keysyms.h>
#include <xcb/xtest.h>

#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "input_e2e/x_recorder.h"
#include "support/process.h"
#include "support/test_viewer.h"

using namespace veralume;
using namespace veralume::testing;
using Clock = std::chrono::steady_clock;
namespace fs = std::filesystem;

namespace {

constexpr const char* kPassword = "input-latency-secret";
constexpr std::uint32_t kKeys[] = {'a', 's', 'd', 'f'};
constexpr int kWarmup = 50;

struct Stats {
  double median = 0, p99 = 0, mean = 0, min = 0, max = 0;
};

Stats stats(std::vector<double> us) {
  Stats s;
  if (us.empty()) return s;
  std::sort(us.begin(), us.end());
  auto at = [&](double q) { return us[std::min(us.size() - 1, static_cast<std::size_t>(q * (us.size() - 1) + 0.5))]; };
  s.median = at(0.5);
  s.p99 = at(0.99);
  s.min = us.front();
  s.max = us.back();
  double sum = 0;
  for (double v : us) sum += v;
  s.mean = sum / us.size();
  return s;
}

[[noreturn]] void fail(const std::string& what) {
  std::fprintf(stderr, "bench_input_latency: %s\n", what.c_str());
  std::exit(1);
}

}  // namespace

int main(int argc, char** argv) {
  const int pairs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 1000;

  XvfbServer xvfb(640, 480);
  if (!xvfb.ok()) fail("Xvfb did not start");
  const fs::path home = fs::temp_directory_path() / ("veralume-input-latency-" + std::to_string(getpid()));
  fs::create_directories(home);
  struct Cleanup {
    fs::path dir;
    ~Cleanup() { fs::remove_all(dir); }
  } cleanup{home};

  XRecorder recorder(xvfb.display());
  if (!recorder.ok()) fail("the recording X client could not map its window");

  const int port = free_tcp_port();
  ChildProcess server({VERALUME_SERVER_BIN, "--listen", "local", "--port", std::to_string(port), "--no-keep-awake",
                       "--no-clipboard"},
                      {{"HOME", home.string()}, {"DISPLAY", xvfb.display()}, {"VERALUME_PASSWORD", kPassword}});
  if (!server.wait_for_output("Listening on", std::chrono::seconds(30))) fail("the host did not start:\n" + server.output());

  TestViewer viewer;
  viewer.connect(port, std::chrono::milliseconds(5000));
  HandshakeResult r = viewer.handshake({.password = kPassword});
  if (!r.ok() || !viewer.tls()) fail("handshake: " + r.reason);
  viewer.init();

  // The baseline's own connection and the keycodes of the keys.
  xcb_connection_t* raw = xcb_connect(xvfb.display().c_str(), nullptr);
  if (xcb_connection_has_error(raw)) fail("cannot connect to the X server");
  xcb_key_symbols_t* syms = xcb_key_symbols_alloc(raw);
  std::map<std::uint32_t, xcb_keycode_t> keycodes;
  for (std::uint32_t k : kKeys) {
    xcb_keycode_t* codes = xcb_key_symbols_get_keycode(syms, k);
    if (!codes || !codes[0]) fail("key not on the keyboard map");
    keycodes[k] = codes[0];
    std::free(codes);
  }

  // Sends one event and waits for its receipt; gives the latency in microseconds.
  auto measure = [&](bool via_viewer, std::uint32_t key, bool down) -> double {
    const std::size_t before = recorder.count();
    const Clock::time_point sent = Clock::now();
    if (via_viewer) {
      viewer.key_event(key, down);
    } else {
      xcb_test_fake_input(raw, down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, keycodes[key], XCB_CURRENT_TIME, XCB_NONE, 0,
                          0, 0);
      xcb_flush(raw);
    }
    if (!recorder.wait_for_count(before + 1, std::chrono::seconds(5)))
      fail(std::string("no key event arrived (") + (via_viewer ? "viewer" : "raw XTest") + ")");
    const XInputEvent e = recorder.events()[before];
    const auto expected = down ? XInputEvent::key_press : XInputEvent::key_release;
    if (e.kind != expected || e.keycode != keycodes[key]) fail("an unexpected key event arrived");
    return std::chrono::duration<double, std::micro>(e.received - sent).count();
  };

  std::vector<double> via_viewer, via_raw;
  std::vector<double> viewer_press, raw_press;
  for (int i = 0; i < kWarmup + pairs; ++i) {
    const std::uint32_t key = kKeys[i % std::size(kKeys)];
    for (bool viewer_first : {i % 2 == 0, i % 2 != 0}) {
      const bool use_viewer = viewer_first;
      const double press = measure(use_viewer, key, true);
      const double release = measure(use_viewer, key, false);
      if (i < kWarmup) continue;
      auto& all = use_viewer ? via_viewer : via_raw;
      all.push_back(press);
      all.push_back(release);
      (use_viewer ? viewer_press : raw_press).push_back(press);
    }
    if (recorder.count() > 100000) recorder.clear();
  }
  if (!recorder.keys_down().empty()) fail("a key is still held at the end");

  const Stats v = stats(via_viewer), b = stats(via_raw);
  const Stats vp = stats(viewer_press), bp = stats(raw_press);
  std::printf("Input latency, KeyEvent written on loopback -> KeyPress/KeyRelease received by an X client\n");
  std::printf("(Xvfb %s, %d press/release pairs per method over keys a s d f, alternating, after %d warm-up pairs)\n\n",
              xvfb.display().c_str(), pairs, kWarmup);
  std::printf("%-34s %8s %10s %10s %10s %10s %10s\n", "", "events", "median us", "p99 us", "mean us", "min us",
              "max us");
  auto row = [](const char* name, std::size_t n, const Stats& s) {
    std::printf("%-34s %8zu %10.1f %10.1f %10.1f %10.1f %10.1f\n", name, n, s.median, s.p99, s.mean, s.min, s.max);
  };
  row("viewer -> veralume-server -> X", via_viewer.size(), v);
  row("raw XTest -> X (baseline)", via_raw.size(), b);
  row("  presses only, viewer", viewer_press.size(), vp);
  row("  presses only, raw XTest", raw_press.size(), bp);
  std::printf("\nratio viewer / raw XTest: median %.2fx, p99 %.2fx\n", v.median / b.median, v.p99 / b.p99);
  std::printf("server overhead over raw XTest: median %+.1f us, p99 %+.1f us\n", v.median - b.median, v.p99 - b.p99);

  xcb_key_symbols_free(syms);
  xcb_disconnect(raw);
  viewer.close();
  server.stop(SIGTERM, std::chrono::seconds(10));
  return 0;
}
