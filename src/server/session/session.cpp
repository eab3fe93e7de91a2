#include "server/session/session.h"

#include <openssl/crypto.h>
#include <openssl/rand.h>
#include <openssl/ssl.h>

#include <algorithm>
#include <array>
#include <asio/bind_cancellation_slot.hpp>
#include <asio/co_spawn.hpp>
#include <asio/detached.hpp>
#include <asio/post.hpp>
#include <asio/read.hpp>
#include <asio/redirect_error.hpp>
#include <asio/ssl/error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <chrono>
#include <cmath>
#include <cstring>

#include "common/rfb.h"
#include "common/security.h"
#include "server/capture/capture.h"
#include "server/capture/cursor.h"
#include "server/log.h"
#include "server/capture/notice.h"

namespace veralume {

using asio::awaitable;
using asio::use_awaitable;

namespace {

constexpr std::uint8_t PNG_SIGNATURE[8] = {0x89, 0x50, 0x4E, 0x47, 0x0D, 0x0A, 0x1A, 0x0A};
constexpr const char* FAILURE_REASON = "Authentication failed";
constexpr const char* REFUSAL_33 = "RFB 3.3 is not supported; use a 3.7+ viewer";
constexpr auto CLIPBOARD_POLL = std::chrono::milliseconds(500);
// Top-level entries one paste may put on the host clipboard.
constexpr std::size_t MAX_BATCH_ENTRIES = 10000;

// VeNCrypt 0.2. (Kept out of the coroutines: g++ 12 cannot hold an initializer list there.)
Bytes vencrypt_version() { return Bytes{0, 2}; }

// Runs `fn` on `pool` and resumes the awaiting coroutine on its own executor with the result
// or the exception. The call is not interrupted by a cancellation: the caller always gets to
// see the work finish, so nothing it lends to `fn` can go away under it.
template <typename T, typename F>
awaitable<T> offload(asio::any_io_executor pool, F fn) {
  co_return co_await asio::async_initiate<decltype(use_awaitable), void(std::exception_ptr, T)>(
      [pool](auto handler, F work) {
        auto home = asio::get_associated_executor(handler);
        auto guard = asio::make_work_guard(home);
        asio::post(pool, [work = std::move(work), handler = std::move(handler), guard = std::move(guard)]() mutable {
          std::exception_ptr error;
          T value{};
          try {
            value = work();
          } catch (...) {
            error = std::current_exception();
          }
          auto home = guard.get_executor();
          asio::post(home, [handler = std::move(handler), error, value = std::move(value)]() mutable {
            std::move(handler)(error, std::move(value));
          });
        });
      },
      use_awaitable, std::move(fn));
}

// A chunk read started on the worker pool before the file sender asks for it, so that reading
// the next chunk overlaps sending the current one. The read is a copy and its result lands in
// this shared state on the loop, so a transmission that stops early (a refusal, a failed send,
// the session closing) just lets go of it while the read finishes on its own.
struct ChunkReadAhead {
  ChunkReadAhead(transfer::ChunkRead read_, const asio::any_io_executor& home) : read(std::move(read_)), ready(home) {}
  const transfer::ChunkRead read;
  Bytes data;
  std::exception_ptr error;
  AsyncEvent ready;  // set on the loop once data or error holds the result
};

std::shared_ptr<ChunkReadAhead> start_read_ahead(const asio::any_io_executor& pool, const asio::any_io_executor& home,
                                                 transfer::ChunkRead read) {
  auto state = std::make_shared<ChunkReadAhead>(std::move(read), home);
  asio::post(pool, [state, guard = asio::make_work_guard(home)]() mutable {
    Bytes data;
    std::exception_ptr error;
    try {
      data = state->read();
    } catch (...) {
      error = std::current_exception();
    }
    auto home = guard.get_executor();
    asio::post(home, [state = std::move(state), guard = std::move(guard), data = std::move(data), error]() mutable {
      state->data = std::move(data);
      state->error = error;
      state->ready.set();
    });
  });
  return state;
}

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

bool is_operation_aborted(std::exception_ptr error) {
  try {
    std::rethrow_exception(error);
  } catch (const std::system_error& e) {
    return e.code() == asio::error::operation_aborted;
  } catch (...) {
    return false;
  }
}

// The bytes of the "bad version" text: printable ASCII as it is, everything else escaped.
std::string escape_bytes(ByteView bytes) {
  std::string out;
  for (std::uint8_t b : bytes) {
    switch (b) {
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\\': out += "\\\\"; break;
      default:
        if (b >= 0x20 && b < 0x7F) {
          out.push_back(static_cast<char>(b));
        } else {
          static constexpr char digits[] = "0123456789abcdef";
          out += "\\x";
          out.push_back(digits[b >> 4]);
          out.push_back(digits[b & 15]);
        }
    }
  }
  return out;
}

// Latin-1 bytes as UTF-8 text.
std::string latin1_to_utf8(ByteView bytes) {
  std::string out;
  out.reserve(bytes.size());
  for (std::uint8_t b : bytes) {
    if (b < 0x80) {
      out.push_back(static_cast<char>(b));
    } else {
      out.push_back(static_cast<char>(0xC0 | (b >> 6)));
      out.push_back(static_cast<char>(0x80 | (b & 0x3F)));
    }
  }
  return out;
}

// What the worker pool hands back for one update: the frame as sent (the pointer drawn in,
// where it is) and the message, when anything changed.
struct PreparedUpdate {
  FramePtr frame;
  std::optional<Bytes> message;
};

bool constant_time_equal(ByteView a, ByteView b) {
  if (a.size() != b.size()) {
    // Compare anyway so that the time does not depend on where the bytes differ.
    Bytes pad(a.size(), 0);
    CRYPTO_memcmp(a.data(), pad.data(), a.size());
    return false;
  }
  return a.empty() || CRYPTO_memcmp(a.data(), b.data(), a.size()) == 0;
}

}  // namespace

// ---------------------------------------------------------------------------------------
// AsyncEvent

AsyncEvent::AsyncEvent(const asio::any_io_executor& executor)
    : _timer(executor, asio::steady_timer::time_point::max()) {}

void AsyncEvent::set() {
  _set = true;
  try {
    _timer.cancel();
  } catch (...) {
  }
}

awaitable<void> AsyncEvent::wait() {
  while (!_set) {
    asio::error_code ec;
    co_await _timer.async_wait(asio::redirect_error(use_awaitable, ec));
    if (_set) break;
    auto state = co_await asio::this_coro::cancellation_state;
    if (state.cancelled() != asio::cancellation_type::none) {
      throw asio::system_error(asio::error::operation_aborted);
    }
  }
}

// ---------------------------------------------------------------------------------------
// SessionStream

SessionStream::SessionStream(std::unique_ptr<Transport> transport) : _transport(std::move(transport)) {}

SessionStream::~SessionStream() { close(); }

awaitable<void> SessionStream::read(void* data, std::size_t n) {
  auto* out = static_cast<std::uint8_t*>(data);
  while (n > 0) {
    std::size_t buffered = _buffer.size() - _pos;
    if (buffered > 0) {
      std::size_t take = std::min(buffered, n);
      std::memcpy(out, _buffer.data() + _pos, take);
      _pos += take;
      out += take;
      n -= take;
      continue;
    }
    if (_read_ahead && n < 16384) {
      _buffer.resize(65536);
      _pos = 0;
      std::size_t got = 0;
      try {
        got = co_await _transport->read_some(_buffer.data(), _buffer.size());
      } catch (...) {
        _buffer.clear();
        throw;
      }
      _buffer.resize(got);
      continue;
    }
    std::size_t got = co_await _transport->read_some(out, n);
    out += got;
    n -= got;
  }
}

awaitable<Bytes> SessionStream::read(std::size_t n) {
  Bytes out(n);
  co_await read(out.data(), n);
  co_return out;
}

awaitable<std::uint8_t> SessionStream::read_u8() {
  std::uint8_t b = 0;
  co_await read(&b, 1);
  co_return b;
}

awaitable<std::uint32_t> SessionStream::read_u32() {
  std::array<std::uint8_t, 4> b{};
  co_await read(b.data(), 4);
  co_return get_u32(b.data());
}

awaitable<void> SessionStream::write(ByteView data) { return _transport->write(data); }

void SessionStream::shutdown() noexcept {
  _closing = true;
  _transport->shutdown();
}

void SessionStream::close() noexcept {
  _closing = true;
  _transport->close();
}

// ---------------------------------------------------------------------------------------
// Session

struct Session::Task {
  explicit Task(const asio::any_io_executor& executor) : done(executor) {}
  asio::cancellation_signal signal;
  AsyncEvent done;
  bool cancel_requested = false;
};

Session::Session(asio::ip::tcp::socket socket, std::shared_ptr<const ServerConfig> config_, ScreenCapture& capture_,
                 SessionExecutors executors_, InputInjector* injector_, Clipboard* clipboard_, AuthGuard& guard_,
                 SessionEvents* events_)
    : Session(tcp_transport(std::move(socket)), std::move(config_), capture_, std::move(executors_), injector_,
              clipboard_, guard_, events_) {}

Session::Session(std::unique_ptr<Transport> transport, std::shared_ptr<const ServerConfig> config_,
                 ScreenCapture& capture_, SessionExecutors executors_, InputInjector* injector_, Clipboard* clipboard_,
                 AuthGuard& guard_, SessionEvents* events_)
    : events(events_),
      stream(std::move(transport)),
      config(std::move(config_)),
      capture(capture_),
      executors(std::move(executors_)),
      injector(injector_),
      clipboard(clipboard_),
      guard(guard_),
      encoder(config->forced_quality),
      update_requested(stream.executor()),
      _send_idle(stream.executor()) {
  static SessionEvents no_events;
  if (!events) events = &no_events;
  const PeerAddress address = stream.peer();
  ip = address.ip;
  peer = ip + ":" + std::to_string(address.port);
  _send_idle.set();
}

Session::~Session() = default;

void Session::disconnect() { stream.shutdown(); }

void Session::_set_full_update() {
  full_update = true;
  ++_full_update_requests;
}

awaitable<void> Session::_send(Bytes message) {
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
  co_await stream.write(message);
}

// ---- run step ----

awaitable<void> Session::run() {
  auto self = shared_from_this();
  auto& log = log::session();
  std::exception_ptr failure;

  events->session_started(*this);

  // Authentication has a deadline: a peer that stalls (silent, a byte at a time, a TLS
  // handshake that never ends) gives its place back.
  asio::steady_timer deadline(stream.executor());
  deadline.expires_after(config->auth_timeout);
  deadline.async_wait([weak = std::weak_ptr<Session>(self)](asio::error_code ec) {
    auto session = weak.lock();
    if (ec || !session || session->_auth_done) return;
    log::session().warning(log::format("%s authentication timed out", session->peer.c_str()));
    session->stream.shutdown();
  });

  if (guard.blocked(ip)) {
    if (guard.report_block(ip))
      log.warning(log::format("%s blocked after repeated authentication failures", peer.c_str()));
  } else {
    try {
      try {
        _receiver();
      } catch (const std::exception& e) {
        // Received files need the folder; the screen does not. A paste retries it.
        log.warning(log::format("%s receive folder unavailable: %s", peer.c_str(), e.what()));
      }
      co_await _handshake();
      deadline.cancel();
      _startup_slot.reset();
      co_await _init();
      log.info(log::format("%s connected", peer.c_str()));
      connected = true;
      events->session_connected(*this);
      _update_task = std::make_unique<Task>(stream.executor());
      _clipboard_task = std::make_unique<Task>(stream.executor());
      _start_task(*_update_task, &Session::_update_loop);
      _start_task(*_clipboard_task, &Session::_clipboard_loop);
      co_await _message_loop();
    } catch (...) {
      failure = std::current_exception();
    }
  }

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
  const char* p = peer.c_str();
  try {
    std::rethrow_exception(error);
  } catch (const AuthFailed& e) {
    log.warning(log::format("%s authentication failed: %s", p, e.what()));
    events->auth_failed(*this);
  } catch (const ProtocolError& e) {
    log.warning(log::format("%s protocol error: %s", p, e.what()));
  } catch (const ConnectionReset& e) {
    log.info(log::format("%s disconnected (%s)", p, e.what()));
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
    } else if (code == asio::error::operation_aborted && stream.closing()) {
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
  asio::co_spawn(stream.executor(), (this->*body)(),
                 asio::bind_cancellation_slot(task.signal.slot(), [self, &task](std::exception_ptr error) {
                   self->_on_task_done(task, error);
                   task.done.set();
                 }));
}

void Session::_on_task_done(Task& task, std::exception_ptr error) {
  if (!error) return;
  if (task.cancel_requested && is_operation_aborted(error)) return;
  log::session().warning(log::format("%s closing: %s", peer.c_str(), failure_text(error).c_str()));
  stream.shutdown();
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
  if (_incoming) _incoming->abort();
  // Only a session that got past authentication can have pressed anything; one that did not
  // must not let go of what another viewer holds (a drag, a modifier) through the shared
  // injector.
  if (injector && _authenticated) {
    try {
      injector->release_all();
    } catch (...) {
      log.error(log::format("%s releasing input failed", peer.c_str()), failure_trace(std::current_exception()));
    }
  }
  stream.close();
  log.info(log::format("%s closed", peer.c_str()));
  try {
    events->session_closed(*this);
  } catch (...) {
  }
}

// ---- handshake ----

awaitable<void> Session::_handshake() {
  co_await _send(to_bytes(rfb::PROTOCOL_VERSION));
  Bytes version = co_await stream.read(12);
  if (std::memcmp(version.data(), "RFB 003.", 8) != 0) {
    throw ProtocolError("bad version " + escape_bytes(version));
  }
  int minor = 0;
  for (int i = 8; i < 11; ++i) {
    if (version[i] < '0' || version[i] > '9') {
      throw std::invalid_argument("invalid minor version " + escape_bytes(ByteView(version).subspan(8, 3)));
    }
    minor = minor * 10 + (version[i] - '0');
  }
  if (minor < 7) {
    Bytes refusal;
    put_u32(refusal, rfb::SEC_INVALID);
    put_u32(refusal, static_cast<std::uint32_t>(std::strlen(REFUSAL_33)));
    put_bytes(refusal, std::string_view(REFUSAL_33));
    co_await _send(std::move(refusal));
    throw ProtocolError("client speaks RFB 3.3");
  }
  minor_version = std::min(minor, 8);

  Bytes offered;
  if (config->ssl_context) offered.push_back(rfb::SEC_VENCRYPT);
  if (config->allow_insecure) offered.push_back(rfb::SEC_VNC_AUTH);
  Bytes list;
  put_u8(list, static_cast<std::uint8_t>(offered.size()));
  put_bytes(list, offered);
  co_await _send(std::move(list));

  std::uint8_t chosen = co_await stream.read_u8();
  if (std::find(offered.begin(), offered.end(), chosen) == offered.end()) {
    throw ProtocolError("client chose unsupported security type " + std::to_string(chosen));
  }
  bool ok = chosen == rfb::SEC_VENCRYPT ? co_await _vencrypt() : co_await _vnc_auth();
  co_await _finish_auth(ok);
}

awaitable<bool> Session::_vencrypt() {
  co_await _send(vencrypt_version());
  Bytes version = co_await stream.read(2);
  if (version[0] != 0 || version[1] != 2) {
    co_await _send(Bytes(1, 1));
    throw ProtocolError("unsupported VeNCrypt version");
  }
  Bytes subtypes;
  put_u8(subtypes, 0);  // version accepted
  put_u8(subtypes, 2);  // two subtypes
  put_u32(subtypes, rfb::VENCRYPT_X509_PLAIN);
  put_u32(subtypes, rfb::VENCRYPT_X509_VNC);
  co_await _send(std::move(subtypes));
  std::uint32_t subtype = co_await stream.read_u32();
  if (subtype != rfb::VENCRYPT_X509_PLAIN && subtype != rfb::VENCRYPT_X509_VNC) {
    co_await _send(Bytes(1, 0));
    throw ProtocolError("unsupported VeNCrypt subtype " + std::to_string(subtype));
  }
  co_await _send(Bytes(1, 1));
  co_await stream.start_tls(config->ssl_context.get());

  if (subtype == rfb::VENCRYPT_X509_VNC) co_return co_await _vnc_auth();

  std::array<std::uint8_t, 8> lengths{};
  co_await stream.read(lengths.data(), 8);
  std::uint32_t user_length = get_u32(lengths.data());
  std::uint32_t password_length = get_u32(lengths.data() + 4);
  if (user_length > 1024 || password_length > 1024) throw ProtocolError("credentials too long");
  co_await stream.read(user_length);  // the user name is not used
  Bytes password = co_await stream.read(password_length);
  if (_refuse_guess()) co_return false;
  const std::string& expected = config->password;
  co_return constant_time_equal(password, ByteView(reinterpret_cast<const std::uint8_t*>(expected.data()),
                                                   expected.size()));
}

awaitable<bool> Session::_vnc_auth() {
  Bytes challenge(16);
  if (RAND_bytes(challenge.data(), static_cast<int>(challenge.size())) != 1) {
    throw std::runtime_error("the random source failed");
  }
  co_await _send(challenge);
  Bytes response = co_await stream.read(16);
  if (_refuse_guess()) co_return false;
  bool ok = false;
  for (const Bytes& expected : security::vnc_auth_responses(config->password, challenge))
    ok = constant_time_equal(response, expected) || ok;
  co_return ok;
}

bool Session::_refuse_guess() {
  // The guard is asked again right before each check: connections opened in parallel must
  // not each keep a guess after the source has been turned away.
  _guess_refused = guard.blocked(ip);
  return _guess_refused;
}

awaitable<void> Session::_finish_auth(bool ok) {
  _auth_done = true;
  if (ok) {
    guard.succeeded(ip);
    _authenticated = true;
    co_await _send(rfb::pack_security_result(true));
    stream.enable_read_ahead();
    co_return;
  }
  if (!_guess_refused) guard.failed(ip);
  asio::steady_timer delay(co_await asio::this_coro::executor);
  delay.expires_after(config->auth_failure_delay);
  co_await delay.async_wait(use_awaitable);
  if (minor_version >= 8) {
    co_await _send(rfb::pack_security_result(false, FAILURE_REASON));
  } else {
    Bytes bare;
    put_u32(bare, 1);
    co_await _send(std::move(bare));
  }
  if (_guess_refused) throw AuthFailed("blocked after repeated authentication failures; password not checked");
  throw AuthFailed("wrong password");
}

// ---- frames and ServerInit ----

awaitable<FramePtr> Session::_grab() {
  // Lambdas are built outside co_await expressions: g++ 12 destroys a lambda temporary with
  // captures there twice.
  ScreenCapture* source = &capture;
  auto grab = [source] { return source->grab(); };
  co_return co_await offload<FramePtr>(executors.capture, std::move(grab));
}

awaitable<FramePtr> Session::_try_grab() {
  FramePtr frame;
  std::exception_ptr error;
  try {
    frame = co_await _grab();
  } catch (...) {
    error = std::current_exception();
  }
  if (error) {
    if (is_operation_aborted(error)) std::rethrow_exception(error);  // our own cancellation
    std::string text;
    try {
      std::rethrow_exception(error);
    } catch (const std::exception& e) {
      text = capture_failure_text(e);
    } catch (...) {
      text = capture_failure_text(std::runtime_error("unknown failure"));
    }
    if (text != capture_error) {
      log::session().error(log::format("%s screen capture failed", peer.c_str()), failure_trace(error));
      capture_error = text;
      _notice_sent = false;
    }
    co_return nullptr;
  }
  if (capture_error) {
    log::session().info(log::format("%s screen capture recovered", peer.c_str()));
    capture_error.reset();
    _notice_sent = false;
    full_update = true;
    prev_frame.reset();
  }
  co_return frame;
}

FramePtr Session::_notice_frame(const std::string& text) {
  if (_notice_cache && _notice_cache->first == text) return _notice_cache->second;
  FramePtr frame = render_notice(text);
  _notice_cache.emplace(text, frame);
  return frame;
}

awaitable<void> Session::_init() {
  co_await stream.read_u8();  // ClientInit: the shared flag is ignored, every viewer shares
  FramePtr frame = co_await _try_grab();
  if (!frame) frame = _notice_frame(*capture_error);
  frame_size = std::make_pair(frame->width, frame->height);
  std::string name = config->name;
  if (capture_error) name += " (screen capture failed)";
  co_await _send(rfb::pack_server_init(frame->width, frame->height, rfb::NATIVE_PIXEL_FORMAT, name));
}

// ---- client messages ----

std::pair<int, int> Session::_to_frame_pixels(int x, int y) const {
  Monitor m = capture.monitor();
  double fw = frame_size ? frame_size->first : m.width;
  double fh = frame_size ? frame_size->second : m.height;
  if (m.width <= 0 || m.height <= 0) return {0, 0};
  return {static_cast<int>(std::lround((x - m.left) * fw / m.width)),
          static_cast<int>(std::lround((y - m.top) * fh / m.height))};
}

int Session::_pointer_rects(const CursorState& cursor, std::pair<int, int> at, Bytes& out) {
  int count = 0;
  if (!_cursor_sent || *_cursor_sent != cursor.image) {
    Bytes rect = pack_cursor_rect(cursor.image.get(), encoder.pixel_format());
    out.insert(out.end(), rect.begin(), rect.end());
    _cursor_sent = cursor.image;
    ++count;
  }
  // Where the host's pointer went, for viewers that move their own pointer on request; not
  // while this viewer is moving it itself, which would pull its pointer back.
  const std::int32_t position_encoding = encoder.supports(rfb::ENC_POINTER_POS)             ? rfb::ENC_POINTER_POS
                                         : encoder.supports(rfb::ENC_VMWARE_CURSOR_POSITION) ? rfb::ENC_VMWARE_CURSOR_POSITION
                                                                                             : 0;
  const bool viewer_moving = std::chrono::steady_clock::now() - _last_viewer_pointer < std::chrono::seconds(1);
  if (position_encoding != 0 && _position_sent != at) {
    if (!viewer_moving) {
      Bytes rect = pack_pointer_pos_rect(at.first, at.second, position_encoding);
      out.insert(out.end(), rect.begin(), rect.end());
      ++count;
    }
    _position_sent = at;
  }
  return count;
}

std::pair<double, double> Session::_to_screen_points(int x, int y) const {
  Monitor m = capture.monitor();
  double fw = frame_size ? frame_size->first : m.width;
  double fh = frame_size ? frame_size->second : m.height;
  return {m.left + static_cast<double>(x) * m.width / fw, m.top + static_cast<double>(y) * m.height / fh};
}

awaitable<void> Session::_message_loop() {
  const bool view_only = config->view_only;
  for (;;) {
    std::uint8_t type = co_await stream.read_u8();
    switch (type) {
      case rfb::MSG_SET_PIXEL_FORMAT: {
        std::array<std::uint8_t, 19> body{};
        co_await stream.read(body.data(), body.size());
        rfb::PixelFormat pf = rfb::PixelFormat::unpack(ByteView(body.data() + 3, 16));
        if (!pf.true_colour) throw ProtocolError("colour-map pixel formats are not supported");
        encoder.configure(std::nullopt, pf);
        _cursor_sent.reset();
        _set_full_update();
        break;
      }
      case rfb::MSG_SET_ENCODINGS: {
        std::array<std::uint8_t, 3> head{};
        co_await stream.read(head.data(), head.size());
        std::size_t count = get_u16(head.data() + 1);
        Bytes raw = co_await stream.read(count * 4);
        std::vector<std::int32_t> encodings(count);
        for (std::size_t i = 0; i < count; ++i) encodings[i] = get_s32(raw.data() + i * 4);
        // Standard viewers list -307 as DesktopName: only a viewer that speaks the file
        // extension gets its messages, so no other viewer meets a message type it does not know.
        _files_viewer = rfb::lists_file_extension(encodings);
        encoder.configure(std::move(encodings));
        _cursor_sent.reset();
        if (_files_viewer && !_files_announced) {
          _files_announced = true;
          co_await _send(transfer::pack_file_caps(rfb::MSG_SERVER_FILES));
        }
        break;
      }
      case rfb::MSG_FB_UPDATE_REQUEST: {
        std::array<std::uint8_t, 9> body{};
        co_await stream.read(body.data(), body.size());
        if (body[0] == 0) _set_full_update();
        update_requested.set();
        break;
      }
      case rfb::MSG_KEY_EVENT: {
        std::array<std::uint8_t, 7> body{};
        co_await stream.read(body.data(), body.size());
        if (!view_only && injector) injector->key(get_u32(body.data() + 3), body[0] != 0);
        break;
      }
      case rfb::MSG_POINTER_EVENT: {
        std::array<std::uint8_t, 5> body{};
        co_await stream.read(body.data(), body.size());
        if (!view_only && injector) {
          auto [x, y] = _to_screen_points(get_u16(body.data() + 1), get_u16(body.data() + 3));
          injector->pointer(body[0], x, y);
          _last_viewer_pointer = std::chrono::steady_clock::now();
        }
        break;
      }
      case rfb::MSG_CLIENT_CUT_TEXT: {
        std::array<std::uint8_t, 7> body{};
        co_await stream.read(body.data(), body.size());
        std::uint32_t length = get_u32(body.data() + 3);
        if (length > MAX_CUT_TEXT) throw ProtocolError("clipboard text too large");
        Bytes text = co_await stream.read(length);
        if (clipboard && !view_only) _write_clipboard([&] { clipboard->set(latin1_to_utf8(text)); });
        break;
      }
      case rfb::MSG_CLIENT_FILES:
        co_await _on_client_file();
        break;
      default:
        throw ProtocolError("unknown message type " + std::to_string(type));
    }
  }
}

// ---- framebuffer updates ----

awaitable<void> Session::_update_loop() {
  using clock = std::chrono::steady_clock;
  const auto interval = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(1.0 / config->fps));
  asio::steady_timer pacing(co_await asio::this_coro::executor);
  for (;;) {
    co_await update_requested.wait();
    const auto start = clock::now();
    FramePtr frame = co_await _try_grab();
    bool send = true;
    if (!frame) {
      frame = _notice_frame(*capture_error);
      if (_notice_sent && frame_size == std::make_pair(frame->width, frame->height)) send = false;
    }
    if (send) {
      const auto size = std::make_pair(frame->width, frame->height);
      if (frame_size != size) {
        if (!encoder.supports(rfb::ENC_DESKTOP_SIZE)) {
          throw ConnectionReset("screen resolution changed and viewer cannot resize");
        }
        frame_size = size;
        prev_frame.reset();
        full_update = true;
        // The request is answered from here on: one the viewer sends while this update is
        // still on its way (TigerVNC asks again as soon as an update starts to arrive) must
        // stay pending.
        update_requested.clear();
        co_await _send(desktop_size_update(size.first, size.second));
        continue;
      }
      const std::uint64_t demands = _full_update_requests;
      // The pointer: as pseudo-rectangles for a viewer that draws it, else drawn into the frame.
      Bytes pointer_rects;
      int pointer_count = 0;
      std::optional<CursorState> cursor;
      if (!capture_error) cursor = capture.cursor();
      CursorImagePtr drawn_cursor;
      std::pair<int, int> cursor_at{0, 0};
      if (cursor) {
        cursor_at = _to_frame_pixels(cursor->x, cursor->y);
        if (encoder.supports(rfb::ENC_CURSOR)) {
          pointer_count = _pointer_rects(*cursor, cursor_at, pointer_rects);
        } else {
          drawn_cursor = cursor->image;
        }
      }
      // The comparison with the last frame sent runs on the worker pool with the encode, so
      // that the message loop goes on reading input meanwhile. Without a previous frame the
      // rectangle is the whole frame; nothing comes back when nothing changed.
      Encoder* enc = &encoder;
      FramePtr prev = full_update ? nullptr : prev_frame;
      auto prepare = [enc, frame, prev, drawn_cursor, cursor_at]() -> PreparedUpdate {
        PreparedUpdate out;
        out.frame = drawn_cursor ? draw_cursor(*frame, *drawn_cursor, cursor_at.first, cursor_at.second) : frame;
        std::vector<Rect> rects = dirty_rects(prev.get(), *out.frame);
        if (!rects.empty()) out.message = enc->encode(*out.frame, rects);
        return out;
      };
      PreparedUpdate prepared = co_await offload<PreparedUpdate>(executors.worker, std::move(prepare));
      std::optional<Bytes> message = std::move(prepared.message);
      const bool pixels = message.has_value();
      if (pointer_count > 0) message = prepend_rects(std::move(message), pointer_rects, pointer_count);
      if (message) {
        // Cleared before the send, for the same reason as above.
        update_requested.clear();
        co_await _send(std::move(*message));
        if (pixels) prev_frame = prepared.frame;
        // A whole frame the viewer asked for while this one was prepared (a new pixel format,
        // a non-incremental request) is still owed.
        full_update = _full_update_requests != demands;
        _notice_sent = capture_error.has_value();
      }
    }
    const auto elapsed = clock::now() - start;
    if (elapsed < interval) {
      pacing.expires_after(interval - elapsed);
      co_await pacing.async_wait(use_awaitable);
    }
  }
}

// ---- clipboard and files ----

awaitable<void> Session::_clipboard_loop() {
  if (!clipboard) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  for (;;) {
    timer.expires_after(CLIPBOARD_POLL);
    co_await timer.async_wait(use_awaitable);
    std::optional<ClipboardContent> content = clipboard->poll();
    if (content) {
      if (auto* files = std::get_if<ClipFiles>(&*content)) {
        if (!files->paths.empty()) _pending_files = std::move(files->paths);
      } else if (auto* image = std::get_if<ClipImage>(&*content)) {
        if (image->png.size() <= rfb::FILE_IMAGE_MAX) {
          _pending_image = std::move(image->png);
        } else {
          log::session().info(log::format("%s clipboard image is too large", peer.c_str()));
        }
      } else if (auto* text = std::get_if<ClipText>(&*content)) {
        if (!text->text.empty()) co_await _send(rfb::pack_cut_text(rfb::MSG_SERVER_CUT_TEXT, text->text));
      }
    }
    if (_pending_image && _files_viewer) {
      Bytes png = std::move(*_pending_image);
      _pending_image.reset();
      co_await _send(transfer::pack_file_image(rfb::MSG_SERVER_FILES, png));
    }
    if (_pending_files && _files_viewer) {
      std::vector<std::filesystem::path> paths = std::move(*_pending_files);
      _pending_files.reset();
      _send_reject.reset();
      co_await _transmit_files(std::move(paths));
    }
  }
}

awaitable<void> Session::_transmit_files(std::vector<std::filesystem::path> paths) {
  auto walk = [paths = std::move(paths)] { return transfer::iter_copy_items(paths); };
  std::vector<transfer::CopyItem> items =
      co_await offload<std::vector<transfer::CopyItem>>(executors.worker, std::move(walk));
  transfer::FileSender sender(
      rfb::MSG_SERVER_FILES, std::move(items), [this] { return _send_reject; },
      // The texts carry host file names and the viewer's refusal reason.
      [this](const std::string& text) {
        log::session().info(log::format("%s %s", peer.c_str(), log_text(text).c_str()));
      });
  // One chunk of read-ahead: while a message of a file goes out, its next chunk is read. The
  // sender still asks about a refusal before it hands out that read, and the chunk is sent
  // only after that, so the read-ahead changes when bytes are read, never what is sent.
  const asio::any_io_executor home = co_await asio::this_coro::executor;
  std::shared_ptr<ChunkReadAhead> ahead;
  for (;;) {
    transfer::FileSender::Step step = sender.next();
    if (step.action == transfer::FileSender::Action::send) {
      if (std::optional<transfer::ChunkRead> read = sender.read_ahead())
        ahead = start_read_ahead(executors.worker, home, std::move(*read));
      else
        ahead.reset();
      co_await _send(std::move(step.message));
    } else if (step.action == transfer::FileSender::Action::read) {
      if (ahead && ahead->read == step.read) {
        std::shared_ptr<ChunkReadAhead> taken = std::move(ahead);
        co_await taken->ready.wait();
        if (taken->error) std::rethrow_exception(taken->error);
        sender.chunk(std::move(taken->data));
      } else {
        ahead.reset();
        sender.chunk(co_await offload<Bytes>(executors.worker, step.read));
      }
    } else {
      break;
    }
  }
}

transfer::IncomingFile& Session::_receiver() {
  if (!_incoming) {
    std::filesystem::path folder = config->file_dir ? *config->file_dir : transfer::receive_dir();
    _incoming = std::make_unique<transfer::IncomingFile>(std::move(folder));
  }
  return *_incoming;
}

std::optional<std::string> Session::_begin_file(const std::string& name, std::uint64_t size) {
  try {
    return _receiver().begin(name, size);
  } catch (const std::filesystem::filesystem_error& e) {
    // No receive folder (or no file in it): the viewer hears why; the session goes on.
    log::session().warning(log::format("%s cannot receive %s: %s", peer.c_str(), log_text(name).c_str(),
                                       e.code().message().c_str()));
    return "Cannot save the file: " + e.code().message();
  }
}

void Session::_write_clipboard(const std::function<void()>& write) {
  try {
    write();
  } catch (const ClipboardError& e) {
    // The paste itself arrived; a busy or unresponsive host clipboard is no reason to drop
    // the viewer.
    log::session().warning(log::format("%s clipboard write failed: %s", peer.c_str(), e.what()));
  }
}

awaitable<void> Session::_on_client_file() {
  auto& log = log::session();
  const char* p = peer.c_str();
  std::uint8_t op = co_await stream.read_u8();
  transfer::FileBody body;
  try {
    transfer::FileBodyReader reader(op);
    while (std::size_t n = reader.need()) reader.feed(co_await stream.read(n));
    body = reader.take();
  } catch (const transfer::FileMessageError& e) {
    throw ProtocolError(e.what());
  }
  auto abort_message = [](std::string_view reason) { return transfer::pack_file_abort(rfb::MSG_SERVER_FILES, reason); };
  const bool disabled = config->view_only || !clipboard;

  switch (op) {
    case rfb::FILE_BEGIN: {
      if (monotonic_seconds() - _last_file_end > 1.0) {
        _file_batch.clear();
        if (_incoming) _incoming->reset_batch();
      }
      std::optional<std::string> refusal;
      if (disabled) {
        refusal = "File paste is disabled";
      } else if (_file_batch.size() >= MAX_BATCH_ENTRIES) {
        refusal = "too many files in one paste";
      } else {
        refusal = _begin_file(body.name, body.size);
      }
      if (refusal) {
        _discard_file = true;
        if (_incoming) _incoming->abort();
        co_await _send(abort_message(*refusal));
        break;
      }
      _discard_file = false;
      log.info(log::format("%s receiving %s", p, log_text(body.name).c_str()));
      break;
    }
    case rfb::FILE_DATA: {
      if (_discard_file) break;
      if (std::optional<std::string> refusal = _receiver().add(body.data)) {
        // The entry is refused as a whole, also a folder entry that got data: it must not stay
        // open, or the viewer's next ABORT (a refusal of what the server sends) would be taken
        // for cancelling it.
        _discard_file = true;
        _receiver().abort();
        co_await _send(abort_message(*refusal));
      }
      break;
    }
    case rfb::FILE_END: {
      if (_discard_file) {
        _discard_file = false;
        break;
      }
      std::optional<std::filesystem::path> path = _receiver().end();
      if (!path) {
        log.warning(log::format("%s file transfer was incomplete", p));
        break;
      }
      _last_file_end = monotonic_seconds();
      std::filesystem::path target = _receiver().clipboard_target().value_or(*path);
      std::string text = transfer::path_text(target);
      if (std::find(_file_batch.begin(), _file_batch.end(), text) == _file_batch.end()) _file_batch.push_back(text);
      if (clipboard) {
        std::vector<std::filesystem::path> batch;
        for (const auto& t : _file_batch) batch.push_back(transfer::path_from_text(t));
        _write_clipboard([&] { clipboard->set_files(batch); });
      }
      std::filesystem::path leaf = target.filename();
      if (leaf.empty()) leaf = target.parent_path().filename();
      log.info(log::format("%s received %s", p, log_text(transfer::path_text(leaf)).c_str()));
      break;
    }
    case rfb::FILE_ABORT: {
      if (_incoming && _incoming->active()) {
        _incoming->abort();
        _discard_file = false;
        log.info(log::format("%s file transfer cancelled: %s", p, log_text(body.reason).c_str()));
      } else {
        _send_reject = body.reason.empty() ? std::string("File paste was refused") : body.reason;
      }
      break;
    }
    case rfb::FILE_IMAGE: {
      if (disabled) {
        co_await _send(abort_message("File paste is disabled"));
        break;
      }
      if (body.png.size() < sizeof PNG_SIGNATURE ||
          std::memcmp(body.png.data(), PNG_SIGNATURE, sizeof PNG_SIGNATURE) != 0) {
        co_await _send(abort_message("Not a PNG image"));
        break;
      }
      _write_clipboard([&] { clipboard->set_image(body.png); });
      log.info(log::format("%s clipboard image (%zu bytes)", p, body.png.size()));
      break;
    }
    default:
      throw ProtocolError("bad file operation " + std::to_string(op));
  }
}

}  // namespace veralume
