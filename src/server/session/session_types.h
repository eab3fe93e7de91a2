// What a viewer session shares with the controller, without the event loop: the per-run
// configuration, the session hooks, the throttle of wrong passwords and the session's own
// error kinds. The session itself (session.h) is Asio code and is included only by the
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
  // From the accepted connection to the security result, TLS handshake included.
  std::chrono::milliseconds auth_timeout{30000};
  // How long a wrong password waits for its answer.
  std::chrono::milliseconds auth_failure_delay{2000};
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

// The key under which limits count a peer address: an IPv4 address as it is (also when it
// comes IPv4-mapped), an IPv6 address by its /64 network, which one subscriber usually holds
// whole; anything else as it is.
std::string source_key(const std::string& ip);

// Says whether a line about `key` may be logged now: at most once per `interval` seconds per
// key, over a bounded table. Used only on the server loop.
class LogThrottle {
 public:
  explicit LogThrottle(double interval = 5.0, std::function<double()> clock = {});
  bool allow(const std::string& key);

 private:
  double _interval;
  std::function<double()> _clock;
  std::map<std::string, double> _last;
};

// Throttles wrong passwords per source (source_key): MAX_FAILURES failures within WINDOW
// seconds turn the source away. One per server run, used only on the server loop. The table
// forgets sources whose failures are all older than WINDOW and never holds more than
// MAX_SOURCES of them (the oldest go first).
class AuthGuard {
 public:
  static constexpr int MAX_FAILURES = 5;
  static constexpr double WINDOW = 900.0;
  static constexpr std::size_t MAX_SOURCES = 4096;

  // `clock` gives monotonic seconds; absent means monotonic_seconds (tests pass their own).
  explicit AuthGuard(std::function<double()> clock = {});

  bool blocked(const std::string& ip);
  // Whether turning `ip` away may be logged now: once per few seconds per source, so that a
  // flood of connections does not flood the log.
  bool report_block(const std::string& ip) { return _block_log.allow(source_key(ip)); }
  void failed(const std::string& ip);
  void succeeded(const std::string& ip);
  // The source's failure times younger than WINDOW, oldest first (pruned in place).
  std::vector<double> _recent(const std::string& ip);
  std::size_t _sources() const { return _failures.size(); }

 private:
  void _sweep(double now);

  std::function<double()> _clock;
  std::map<std::string, std::vector<double>> _failures;
  LogThrottle _block_log;
};

// Connections that have not authenticated yet, counted per source (source_key) and in all,
// as OpenSSH counts its start-ups: a connection over either limit is turned away before it
// costs anything. One per server run, used only on the server loop.
class StartupLimits {
 public:
  static constexpr int PER_SOURCE = 10;
  static constexpr int TOTAL = 100;

  explicit StartupLimits(int per_source = PER_SOURCE, int total = TOTAL);

  // A held place, given back when the last copy goes.
  using Slot = std::shared_ptr<void>;
  // A place for a new connection from `ip`, or nothing when a limit is reached.
  Slot admit(const std::string& ip);
  int pending(const std::string& ip) const;
  int pending() const { return _total; }

 private:
  int _per_source;
  int _total_limit;
  int _total = 0;
  std::map<std::string, int> _per;
  std::shared_ptr<bool> _alive = std::make_shared<bool>(true);  // slots may outlive the limits
};


}  // namespace veralume
