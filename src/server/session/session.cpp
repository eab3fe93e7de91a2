// The session's lifecycle: construction, the run step and its failure classes, the
// activities it starts, the clean-up, and the one way out for every message.
#include "server/session/session.h"

#include <array>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/ssl/error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>

#include "server/capture/frame_feed.h"
#include "server/log.h"
#include "server/session/activity.h"

namespace veralume {

using asio::awaitable;
using asio::use_awaitable;
using session_detail::is_operation_aborted;

namespace {

// The text of a failure for a log line: the reason alone for system errors, what() otherwise.
std::string failure_text(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    std::string message = e.code().message();
    return message.empty() ? e.what() : message;
  } catch (const std::exception& e) {
    return e.what();
  } catch (...) {
    return "unknown exception";
  }
}

}  // namespace

struct Session::Task {
  explicit Task(const asio::any_io_executor& executor) : done(executor) {}
  asio::cancellation_signal signal;
  AsyncEvent done;
  bool cancel_requested = false;
};

Session::Session(asio::ip::tcp::socket socket, std::shared_ptr<const ServerConfig> config_, FrameFeed& feed_, UpdateCache& updates_,
                 SessionExecutors executors_, InputInjector* injector_, Clipboard* clipboard_, AuthGuard& guard_,
                 SessionEvents* events_)
    : Session(tcp_transport(std::move(socket)), std::move(config_), feed_, updates_, std::move(executors_), injector_,
              clipboard_, guard_, events_) {}

Session::Session(std::unique_ptr<Transport> transport, std::shared_ptr<const ServerConfig> config_,
                 FrameFeed& feed_, UpdateCache& updates_, SessionExecutors executors_, InputInjector* injector_, Clipboard* clipboard_,
                 AuthGuard& guard_, SessionEvents* events_)
    : _events(events_),
      _stream(std::move(transport)),
      _config(std::move(config_)),
      _feed(feed_),
      _capture(feed_.capture()),
      _updates(updates_),
      _executors(std::move(executors_)),
      _injector(injector_),
      _clipboard(clipboard_),
      _guard(guard_),
      _encoder(_config->forced_quality),
      _update_requested(_stream.executor()),
      _deadline(_stream.executor()),
      _watchdog(_stream.executor()),
      _send_idle(_stream.executor()),
      _prepared(_stream.executor()),
      _fence_released(_stream.executor()) {
  static SessionEvents no_events;
  if (!_events) _events = &no_events;
  const PeerAddress address = _stream.peer();
  _ip = address.ip;
  _peer = _ip + ":" + std::to_string(address.port);
  _send_idle.set();
  _prepared.set();
  _fence_released.set();
  // The TLS handshake's signing runs on the worker pool, not on the server loop.
  if (_executors.worker) _stream.offload_handshake(_executors.worker);
}

Session::~Session() = default;

void Session::_arm_deadline(std::chrono::milliseconds after_accept) {
  _deadline.expires_at(_accepted_at + after_accept);
  _deadline.async_wait([weak = weak_from_this()](asio::error_code ec) {
    auto session = weak.lock();
    if (ec || !session || session->_auth_done) return;
    const char* text =
        session->_settled ? "%s authentication timed out" : "%s authentication timed out (handshake unfinished)";
    log::session().warning(log::format(text, session->_peer.c_str()));
    session->_stream.shutdown();
  });
}

void Session::_handshake_settled() {
  if (_settled) return;
  _settled = true;
  // Idle holders that go through TLS must not get the long deadline while places are short.
  if (_crowded && _crowded()) return;
  if (_config->handshake_timeout < _config->auth_timeout) _arm_deadline(_config->auth_timeout);
}

void Session::disconnect() { _stream.shutdown(); }

void Session::_watch() {
  _watchdog.expires_after(std::max<std::chrono::milliseconds>(_config->stall_timeout / 4, std::chrono::milliseconds(10)));
  _watchdog.async_wait([weak = weak_from_this()](asio::error_code ec) {
    auto session = weak.lock();
    if (ec || !session || session->state() != SessionState::connected) return;
    if (!session->_close_if_stalled()) session->_watch();
  });
}

bool Session::_close_if_stalled() {
  const auto now = std::chrono::steady_clock::now();
  const std::uint64_t sent = _stream.bytes_sent();
  if (sent != _sent_seen) {
    _sent_seen = sent;
    _taken_at = now;
  }
  if (const auto answer = _congestion.last_pong(); answer && *answer > _taken_at) _taken_at = *answer;
  // Something waits for the viewer: a write it does not take, or pushed updates held back
  // until it answers a fence. Otherwise an idle viewer is fine.
  if (!_sending && !_room_timer) {
    _taken_at = now;
    return false;
  }
  if (now - _taken_at < _config->stall_timeout) return false;
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(now - _taken_at).count();
  log::session().warning(log::format("%s closing: the viewer took nothing for %lld s while updates waited",
                                     _peer.c_str(), static_cast<long long>(seconds)));
  _stream.shutdown();
  return true;
}

void Session::_set_full_update() {
  _full_update = true;
  ++_full_update_requests;
  _feed.hurry();  // the update loop may be waiting for a change
}

awaitable<void> Session::_send(Bytes message) { co_await _write(message); }

awaitable<void> Session::_write(ByteView message) { co_await _write_parts(std::span<const ByteView>(&message, 1)); }

awaitable<void> Session::_send_all(const std::vector<Bytes>& messages) {
  std::vector<ByteView> parts(messages.begin(), messages.end());
  co_await _write_parts(parts);
}

awaitable<void> Session::_write_parts(std::span<const ByteView> parts) {
  while (_sending) co_await _send_idle.wait();
  _sending = true;
  _send_idle.clear();
  struct Release {
    Session* session;
    ~Release() {
      session->_sending = false;
      session->_send_idle.set();
    }
  } release{this};
  std::uint64_t total = 0;
  for (ByteView part : parts) total += part.size();
  _congestion.wrote(total, std::chrono::steady_clock::now());
  if (parts.size() == 1) {
    co_await _stream.write(parts[0]);
  } else {
    co_await _stream.write_gathered(parts);
  }
}

// ---- run step ----

awaitable<void> Session::run() {
  auto self = shared_from_this();
  auto& log = log::session();
  std::exception_ptr failure;

  _events->session_started(*this);

  // Authentication has a deadline: a peer that stalls (silent, a byte at a time, a TLS
  // handshake that never ends) gives its place back. Until the server waits for the password
  // (TLS done, or the challenge sent) the shorter one holds: an honest viewer gets there in
  // a few round trips, while a person may take a while to type.
  _arm_deadline(std::min(_config->handshake_timeout, _config->auth_timeout));

  if (_guard.blocked(_ip)) {
    if (_guard.report_block(_ip))
      log.warning(log::format("%s blocked after repeated authentication failures", _peer.c_str()));
  } else {
    try {
      co_await _handshake();
      _deadline.cancel();
      _startup_slot.reset();
      // Only a viewer that knows the password makes the receive folder (or logs its absence).
      try {
        _receiver();
      } catch (const std::exception& e) {
        // Received files need the folder; the screen does not. A paste retries it.
        log.warning(log::format("%s receive folder unavailable: %s", _peer.c_str(), e.what()));
      }
      co_await _init();
      log.info(log::format("%s connected", _peer.c_str()));
      _state = SessionState::connected;
      _events->session_connected(*this);
      _taken_at = std::chrono::steady_clock::now();
      _watch();
      _update_task = std::make_unique<Task>(_stream.executor());
      _clipboard_task = std::make_unique<Task>(_stream.executor());
      _start_task(*_update_task, &Session::_update_loop);
      _start_task(*_clipboard_task, &Session::_clipboard_loop);
      co_await _message_loop();
    } catch (...) {
      failure = std::current_exception();
    }
  }

  _deadline.cancel();
  _watchdog.cancel();
  bool cancelled = false;
  if (failure) {
    auto state = co_await asio::this_coro::cancellation_state;
    cancelled = state.cancelled() != asio::cancellation_type::none && is_operation_aborted(failure);
    if (!cancelled) _log_failure(failure);
  }
  // The clean-up awaits; a cancelled task must still be able to wait for its activities.
  co_await asio::this_coro::reset_cancellation_state();
  co_await _cleanup();
  if (cancelled) std::rethrow_exception(failure);
}

void Session::_log_failure(std::exception_ptr error) {
  auto& log = log::session();
  const char* p = _peer.c_str();
  try {
    std::rethrow_exception(error);
  } catch (const AuthFailed& e) {
    log.warning(log::format("%s authentication failed: %s", p, e.what()));
    _events->auth_failed(*this);
  } catch (const ProtocolError& e) {
    log.warning(log::format("%s protocol error: %s", p, e.what()));
  } catch (const ConnectionReset& e) {
    log.info(log::format("%s disconnected (%s)", p, e.what()));
  } catch (const PeerProtocolError& e) {
    // Before login anyone may send anything: such lines are throttled like refusals.
    if (_authenticated) {
      log.warning(log::format("%s protocol error: %s", p, e.what()));
    } else if (_guard.report_refusal(_ip)) {
      log.info(log::format("%s protocol error: %s", p, e.what()));
    }
  } catch (const std::system_error& e) {
    const auto& code = e.code();
    std::string kind;
    if (code == asio::error::eof) {
      kind = "end of stream";
    } else if (code == asio::error::connection_reset) {
      kind = "connection reset";
    } else if (code == asio::error::broken_pipe) {
      kind = "broken pipe";
    } else if (code == asio::error::connection_aborted) {
      kind = "connection aborted";
    } else if (code == asio::error::not_connected || code == asio::error::timed_out ||
               code == asio::error::network_down || code == asio::error::network_unreachable ||
               code == asio::error::host_unreachable || code == asio::error::network_reset) {
      kind = "connection error: " + code.message();
    } else if (code == asio::ssl::error::stream_truncated) {
      kind = "TLS stream truncated";
    } else if (code.category() == asio::error::get_ssl_category()) {
      kind = "TLS error: " + code.message();
    } else if (code == asio::error::operation_aborted && _stream.closing()) {
      kind = "closed";
    }
    if (!kind.empty()) {
      log.info(log::format("%s disconnected (%s)", p, kind.c_str()));
    } else {
      log.error(log::format("%s session failed", p), failure_trace(error));
    }
  } catch (...) {
    log.error(log::format("%s session failed", p), failure_trace(error));
  }
}

void Session::_start_task(Task& task, awaitable<void> (Session::*body)()) {
  auto self = shared_from_this();
  asio::co_spawn(_stream.executor(), (this->*body)(),
                 asio::bind_cancellation_slot(task.signal.slot(), [self, &task](std::exception_ptr error) {
                   self->_on_task_done(task, error);
                   task.done.set();
                 }));
}

void Session::_on_task_done(Task& task, std::exception_ptr error) {
  if (!error) return;
  if (task.cancel_requested && is_operation_aborted(error)) return;
  log::session().warning(log::format("%s closing: %s", _peer.c_str(), failure_text(error).c_str()));
  _stream.shutdown();
}

awaitable<void> Session::_cleanup() {
  auto& log = log::session();
  std::array<Task*, 2> tasks;
  tasks[0] = _update_task.get();
  tasks[1] = _clipboard_task.get();
  for (Task* task : tasks) {
    if (!task) continue;
    if (!task->done.is_set()) {
      task->cancel_requested = true;
      task->signal.emit(asio::cancellation_type::terminal);
    }
  }
  for (Task* task : tasks) {
    if (!task) continue;
    try {
      co_await task->done.wait();
    } catch (...) {
    }
  }
  if (_cu_area) _log_continuous_off();
  if (_incoming) _incoming->abort();
  _set_file_batch();  // a paste that ended just before the close
  // Only a session that got past authentication can have pressed anything; one that did not
  // must not let go of what another viewer holds (a drag, a modifier) through the shared
  // injector.
  if (_injector && _authenticated) {
    try {
      _injector->release_all();
    } catch (...) {
      log.error(log::format("%s releasing input failed", _peer.c_str()), failure_trace(std::current_exception()));
    }
  }
  _stream.close();
  log.info(log::format("%s closed", _peer.c_str()));
  try {
    _events->session_closed(*this);
  } catch (...) {
  }
  _state = SessionState::closed;
}

}  // namespace veralume
