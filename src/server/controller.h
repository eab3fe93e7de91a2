// The server controller: runs the RFB server on a thread of its own ("vnc-server") with its
// own event loop, so that a UI thread can start, stop and restart it, list and disconnect
// viewers, read the certificate fingerprint, and hear about state changes, viewers and log
// lines through callbacks. No Asio here: the loop lives behind the pimpl.
#pragma once

#include <filesystem>
#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include "server/clipboard/clipboard.h"
#include "server/discovery/discovery.h"
#include "server/input/input.h"
#include "server/system/download_mark.h"
#include "server/system/keep_awake.h"
#include "server/access/auth_guard.h"
#include "server/access/startup_limits.h"
#include "server/session/session_types.h"

namespace veralume {

class ScreenCapture;

// What the UI hands to start(); the controller keeps its own copy for the run.
struct ServerSettings {
  std::string password;
  std::string host = "0.0.0.0";
  int port = 5900;
  int display = 1;
  double scale = 1.0;
  double fps = 20.0;  // the run uses at least 1.0
  std::optional<int> quality;
  bool view_only = false;
  bool swap_ctrl_cmd = false;
  // Keys go to the host by their position (scan code) where the viewer sends one.
  bool keys_by_position = false;
  bool clipboard = true;
  bool keep_awake = true;
  bool allow_insecure = false;
  // Browsers: a second listener on the same address that speaks HTTPS and WebSocket over TLS,
  // serving the web client and the same RFB server.
  bool web = false;
  int web_port = 5800;
  // Viewers on the local network find the server (mDNS/DNS-SD) while it runs.
  bool discovery = true;
  std::optional<std::filesystem::path> cert_dir;  // absent: the configuration folder
};

// The controller's callbacks; each may be left empty. The state and viewer callbacks run on
// the server thread; on_log runs on whichever thread writes the record.
struct ControllerEvents {
  // true, no error: the server listens. false with the error text (or nothing) whenever the
  // server thread ends, a failed start included.
  std::function<void(bool running, const std::optional<std::string>& error)> on_state;
  std::function<void(const std::string& peer)> on_client_connected;
  std::function<void(const std::string& peer)> on_client_disconnected;
  std::function<void(const std::string& peer)> on_auth_failed;
  // Every record of "quillet" and its children, formatted as "HH:MM:SS LEVEL message".
  std::function<void(const std::string& line)> on_log;
};

// How a run makes its platform objects. An empty field takes the host's own: ScreenCapture
// over the host's grabber, make_input_injector, make_clipboard, make_keep_awake,
// make_download_mark, make_discovery. Tests put
// scripted and recording objects here. Each factory is called on the server thread.
struct ControllerPlatform {
  std::function<std::unique_ptr<ScreenCapture>(int display, double scale)> make_capture;
  std::function<std::unique_ptr<InputInjector>(bool swap_ctrl_cmd)> make_injector;
  std::function<std::unique_ptr<Clipboard>()> make_clipboard;
  std::function<std::unique_ptr<KeepAwake>()> make_keep_awake;
  std::function<std::unique_ptr<DownloadMark>()> make_download_mark;
  // The local-network announcer, made once the server listens when settings.discovery is on.
  std::function<std::unique_ptr<Discovery>()> make_discovery;
  // Asks the system for the permission to inject input (on macOS the Accessibility prompt),
  // once the injector is made; never called in view-only mode. Empty: accessibility_trusted(true).
  std::function<void()> request_input_permission;
  // How long viewers wait for one screen grab before they are shown that the screen is stuck.
  std::chrono::milliseconds grab_timeout{5000};
  // The sessions' receive folder; absent means the user's receive folder.
  std::optional<std::filesystem::path> file_dir;
  // Where the sources that logged in are remembered (KnownSources); absent means the folder of
  // the certificate (the configuration folder unless the settings name another).
  std::optional<std::filesystem::path> access_dir;
  // Seconds on a monotonic clock for the timing of a paste (when a new one starts, when its list
  // goes to the clipboard); empty means the steady clock. Tests move theirs on instead of waiting.
  std::function<double()> paste_clock;
  // What a connection may cost before it has authenticated.
  struct Limits {
    std::chrono::milliseconds auth_timeout{30000};
    // Until the server waits for the password (TLS done or the VNC challenge sent).
    std::chrono::milliseconds handshake_timeout{10000};
    std::chrono::milliseconds auth_failure_delay{2000};
    // An authenticated viewer that takes nothing this long while updates wait is closed.
    std::chrono::milliseconds stall_timeout{120000};
    // Start-up places: per source, and the random drop from `start` (at `rate` percent) up
    // to `total`, where every newcomer is turned away.
    int startups_per_source = StartupLimits::PER_SOURCE;
    int startups_start = StartupLimits::START;
    int startups_rate = StartupLimits::RATE;
    int startups_total = StartupLimits::TOTAL;
    // The browser port's connections before their upgrade (fetching the web client's files)
    // take places of their own, in the same manner; only an upgrade to a WebSocket takes a
    // start-up place above, for its login.
    int web_fetches_per_source = 32;
    int web_fetches_start = 1024;
    int web_fetches_rate = 30;
    int web_fetches_total = 4096;
    // A browser connection that has not upgraded goes this long after its accept; each of its
    // answers must be taken within `web_write_timeout`.
    std::chrono::milliseconds web_lifetime{30000};
    std::chrono::milliseconds web_write_timeout{10000};
    // Checked passwords over all sources together.
    AuthGuard::Budget guess_budget;
    // What one paste may hold: entries at any depth, and files.
    std::size_t paste_max_entries = 20000;
    std::size_t paste_max_files = 10000;
  } limits;
};

// start() failed; what() is the text for the user.
// What a user compares with what a viewer shows: the certificate's SHA-256 as colon hex, and its
// public key's SHA-256 in base64 as pin-sha256="...".
struct Fingerprints {
  std::string certificate;
  std::string key_pin;
};

class ControllerError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class ServerController : public SessionEvents {
 public:
  explicit ServerController(ControllerEvents events = {}, ControllerPlatform platform = {});
  // Stops a running server (waiting for its thread).
  ~ServerController() override;
  ServerController(const ServerController&) = delete;
  ServerController& operator=(const ServerController&) = delete;

  // A server thread exists and is alive.
  bool running() const;
  // The settings of the last start; nothing before the first.
  std::optional<ServerSettings> settings() const;
  // Peer texts of the registered sessions that got past initialisation, in registration order.
  std::vector<std::string> clients() const;

  // The certificate's fingerprint text; makes the certificate and key first when missing.
  std::string fingerprint(const std::optional<std::filesystem::path>& cert_dir = std::nullopt);
  // Both forms a user compares: the fingerprint text and the public key's pin.
  Fingerprints fingerprints(const std::optional<std::filesystem::path>& cert_dir = std::nullopt);
  // Deletes the certificate and key (a missing file is fine) and returns the new pair's
  // fingerprint. A running server keeps the context it loaded at its start.
  std::string regenerate_certificate(const std::optional<std::filesystem::path>& cert_dir = std::nullopt);

  // Starts a run and returns once the server listens. Throws ControllerError with the text
  // for the user otherwise.
  void start(const ServerSettings& settings, double timeout = 10.0);
  // Stops the run and waits up to `timeout` seconds for the server thread.
  void stop(double timeout = 10.0);
  void restart(const ServerSettings& settings);
  // Closes the session registered under this peer text; an unknown text does nothing.
  void kick(const std::string& peer);
  // Blocks while running (for a command-line host).
  void wait();

  // SessionEvents, called by sessions on the server thread.
  void session_started(Session& session) override;
  void session_connected(Session& session) override;
  void session_closed(Session& session) override;
  void auth_failed(Session& session) override;

 private:
  struct Impl;
  std::shared_ptr<Impl> _impl;
};

}  // namespace veralume
