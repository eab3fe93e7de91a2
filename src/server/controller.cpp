#include "server/controller.h"

#include <algorithm>
#include <cctype>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/experimental/awaitable_operators.hpp>
#include <asio/io_context.hpp>
#include <asio/ip/tcp.hpp>
#include <asio/post.hpp>
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/thread_pool.hpp>
#include <asio/use_awaitable.hpp>
#include <chrono>
#include <condition_variable>
#include <list>
#include <mutex>
#include <thread>

#if defined(__linux__) || defined(__APPLE__)
#include <fcntl.h>
#include <sys/resource.h>
#endif
#if defined(__APPLE__)
#include <climits>
#endif

#include "common/security.h"
#include "server/access/auth_guard.h"
#include "server/access/log_throttle.h"
#include "server/access/source.h"
#include "server/access/startup_limits.h"
#include "server/capture/capture.h"
#include "server/capture/frame_feed.h"
#include "server/clipboard/clipboard_hub.h"
#include "server/log.h"
#include "server/session/session.h"
#include "server/session/update_cache.h"
#include "server/system/memory.h"
#include "server/system/permissions.h"
#include "server/system/thread_name.h"
#include "server/transport/websocket/web_connection.h"

namespace veralume {

using asio::awaitable;
using asio::use_awaitable;
using namespace asio::experimental::awaitable_operators;

namespace {

// Child processes (keep-awake helpers, tools the host runs) must not inherit our sockets:
// a held listening socket keeps the port in use after a stop.
template <class Socket>
void not_inherited(Socket& socket) {
#ifdef _WIN32
  // A socket's handle is a SOCKET there, not a number of the C library.
  const asio::detail::socket_type handle = socket.native_handle();
  ::SetHandleInformation(reinterpret_cast<HANDLE>(handle), HANDLE_FLAG_INHERIT, 0);
#else
  ::fcntl(socket.native_handle(), F_SETFD, ::fcntl(socket.native_handle(), F_GETFD) | FD_CLOEXEC);
#endif
}

// How many files the server may hold open; on POSIX the soft limit is first raised to the
// hard one (or to what macOS allows a process), since every waiting connection takes one.
// Zero when unknown.
long open_file_limit() {
#if defined(__linux__) || defined(__APPLE__)
  rlimit limit{};
  if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return 0;
  rlim_t wanted = limit.rlim_max;
#if defined(__APPLE__)
  wanted = std::min<rlim_t>(wanted, OPEN_MAX);
#endif
  if (wanted != RLIM_INFINITY && wanted > limit.rlim_cur) {
    rlimit raised = limit;
    raised.rlim_cur = wanted;
    if (::setrlimit(RLIMIT_NOFILE, &raised) == 0) limit = raised;
  }
  if (limit.rlim_cur == RLIM_INFINITY) return 0;
  return static_cast<long>(limit.rlim_cur);
#else
  return 0;
#endif
}

constexpr auto SESSION_GRACE = std::chrono::seconds(5);
constexpr auto LISTENER_GRACE = std::chrono::seconds(5);
constexpr auto CAPTURE_GRACE = std::chrono::seconds(2);
constexpr int LISTEN_BACKLOG = 100;

std::string message_of(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

std::string port_in_use_text(int port) {
#if defined(__APPLE__)
  return "Port " + std::to_string(port) +
         " is already in use. If macOS Screen Sharing is on, it owns 5900: turn it off or choose another port.";
#else
  return "Port " + std::to_string(port) + " is already in use. Choose another port.";
#endif
}

// What start() reports when preparing a run or opening its listeners failed with `error`;
// `port` is the port the failed step was about.
std::string start_failure(std::exception_ptr error, const std::string& host, int port) {
  try {
    std::rethrow_exception(error);
  } catch (const security::TlsError& e) {
    return "Cannot listen on " + host + ":" + std::to_string(port) + ": " + e.what();
  } catch (const std::system_error& e) {
    if (e.code() == asio::error::address_in_use) {
      return port_in_use_text(port);
    } else {
      std::string reason = e.code().message();
      if (reason.empty()) reason = e.what();
      return "Cannot listen on " + host + ":" + std::to_string(port) + ": " + reason;
    }
  } catch (const std::exception& e) {
    return e.what();
  }
}

// The address to listen on: an IP address as it is, else the first address the name resolves to.
asio::ip::tcp::endpoint listen_endpoint(asio::io_context& io, const std::string& host, int port) {
  asio::error_code ec;
  asio::ip::address address = asio::ip::make_address(host, ec);
  if (!ec) return {address, static_cast<unsigned short>(port)};
  asio::ip::tcp::resolver resolver(io);
  auto results = resolver.resolve(host, std::to_string(port), asio::ip::tcp::resolver::passive |
                                                                   asio::ip::tcp::resolver::numeric_service);
  if (results.empty()) throw asio::system_error(asio::error::host_not_found);
  return results.begin()->endpoint();
}

void open_listener(asio::ip::tcp::acceptor& acceptor, const asio::ip::tcp::endpoint& endpoint) {
  acceptor.open(endpoint.protocol());
  not_inherited(acceptor);
#ifndef _WIN32
  acceptor.set_option(asio::ip::tcp::acceptor::reuse_address(true));
#endif
  acceptor.bind(endpoint);
  acceptor.listen(LISTEN_BACKLOG);
}

// The machine's name in lower case, without a domain.
std::string short_host_name() {
  std::string name = security::host_name();
  name = name.substr(0, name.find('.'));
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return name;
}

// The machine's fully qualified name as the system gives it, when it has a domain.
std::vector<std::string> full_host_names() {
  std::string name = security::host_name();
  for (char& c : name) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  if (!name.empty() && name.back() == '.') name.pop_back();
  if (name.find('.') == std::string::npos) return {};
  return {name};
}

// The listen address as the host part of a URL: the machine's name for every address.
std::string url_host(const std::string& host) {
  if (host.empty() || is_wildcard(host)) return short_host_name();
  return host.find(':') != std::string::npos ? "[" + host + "]" : host;
}

// The start() hand-shake: set once by the server thread, read by start() after the signal.
struct StartState {
  std::mutex lock;
  std::condition_variable cv;
  bool started = false;
  std::string error;

  void signal(const std::string& text = {}) {
    std::lock_guard guard(lock);
    if (!started && error.empty()) error = text;
    started = true;
    cv.notify_all();
  }
  void crash(const std::string& text) {
    std::lock_guard guard(lock);
    if (error.empty()) error = text;
    started = true;
    cv.notify_all();
  }
  std::string error_text() {
    std::lock_guard guard(lock);
    return error;
  }
};

// Whether the server thread has ended; lets joins have a time-out.
struct ThreadState {
  std::mutex lock;
  std::condition_variable cv;
  bool finished = false;

  void finish() {
    std::lock_guard guard(lock);
    finished = true;
    cv.notify_all();
  }
  bool is_finished() {
    std::lock_guard guard(lock);
    return finished;
  }
  bool wait_for(std::chrono::duration<double> timeout) {
    std::unique_lock guard(lock);
    return cv.wait_for(guard, timeout, [this] { return finished; });
  }
};

// The log forwarder's link to its callback; cut when the controller goes away, since the
// logger keeps its handlers for ever.
struct LogForwarder {
  std::recursive_mutex lock;  // a callback that logs comes back here on the same thread
  std::function<void(const std::string&)> on_log;
};

}  // namespace

// ---------------------------------------------------------------------------------------

struct ServerController::Impl {
  ServerController* owner = nullptr;
  ControllerEvents events;
  ControllerPlatform platform;

  mutable std::mutex settings_lock;
  std::optional<ServerSettings> settings;

  // The current server thread (UI side).
  std::mutex thread_lock;
  std::thread thread;
  std::shared_ptr<ThreadState> thread_state;
  std::vector<std::thread> abandoned;  // threads that did not end in time; joined at the end

  struct Run;
  // The run whose loop takes posted work (stop, kick) while its thread runs it. Work is
  // posted only under `loop_lock`, and a thread withdraws its run here before it takes its
  // loop down, so the UI thread never touches a loop that is gone. A thread that did not
  // stop in time withdraws only its own run, never a newer one.
  std::mutex loop_lock;
  Run* loop_run = nullptr;

  // The registry: peer text to session, in registration order. `lock` guards it alone.
  mutable std::mutex lock;
  std::vector<std::pair<std::string, std::shared_ptr<Session>>> sessions;

  std::shared_ptr<LogForwarder> forwarder;

  // ---- server-thread state of the current run ----
  struct SessionTask {
    explicit SessionTask(const asio::any_io_executor& ex) : done(ex) {}
    asio::cancellation_signal signal;
    AsyncEvent done;
  };
  struct LoopState;
  struct Run {
    ServerSettings settings;
    // Server-thread state of this run: a stop asked for before the loop state exists, and the
    // loop state while serve runs.
    bool stop_requested = false;
    LoopState* loop_state = nullptr;
    std::shared_ptr<ServerConfig> config;
    std::shared_ptr<ScreenCapture> capture;
    std::unique_ptr<FrameFeed> feed;  // the one screen every session of the run watches
    std::unique_ptr<UpdateCache> updates;  // updates encoded once for viewers in step
    int live_sessions = 0;
    std::unique_ptr<InputInjector> injector;
    std::unique_ptr<Clipboard> clipboard;
    std::unique_ptr<ClipboardHub> clipboard_hub;  // every session's view of the clipboard
    std::unique_ptr<DownloadMark> download_mark;  // put on every received file
    std::unique_ptr<KeepAwake> keep_awake;  // held while `viewers` > 0
    int viewers = 0;                        // sessions past initialisation
    std::unique_ptr<Discovery> discovery;  // announces the run on the local network
    std::unique_ptr<AuthGuard> guard;
    std::unique_ptr<StartupLimits> startups;
    std::unique_ptr<StartupLimits> web_fetches;  // browser connections before their upgrade
    std::shared_ptr<const WebSite> web_site;  // with the browser listener on
    LogThrottle refusal_log;
    LogThrottle refusal_log_all{1.0};  // refusals from many sources: a line a second at most
    // Destroyed before the objects above: the loop, then the pools that post into it.
    std::shared_ptr<asio::io_context> io;
    std::unique_ptr<asio::thread_pool> worker_pool;
  };
  // Lives in serve's frame, on the server loop.
  struct LoopState {
    explicit LoopState(const asio::any_io_executor& ex)
        : stop(ex), listener_done(ex), web_listener_done(ex), acceptor(ex), web_acceptor(ex) {}
    AsyncEvent stop;
    AsyncEvent listener_done;
    AsyncEvent web_listener_done;
    asio::ip::tcp::acceptor acceptor;
    asio::ip::tcp::acceptor web_acceptor;  // open while browsers are served
    std::list<std::shared_ptr<SessionTask>> tasks;
    // Browser connections that have not become sessions (TLS, files, the upgrade).
    std::list<std::shared_ptr<SessionTask>> web_tasks;
  };
  // The run's loop state, published for request_stop while serve runs; a stop asked for
  // before it existed is kept.
  struct Published {
    Run& r;
    Published(Run& run, LoopState& ls) : r(run) {
      r.loop_state = &ls;
      if (r.stop_requested) ls.stop.set();
    }
    ~Published() { r.loop_state = nullptr; }
    Published(const Published&) = delete;
    Published& operator=(const Published&) = delete;
  };
  void emit_state(bool running, const std::optional<std::string>& error) {
    if (!events.on_state) return;
    try {
      events.on_state(running, error);
    } catch (...) {
    }
  }
  void emit_peer(const std::function<void(const std::string&)>& callback, const std::string& peer) {
    if (!callback) return;
    try {
      callback(peer);
    } catch (...) {
    }
  }

  bool running() {
    std::lock_guard guard(thread_lock);
    return thread.joinable() && thread_state && !thread_state->is_finished();
  }

  // Posts `work` to the loop of the current run, if one is published; `work` gets the run.
  // With `session`, only when the session belongs to that run.
  bool post_to_run(std::function<void(Run&)> work, const Session* session = nullptr) {
    std::lock_guard guard(loop_lock);
    if (!loop_run || !loop_run->io) return false;
    if (session && session->config().get() != loop_run->config.get()) return false;
    asio::post(*loop_run->io, [run = loop_run, work = std::move(work)] { work(*run); });
    return true;
  }
  // The registered sessions of one run.
  std::vector<std::shared_ptr<Session>> sessions_of(const Run& r) {
    std::vector<std::shared_ptr<Session>> out;
    std::lock_guard guard(lock);
    for (auto& entry : sessions) {
      if (r.config && entry.second->config().get() == r.config.get()) out.push_back(entry.second);
    }
    return out;
  }

  void thread_main(std::shared_ptr<StartState> start, std::shared_ptr<ThreadState> state, ServerSettings s);
  // One run on the server loop, from start() to the end of a stop: the steps below in order.
  awaitable<void> serve(Run& run, std::shared_ptr<StartState> start);
  // Makes what the run serves with: the certificate and its TLS context, the sessions'
  // configuration, the screen, input, clipboard and download mark, the frame feed and the
  // update cache, the worker pool and the access limits. Sets the certificate's fingerprint
  // and its public key's pin; nothing on success, else the text start() reports.
  std::optional<std::string> prepare(Run& run, const asio::any_io_executor& ex, Fingerprints& fingerprints);
  // Opens the RFB listener and, with browser access on, the browser listener and the web site
  // it serves. Nothing on success, else the text start() reports.
  std::optional<std::string> open_listeners(Run& run, LoopState& ls);
  static void close_listeners(LoopState& ls);
  // Logs where and how the run listens.
  void report_listening(Run& run, const Fingerprints& fingerprints);
  // Starts the accept loops; each sets its `*_listener_done` when it ends.
  void start_accepting(Run& run, LoopState& ls, const asio::any_io_executor& ex);
  // After a stop: closes the listeners, ends browser connections, withdraws the announcement,
  // disconnects the sessions and waits for them and the accept loops, and lets go of the screen.
  awaitable<void> wind_down(Run& run, LoopState& ls);
  // Browser connections that are still fetching files or upgrading end now.
  static awaitable<void> end_browser_connections(LoopState& ls);
  // Cancels the tasks not done yet and waits for every one of them to end.
  static awaitable<void> cancel_and_wait(const std::vector<std::shared_ptr<SessionTask>>& tasks);
  // Waits SESSION_GRACE for the sessions to end, then cancels those left and waits for them.
  static awaitable<void> await_sessions(LoopState& ls);
  // Waits LISTENER_GRACE at most for an accept loop to end.
  static awaitable<void> await_listener(AsyncEvent& done);
  // Accepts on `acceptor`: RFB over TCP, or with `web` the browser port.
  awaitable<void> accept_loop(Run& run, LoopState& ls, asio::ip::tcp::acceptor& acceptor, bool web);
  // Runs a session on `transport`; it holds `slot` until it has authenticated. Its deadline
  // before login counts from `accepted`.
  void start_session(Run& run, LoopState& ls, std::unique_ptr<Transport> transport, StartupLimits::Slot slot,
                     std::chrono::steady_clock::time_point accepted);
  static void request_stop(Run& r);
  // Announces the run on the local network; a failure is logged, never fatal.
  void announce(Run& r);
  // With no session left: lets go of the shared frame and updates, returns free memory.
  static void release_when_idle(Run& r);
  // A viewer got past initialisation (+1) or went (-1): keep-awake is held from the first to
  // the last.
  static void count_viewer(Run& r, int change);
};

void ServerController::Impl::request_stop(Run& r) {
  r.stop_requested = true;
  if (r.loop_state) r.loop_state->stop.set();
}

void ServerController::Impl::announce(Run& r) {
  try {
    r.discovery = platform.make_discovery ? platform.make_discovery() : make_discovery();
    if (r.discovery) r.discovery->announce(announcement_for(r.settings, security::host_name()));
  } catch (const std::exception& e) {
    log::controller().warning(log::format("Not announced on the local network: %s", e.what()));
  }
}

void ServerController::Impl::thread_main(std::shared_ptr<StartState> start, std::shared_ptr<ThreadState> state,
                                         ServerSettings s) {
  set_current_thread_name("vnc-server");
  auto& log = log::controller();
  auto current = std::make_unique<Run>();
  current->settings = std::move(s);
  current->io = std::make_shared<asio::io_context>(1);
  Run* r = current.get();
  {
    std::lock_guard guard(loop_lock);
    loop_run = r;
  }
  try {
    asio::co_spawn(*r->io, serve(*r, start), [&log, start, r](std::exception_ptr error) {
      if (!error) return;
      log.error("server crashed", failure_trace(error));
      start->crash(message_of(error));
      r->io->stop();
    });
    r->io->run();
  } catch (...) {
    auto error = std::current_exception();
    log.error("server crashed", failure_trace(error));
    start->crash(message_of(error));
  }
  // The thread ends: no more work from the UI thread, then the pools (their work posts into
  // the loop), the loop, keep-awake and the run's objects.
  bool superseded = false;  // a newer run has started since this one's stop timed out
  {
    std::lock_guard guard(loop_lock);
    if (loop_run == r) loop_run = nullptr;
    superseded = loop_run != nullptr;
  }
  if (r->feed) r->feed->close(CAPTURE_GRACE);
  if (r->worker_pool) r->worker_pool->join();
  r->worker_pool.reset();
  {
    // Sessions of this run left over by a crash go with the loop that owns their sockets.
    // Those of a newer run stay.
    std::vector<std::shared_ptr<Session>> leftovers;
    {
      std::lock_guard guard(lock);
      for (auto it = sessions.begin(); it != sessions.end();) {
        if (r->config && it->second->config().get() == r->config.get()) {
          leftovers.push_back(std::move(it->second));
          it = sessions.erase(it);
        } else {
          ++it;
        }
      }
    }
  }
  // Their events wait on the loop: gone before it.
  r->updates.reset();
  r->feed.reset();
  r->io.reset();
  if (r->keep_awake && r->viewers > 0) r->keep_awake->stop();  // viewers left over by a crash
  try {
    current.reset();
  } catch (...) {
  }
  std::string error = start->error_text();
  // A late end of a run that was given up on must not report the newer run as stopped.
  if (!superseded) emit_state(false, error.empty() ? std::nullopt : std::optional<std::string>(error));
  state->finish();
}

awaitable<void> ServerController::Impl::serve(Run& r, std::shared_ptr<StartState> start) {
  auto ex = co_await asio::this_coro::executor;
  LoopState ls(ex);
  Published published{r, ls};
  Fingerprints fingerprints;  // of the certificate this run's TLS context loaded
  std::optional<std::string> failure = prepare(r, ex, fingerprints);
  if (!failure) failure = open_listeners(r, ls);
  if (failure) {
    close_listeners(ls);
    start->signal(*failure);
    co_return;
  }
  // Made now, held only while a viewer is connected (count_viewer).
  if (r.settings.keep_awake) r.keep_awake = platform.make_keep_awake ? platform.make_keep_awake() : make_keep_awake();
  report_listening(r, fingerprints);
  if (r.settings.discovery) announce(r);
  start_accepting(r, ls, ex);
  start->signal();
  emit_state(true, std::nullopt);

  co_await ls.stop.wait();
  co_await wind_down(r, ls);
}

std::optional<std::string> ServerController::Impl::prepare(Run& r, const asio::any_io_executor& ex,
                                                           Fingerprints& fingerprints) {
  const ServerSettings& s = r.settings;
  try {
    security::CertificatePaths paths = security::ensure_server_certificate(s.cert_dir);
    auto config = std::make_shared<ServerConfig>();
    config->password = s.password;
    config->ssl_context = security::server_tls_context(paths.cert, paths.key);
    fingerprints.certificate = security::pem_fingerprint(paths.cert);
    fingerprints.key_pin = security::pem_public_key_pin(paths.cert);
    config->allow_insecure = s.allow_insecure;
    config->view_only = s.view_only;
    config->keys_by_position = s.keys_by_position;
    config->fps = std::max(1.0, s.fps);
    config->forced_quality = s.quality;
    config->name = "Veralume on " + security::host_name();
    config->file_dir = platform.file_dir;
    config->auth_timeout = platform.limits.auth_timeout;
    config->handshake_timeout = platform.limits.handshake_timeout;
    config->auth_failure_delay = platform.limits.auth_failure_delay;
    config->stall_timeout = platform.limits.stall_timeout;
    config->paste_max_entries = platform.limits.paste_max_entries;
    config->paste_max_files = platform.limits.paste_max_files;
    config->paste_clock = platform.paste_clock;
    r.config = config;
    r.capture = platform.make_capture ? std::shared_ptr<ScreenCapture>(platform.make_capture(s.display, s.scale))
                                      : std::make_shared<ScreenCapture>(s.display, s.scale);
    if (!r.capture) throw std::runtime_error("no screen source");
    // Grabbers that stream (ScreenCaptureKit) deliver frames no faster than viewers take them.
    r.capture->set_frame_rate(config->fps);
    r.injector = platform.make_injector ? platform.make_injector(s.swap_ctrl_cmd) : make_input_injector(s.swap_ctrl_cmd);
    // A view-only server injects nothing, so it has no reason to ask for the permission.
    if (!s.view_only) {
      if (platform.request_input_permission) {
        platform.request_input_permission();
      } else {
        accessibility_trusted(true);
      }
    }
    if (s.clipboard) r.clipboard = platform.make_clipboard ? platform.make_clipboard() : make_clipboard();
    if (r.clipboard) r.clipboard_hub = std::make_unique<ClipboardHub>(*r.clipboard);
    r.download_mark = platform.make_download_mark ? platform.make_download_mark() : make_download_mark();
    r.feed = std::make_unique<FrameFeed>(r.capture, ex, config->fps, platform.grab_timeout);
    r.updates = std::make_unique<UpdateCache>(ex);
    unsigned workers = std::clamp(std::thread::hardware_concurrency(), 2u, 8u);
    r.worker_pool = std::make_unique<asio::thread_pool>(workers);
    const std::filesystem::path access_dir =
        platform.access_dir ? *platform.access_dir : s.cert_dir ? *s.cert_dir : security::config_dir();
    r.guard = std::make_unique<AuthGuard>(std::function<double()>{}, platform.limits.guess_budget,
                                          std::make_shared<KnownSources>(access_dir / KnownSources::FILE_NAME));
    const auto& limits = platform.limits;
    StartupLimits::Config places{limits.startups_per_source, limits.startups_start, limits.startups_rate,
                                 limits.startups_total};
    // With the browser port on, its fetches and the logins share the descriptors half and half.
    long descriptors = open_file_limit();
    if (s.web && descriptors > 0) descriptors /= 2;
    r.startups = std::make_unique<StartupLimits>(StartupLimits::fit(places, descriptors));
    if (s.web) {
      StartupLimits::Config fetches{limits.web_fetches_per_source, limits.web_fetches_start, limits.web_fetches_rate,
                                    limits.web_fetches_total};
      r.web_fetches = std::make_unique<StartupLimits>(StartupLimits::fit(fetches, descriptors));
    }
  } catch (const std::exception&) {
    return start_failure(std::current_exception(), s.host, s.port);
  }
  return std::nullopt;
}

std::optional<std::string> ServerController::Impl::open_listeners(Run& r, LoopState& ls) {
  const ServerSettings& s = r.settings;
  int failing_port = s.port;  // the port a failure to listen is about
  try {
    open_listener(ls.acceptor, listen_endpoint(*r.io, s.host, s.port));
    if (s.web) {
      failing_port = s.web_port;
      open_listener(ls.web_acceptor, listen_endpoint(*r.io, s.host, s.web_port));
      auto site = std::make_shared<WebSite>();
      site->names.port = s.web_port;
      site->names.host_name = short_host_name();
      site->names.full_names = full_host_names();
      site->names.addresses = {"localhost", "127.0.0.1", "::1"};
      site->client = find_web_client();
      site->head_timeout = platform.limits.handshake_timeout;
      site->lifetime = platform.limits.web_lifetime;
      site->write_timeout = platform.limits.web_write_timeout;
      r.web_site = std::move(site);
    }
  } catch (const std::exception&) {
    return start_failure(std::current_exception(), s.host, failing_port);
  }
  return std::nullopt;
}

void ServerController::Impl::close_listeners(LoopState& ls) {
  asio::error_code ignored;
  ls.acceptor.close(ignored);
  ls.web_acceptor.close(ignored);
}

void ServerController::Impl::report_listening(Run& r, const Fingerprints& fingerprints) {
  auto& log = log::controller();
  const ServerSettings& s = r.settings;
  Monitor monitor = r.capture->monitor();
  log.info(log::format("Listening on %s:%d (display %d, %dx%d points)", s.host.c_str(), s.port, s.display,
                       monitor.width, monitor.height));
  log.info(log::format("TLS certificate fingerprint (SHA-256): %s", fingerprints.certificate.c_str()));
  log.info(log::format("TLS public key (SHA-256, base64): %s", fingerprints.key_pin.c_str()));
  if (s.allow_insecure) log.warning("Unencrypted VNC auth is enabled. Do NOT expose this port to the internet.");
  if (r.web_site) {
    log.info(log::format("Browser access on https://%s:%d/", url_host(s.host).c_str(), s.web_port));
    if (r.web_site->client) {
      log.info(log::format("Web client served from %s", r.web_site->client->root.string().c_str()));
    } else {
      log.warning("The web viewer was not found: browsers are told so. "
                  "Set VERALUME_WEB_CLIENT to its folder, or reinstall Veralume.");
    }
  }
}

void ServerController::Impl::start_accepting(Run& r, LoopState& ls, const asio::any_io_executor& ex) {
  asio::co_spawn(ex, accept_loop(r, ls, ls.acceptor, false), [&ls](std::exception_ptr) { ls.listener_done.set(); });
  if (r.web_site) {
    asio::co_spawn(ex, accept_loop(r, ls, ls.web_acceptor, true),
                   [&ls](std::exception_ptr) { ls.web_listener_done.set(); });
  } else {
    ls.web_listener_done.set();
  }
}

awaitable<void> ServerController::Impl::wind_down(Run& r, LoopState& ls) {
  auto& log = log::controller();
  log.info("Stopping server");
  close_listeners(ls);
  co_await end_browser_connections(ls);
  if (r.discovery) r.discovery->withdraw();
  std::vector<std::shared_ptr<Session>> snapshot = sessions_of(r);
  for (auto& session : snapshot) session->disconnect();
  snapshot.clear();
  co_await await_sessions(ls);
  co_await await_listener(ls.listener_done);
  co_await await_listener(ls.web_listener_done);
  // A grab that never came back is left behind, so that a stalled screen cannot hold up a stop.
  if (!r.feed->close(CAPTURE_GRACE)) log.warning("Screen capture did not return; left behind");
  log.info("Server stopped");
}

awaitable<void> ServerController::Impl::cancel_and_wait(const std::vector<std::shared_ptr<SessionTask>>& tasks) {
  for (auto& task : tasks)
    if (!task->done.is_set()) task->signal.emit(asio::cancellation_type::terminal);
  for (auto& task : tasks) {
    try {
      co_await task->done.wait();
    } catch (...) {
    }
  }
}

awaitable<void> ServerController::Impl::end_browser_connections(LoopState& ls) {
  const std::vector<std::shared_ptr<SessionTask>> web(ls.web_tasks.begin(), ls.web_tasks.end());
  co_await cancel_and_wait(web);
}

awaitable<void> ServerController::Impl::await_sessions(LoopState& ls) {
  auto ex = co_await asio::this_coro::executor;
  std::vector<std::shared_ptr<SessionTask>> tasks(ls.tasks.begin(), ls.tasks.end());
  if (!tasks.empty()) {
    asio::steady_timer deadline(ex);
    deadline.expires_after(SESSION_GRACE);
    bool late = false;
    for (auto& task : tasks) {
      if (task->done.is_set()) continue;
      auto outcome = co_await (task->done.wait() || deadline.async_wait(use_awaitable));
      if (outcome.index() == 1) {
        late = true;
        break;
      }
    }
    if (late) co_await cancel_and_wait(tasks);
  }
  tasks.clear();
}

awaitable<void> ServerController::Impl::await_listener(AsyncEvent& done) {
  if (done.is_set()) co_return;
  auto ex = co_await asio::this_coro::executor;
  asio::steady_timer deadline(ex);
  deadline.expires_after(LISTENER_GRACE);
  co_await (done.wait() || deadline.async_wait(use_awaitable));
}

void ServerController::Impl::release_when_idle(Run& r) {
  if (r.live_sessions != 0) return;
  if (r.feed) r.feed->forget();
  if (r.updates) r.updates->clear();
  Encoder::release_idle_buffers();
  return_free_memory();
}

void ServerController::Impl::count_viewer(Run& r, int change) {
  const int before = r.viewers;
  r.viewers = std::max(0, r.viewers + change);
  if (!r.keep_awake) return;
  if (before == 0 && r.viewers > 0) {
    try {
      r.keep_awake->start();
    } catch (const std::exception& e) {
      // Viewers are served all the same; the machine may sleep under them.
      log::controller().warning(log::format("Cannot keep the machine awake: %s", e.what()));
    }
  } else if (before > 0 && r.viewers == 0) {
    r.keep_awake->stop();
  }
}

awaitable<void> ServerController::Impl::accept_loop(Run& r, LoopState& ls, asio::ip::tcp::acceptor& acceptor, bool web) {
  auto& log = log::controller();
  auto ex = co_await asio::this_coro::executor;
  for (;;) {
    asio::error_code ec;
    asio::ip::tcp::socket socket = co_await acceptor.async_accept(asio::redirect_error(use_awaitable, ec));
    if (!acceptor.is_open() || ec == asio::error::operation_aborted) co_return;
    if (!ec) not_inherited(socket);
    if (ec) {
      // Out of descriptors or a connection that went away before it was taken: keep serving.
      log.warning(log::format("Accepting a connection failed: %s", ec.message().c_str()));
      asio::steady_timer pause(ex);
      pause.expires_after(std::chrono::milliseconds(100));
      co_await pause.async_wait(asio::redirect_error(use_awaitable, ec));
      continue;
    }
    const auto accepted = std::chrono::steady_clock::now();
    // Too many connections that have not authenticated (from this source, or in all): the
    // newcomer is closed before it costs a byte, and said so at most once in a while. The
    // browser port counts its connections apart until they upgrade to a WebSocket.
    asio::error_code peer_error;
    const auto endpoint = socket.remote_endpoint(peer_error);
    const std::string ip = peer_error ? std::string("?") : endpoint.address().to_string();
    StartupLimits::Slot slot = web ? r.web_fetches->admit(ip) : r.startups->admit(ip);
    if (!slot) {
      socket.close(peer_error);
      if (r.refusal_log.allow(source_key(ip)) && r.refusal_log_all.allow("all"))
        log.warning(web ? log::format("%s refused: too many browser connections", ip.c_str())
                        : log::format("%s refused: too many connections waiting to authenticate", ip.c_str()));
      continue;
    }
    if (web) {
      auto task = std::make_shared<SessionTask>(ex);
      ls.web_tasks.push_back(task);
      auto entry = std::prev(ls.web_tasks.end());
      AdmitLogin admit = [&r](const std::string& from) {
        StartupLimits::Slot login = r.startups->admit(from);
        if (!login && r.refusal_log.allow(source_key(from)) && r.refusal_log_all.allow("all"))
          log::controller().warning(log::format("%s refused: too many connections waiting to authenticate", from.c_str()));
        return login;
      };
      StartWebSession start = [this, &r, &ls](std::unique_ptr<Transport> transport, StartupLimits::Slot held,
                                              std::chrono::steady_clock::time_point since) {
        start_session(r, ls, std::move(transport), std::move(held), since);
      };
      asio::co_spawn(ex,
                     serve_web_connection(std::move(socket), r.web_site, r.config->ssl_context.get(),
                                          r.worker_pool->get_executor(), std::move(slot), std::move(admit),
                                          std::move(start)),
                     asio::bind_cancellation_slot(task->signal.slot(), [&ls, entry, task](std::exception_ptr) {
                       task->done.set();
                       ls.web_tasks.erase(entry);
                     }));
      continue;
    }
    std::unique_ptr<Transport> transport;
    try {
      transport = tcp_transport(std::move(socket));
    } catch (...) {
      log.error("Cannot set up a session", failure_trace(std::current_exception()));
      continue;
    }
    start_session(r, ls, std::move(transport), std::move(slot), accepted);
  }
}

void ServerController::Impl::start_session(Run& r, LoopState& ls, std::unique_ptr<Transport> transport,
                                           StartupLimits::Slot slot, std::chrono::steady_clock::time_point accepted) {
  auto& log = log::controller();
  auto ex = r.io->get_executor();
  std::shared_ptr<Session> session;
  try {
    session = std::make_shared<Session>(std::move(transport), r.config, *r.feed, *r.updates,
                                        SessionExecutors{r.worker_pool->get_executor()}, r.injector.get(),
                                        r.clipboard.get(), *r.guard, owner);
    if (r.clipboard_hub) session->adopt_clipboard(r.clipboard_hub->view());
    session->set_download_mark(r.download_mark.get());
  } catch (...) {
    log.error("Cannot set up a session", failure_trace(std::current_exception()));
    return;
  }
  session->hold_until_authenticated(std::move(slot), [startups = r.startups.get()] { return startups->crowded(); });
  session->set_accepted_at(accepted);
  auto task = std::make_shared<SessionTask>(ex);
  ls.tasks.push_back(task);
  auto entry = std::prev(ls.tasks.end());
  ++r.live_sessions;
  asio::co_spawn(ex, session->run(),
                 asio::bind_cancellation_slot(task->signal.slot(), [&r, &ls, entry, task, session](std::exception_ptr) {
                   task->done.set();
                   ls.tasks.erase(entry);
                   // Once this handler (and the session it holds) is gone: with no viewer left,
                   // the shared frame and updates go, and the memory goes back to the system.
                   if (--r.live_sessions == 0) asio::post(r.io->get_executor(), [&r] { release_when_idle(r); });
                 }));
}

}  // namespace veralume

namespace veralume {

// ---------------------------------------------------------------------------------------
// ServerController

ServerController::ServerController(ControllerEvents events, ControllerPlatform platform)
    : _impl(std::make_shared<Impl>()) {
  configure_allocator();
  _impl->owner = this;
  _impl->events = std::move(events);
  _impl->platform = std::move(platform);
  if (_impl->events.on_log) {
    auto forwarder = std::make_shared<LogForwarder>();
    forwarder->on_log = _impl->events.on_log;
    _impl->forwarder = forwarder;
    log::controller().add_handler([forwarder](const log::Record& record) {
      try {
        std::string line = log::format_record(record);
        std::lock_guard guard(forwarder->lock);
        if (forwarder->on_log) forwarder->on_log(line);
      } catch (...) {
      }
    });
    log::controller().set_level(log::Level::Info);
  }
}

ServerController::~ServerController() {
  stop();
  std::vector<std::thread> leftovers;
  {
    std::lock_guard guard(_impl->thread_lock);
    leftovers = std::move(_impl->abandoned);
    if (_impl->thread.joinable()) leftovers.push_back(std::move(_impl->thread));
  }
  // A thread still running refers to this controller: it must end before the controller does.
  for (auto& t : leftovers) {
    if (t.joinable()) t.join();
  }
  if (_impl->forwarder) {
    std::lock_guard guard(_impl->forwarder->lock);
    _impl->forwarder->on_log = nullptr;
  }
}

bool ServerController::running() const { return _impl->running(); }

std::optional<ServerSettings> ServerController::settings() const {
  std::lock_guard guard(_impl->settings_lock);
  return _impl->settings;
}

std::vector<std::string> ServerController::clients() const {
  std::lock_guard guard(_impl->lock);
  std::vector<std::string> peers;
  for (const auto& [peer, session] : _impl->sessions) {
    if (session->is_connected()) peers.push_back(peer);
  }
  return peers;
}

std::string ServerController::fingerprint(const std::optional<std::filesystem::path>& cert_dir) {
  return security::pem_fingerprint(security::ensure_server_certificate(cert_dir).cert);
}

Fingerprints ServerController::fingerprints(const std::optional<std::filesystem::path>& cert_dir) {
  const std::filesystem::path cert = security::ensure_server_certificate(cert_dir).cert;
  return {security::pem_fingerprint(cert), security::pem_public_key_pin(cert)};
}

std::string ServerController::regenerate_certificate(const std::optional<std::filesystem::path>& cert_dir) {
  std::filesystem::path dir = cert_dir ? *cert_dir : security::config_dir();
  std::error_code ec;
  std::filesystem::remove(dir / security::CERT_FILE, ec);
  std::filesystem::remove(dir / security::KEY_FILE, ec);
  return fingerprint(cert_dir);
}

namespace {

// Characters, not bytes: UTF-8 lead bytes only.
std::size_t character_count(const std::string& text) {
  std::size_t n = 0;
  for (unsigned char c : text) {
    if ((c & 0xC0) != 0x80) ++n;
  }
  return n;
}

}  // namespace

void ServerController::start(const ServerSettings& settings, double timeout) {
  if (running()) throw ControllerError("Server is already running");
  if (character_count(settings.password) < 8) throw ControllerError("Use a password of at least 8 characters");
  {
    std::lock_guard guard(_impl->settings_lock);
    _impl->settings = settings;
  }
  auto start_state = std::make_shared<StartState>();
  auto thread_state = std::make_shared<ThreadState>();
  {
    std::lock_guard guard(_impl->thread_lock);
    if (_impl->thread.joinable()) {
      // The previous thread has ended (running() is false): collect it.
      if (_impl->thread_state && _impl->thread_state->is_finished()) {
        _impl->thread.join();
      } else {
        _impl->abandoned.push_back(std::move(_impl->thread));
      }
    }
    _impl->thread_state = thread_state;
    Impl* impl = _impl.get();
    _impl->thread = std::thread([impl, start_state, thread_state, settings] {
      impl->thread_main(start_state, thread_state, settings);
    });
  }
  std::string error;
  {
    std::unique_lock guard(start_state->lock);
    bool signalled = start_state->cv.wait_for(guard, std::chrono::duration<double>(timeout),
                                              [&] { return start_state->started; });
    if (!signalled) throw ControllerError("Server did not start in time");
    error = start_state->error;
  }
  if (!error.empty()) {
    thread_state->wait_for(std::chrono::seconds(2));
    {
      std::lock_guard guard(_impl->thread_lock);
      if (_impl->thread.joinable()) {
        if (thread_state->is_finished()) {
          _impl->thread.join();
        } else {
          _impl->abandoned.push_back(std::move(_impl->thread));
        }
      }
      _impl->thread_state.reset();
    }
    throw ControllerError(error);
  }
}

void ServerController::stop(double timeout) {
  if (!running()) {
    // Collect a thread that has ended by itself.
    std::lock_guard guard(_impl->thread_lock);
    if (_impl->thread.joinable() && _impl->thread_state && _impl->thread_state->is_finished()) _impl->thread.join();
    return;
  }
  _impl->post_to_run([](Impl::Run& r) { Impl::request_stop(r); });
  std::shared_ptr<ThreadState> state;
  {
    std::lock_guard guard(_impl->thread_lock);
    state = _impl->thread_state;
  }
  bool ended = state ? state->wait_for(std::chrono::duration<double>(timeout)) : true;
  std::lock_guard guard(_impl->thread_lock);
  if (_impl->thread.joinable()) {
    if (ended) {
      _impl->thread.join();
    } else {
      _impl->abandoned.push_back(std::move(_impl->thread));
    }
  }
  _impl->thread_state.reset();
}

void ServerController::restart(const ServerSettings& settings) {
  stop();
  start(settings);
}

void ServerController::kick(const std::string& peer) {
  std::shared_ptr<Session> session;
  {
    std::lock_guard guard(_impl->lock);
    for (auto& [text, s] : _impl->sessions) {
      if (text == peer) session = s;
    }
  }
  if (!session) return;
  _impl->post_to_run([session](Impl::Run&) { session->disconnect(); }, session.get());
}

void ServerController::wait() {
  for (;;) {
    std::shared_ptr<ThreadState> state;
    {
      std::lock_guard guard(_impl->thread_lock);
      if (!_impl->thread.joinable()) return;
      state = _impl->thread_state;
    }
    if (!state || state->wait_for(std::chrono::milliseconds(500))) {
      std::lock_guard guard(_impl->thread_lock);
      if (_impl->thread.joinable() && (!_impl->thread_state || _impl->thread_state->is_finished())) {
        _impl->thread.join();
      }
      return;
    }
  }
}

void ServerController::session_started(Session& session) {
  auto shared = session.shared_from_this();
  std::lock_guard guard(_impl->lock);
  for (auto& entry : _impl->sessions) {
    if (entry.first == session.peer()) {
      entry.second = shared;
      return;
    }
  }
  _impl->sessions.emplace_back(session.peer(), shared);
}

void ServerController::session_connected(Session& session) {
  _impl->post_to_run([](Impl::Run& r) { Impl::count_viewer(r, +1); }, &session);
  _impl->emit_peer(_impl->events.on_client_connected, session.peer());
}

void ServerController::session_closed(Session& session) {
  {
    std::lock_guard guard(_impl->lock);
    auto& list = _impl->sessions;
    auto it = std::find_if(list.begin(), list.end(), [&](const auto& e) { return e.first == session.peer(); });
    // Only this session's own entry: a newer session under the same text keeps its place.
    if (it != list.end() && it->second.get() == &session) list.erase(it);
  }
  if (session.is_connected()) {
    _impl->post_to_run([](Impl::Run& r) { Impl::count_viewer(r, -1); }, &session);
    _impl->emit_peer(_impl->events.on_client_disconnected, session.peer());
  }
}

void ServerController::auth_failed(Session& session) { _impl->emit_peer(_impl->events.on_auth_failed, session.peer()); }

}  // namespace veralume
