// What a viewer session shares with the controller, without the event loop: the per-run
// configuration, the session hooks and the session's own error kinds (who may try lives in
// server/access/). The session itself (session.h) is Asio code and is included only by the
// controller's source and by tests.
#pragma once

#include <chrono>
#include <cstddef>
#include <deque>
#include <exception>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "common/security.h"

namespace veralume {

class Session;

// One record per server run, built by the controller and shared by all its sessions.
struct ServerConfig {
  std::string password;
  // When present, VeNCrypt is offered and the stream is upgraded with it.
  security::SslContextPtr ssl_context;
  bool allow_insecure = false;  // also offer classic VNC authentication
  double fps = 20.0;            // frame-rate cap, at least 1.0
  std::optional<int> forced_quality;
  bool view_only = false;
  // Keys with a scan code go to the injector by position (viewer and host share a layout).
  bool keys_by_position = false;
  std::string name;  // desktop name for ServerInit
  // Receive folder for files; absent means the user's receive folder.
  std::optional<std::filesystem::path> file_dir;
  // What one paste (entries with less than a second between them) may hold: entries at any
  // depth (files and folders), and files. More is refused entry by entry.
  // (ControllerPlatform::Limits sets them.)
  std::size_t paste_max_entries = 20000;
  std::size_t paste_max_files = 10000;
  // Seconds on a monotonic clock for a paste's timing; empty means monotonic_seconds().
  std::function<double()> paste_clock;
  // From the accepted connection to the security result, TLS handshake included.
  std::chrono::milliseconds auth_timeout{30000};
  // From the accepted connection until the server waits for the password (the TLS handshake
  // done, or the VNC challenge sent).
  std::chrono::milliseconds handshake_timeout{10000};
  // How long a wrong password waits for its answer.
  std::chrono::milliseconds auth_failure_delay{2000};
  // A viewer that takes nothing this long while something waits for it (no byte of a write
  // taken off its socket, no answer to a fence of ours) is closed.
  std::chrono::milliseconds stall_timeout{120000};
};

// Hooks a session calls on the server loop; each does nothing unless overridden.
class SessionEvents {
 public:
  virtual ~SessionEvents() = default;
  virtual void session_started(Session&) {}
  virtual void session_connected(Session&) {}
  virtual void session_closed(Session&) {}
  virtual void auth_failed(Session&) {}
};

// Malformed or unsupported input from the viewer.
class ProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// A wrong password.
class AuthFailed : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// The connection has to be dropped because of what the server found (the text says why);
// it counts as a connection error, like a reset by the peer.
class ConnectionReset : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

// Seconds on the monotonic clock.
double monotonic_seconds();

// The trace lines of a failure for the log: its type and its text.
std::string failure_trace(std::exception_ptr error);

// Text that came from a viewer, fit for one log line: characters below U+0020, DEL and C1
// controls are written as escapes (\n, \r, \t, \xNN), bidirectional and zero-width
// characters as \uNNNN, so that a name or a reason cannot start a line of its own, steer a
// terminal or read as another name.
std::string log_text(std::string_view text);

}  // namespace veralume
