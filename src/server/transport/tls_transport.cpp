// TLS as the server over an accepted TCP connection.
//
// OpenSSL talks to the socket itself (a small BIO over the non-blocking socket) and the
// transport waits for readiness on the event loop only when OpenSSL asks for it. So a
// record goes from OpenSSL's buffer straight into the socket and from the socket straight
// into OpenSSL's buffer, with no intermediate copy, and a write or read that the socket can
// take at once completes without a trip through the event loop. Reads take as much as the
// socket holds (read-ahead), so that several records come in with one system call.
//
// One read and one write may be in progress at once (the session's reader and writer), both
// on the connection's one event-loop thread: every OpenSSL call runs to its return without a
// suspension, and only the waits for readiness are shared. The handshake, before any read or
// write, may run its steps on a worker pool instead (offload_handshake), one at a time.
//
// Reads that OpenSSL and the socket can serve at once never suspend, so a peer that keeps
// the socket full would keep the loop to itself: after YIELD_BYTES or YIELD_READS handed
// out without a suspension, a read first lets the loop's other work run.
#include <openssl/bio.h>
#include <openssl/err.h>
#include <openssl/ssl.h>

#include <asio/co_spawn.hpp>
#include <asio/post.hpp>
#include <asio/ssl/error.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <cerrno>
#include <cstring>
#include <memory>
#include <stdexcept>
#include <tuple>

#include "server/transport/transport.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <sys/socket.h>
#include <sys/types.h>
#endif

namespace veralume {

namespace {

using asio::use_awaitable;

// Plaintext bytes of a full TLS record.
constexpr std::size_t RECORD = 16 * 1024;
// Bytes and reads handed to the connection's reader without a suspension, after which the
// next read lets the rest of the loop run first.
constexpr std::size_t YIELD_BYTES = 64 * 1024;
constexpr std::size_t YIELD_READS = 64;
// What OpenSSL keeps from the socket at most per read: several full records.
constexpr long READ_BUFFER = 4 * (16 * 1024 + 512);

// The BIO's view of the socket: its handle, whether the peer ended the stream, and the last
// socket error (for the exception a failed call turns into).
struct SocketIo {
  asio::detail::socket_type fd = asio::detail::invalid_socket;  // an int, or a SOCKET on Windows
  bool eof = false;
  int error = 0;
};

#ifdef _WIN32
int last_socket_error() { return WSAGetLastError(); }
bool would_block(int e) { return e == WSAEWOULDBLOCK; }
bool interrupted(int e) { return e == WSAEINTR; }
constexpr int SEND_FLAGS = 0;
#else
int last_socket_error() { return errno; }
bool would_block(int e) { return e == EAGAIN || e == EWOULDBLOCK; }
bool interrupted(int e) { return e == EINTR; }
#ifdef MSG_NOSIGNAL
constexpr int SEND_FLAGS = MSG_NOSIGNAL;  // a closed peer is an error, not SIGPIPE
#else
constexpr int SEND_FLAGS = 0;  // macOS: asio sets SO_NOSIGPIPE on its sockets
#endif
#endif

int bio_read(BIO* bio, char* out, int size) {
  auto* io = static_cast<SocketIo*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    const auto n = ::recv(io->fd, out, size, 0);
    if (n > 0) return static_cast<int>(n);
    if (n == 0) {
      io->eof = true;
      return 0;
    }
    const int e = last_socket_error();
    if (interrupted(e)) continue;
    if (would_block(e)) BIO_set_retry_read(bio);
    else io->error = e;
    return -1;
  }
}

int bio_write(BIO* bio, const char* data, int size) {
  auto* io = static_cast<SocketIo*>(BIO_get_data(bio));
  BIO_clear_retry_flags(bio);
  for (;;) {
    const auto n = ::send(io->fd, data, size, SEND_FLAGS);
    if (n >= 0) return static_cast<int>(n);
    const int e = last_socket_error();
    if (interrupted(e)) continue;
    if (would_block(e)) BIO_set_retry_write(bio);
    else io->error = e;
    return -1;
  }
}

long bio_ctrl(BIO* bio, int command, long, void*) {
  switch (command) {
    case BIO_CTRL_FLUSH:
      return 1;
    case BIO_CTRL_EOF:
      return static_cast<SocketIo*>(BIO_get_data(bio))->eof ? 1 : 0;
    default:
      return 0;
  }
}

int bio_create(BIO* bio) {
  BIO_set_init(bio, 1);
  return 1;
}

const BIO_METHOD* socket_bio_method() {
  static const BIO_METHOD* method = [] {
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "veralume socket");
    if (!m || !BIO_meth_set_read(m, bio_read) || !BIO_meth_set_write(m, bio_write) ||
        !BIO_meth_set_ctrl(m, bio_ctrl) || !BIO_meth_set_create(m, bio_create))
      throw std::runtime_error("cannot make the TLS socket BIO");
    return m;
  }();
  return method;
}

struct SslFree {
  void operator()(SSL* ssl) const { SSL_free(ssl); }
};

class TlsTransport final : public Transport {
 public:
  TlsTransport(asio::ip::tcp::socket socket, PeerAddress peer, SSL_CTX* context, bool lean)
      : _socket(std::move(socket)), _peer(std::move(peer)), _ssl(SSL_new(context)) {
    if (!_ssl) throw asio::system_error(asio::error_code(static_cast<int>(ERR_get_error()), asio::error::get_ssl_category()));
    _socket.non_blocking(true);
    _io.fd = _socket.native_handle();
    BIO* bio = BIO_new(socket_bio_method());
    if (!bio) throw std::runtime_error("cannot make the TLS socket BIO");
    BIO_set_data(bio, &_io);
    SSL_set_bio(_ssl.get(), bio, bio);  // one reference, taken over by the SSL object
    SSL_set_accept_state(_ssl.get());
    SSL_set_mode(_ssl.get(), SSL_MODE_ENABLE_PARTIAL_WRITE | SSL_MODE_ACCEPT_MOVING_WRITE_BUFFER |
                                 (lean ? SSL_MODE_RELEASE_BUFFERS : 0));
    SSL_set_read_ahead(_ssl.get(), 1);
    SSL_set_default_read_buffer_len(_ssl.get(), READ_BUFFER);
    // A renegotiation could make a write read records that a waiting read then never sees.
    SSL_set_options(_ssl.get(), SSL_OP_NO_RENEGOTIATION);
  }
  ~TlsTransport() override { close(); }

  asio::any_io_executor executor() override { return _socket.get_executor(); }

  asio::awaitable<void> handshake() override {
    if (!_offload) {
      co_await _run([this](std::size_t&) { return SSL_do_handshake(_ssl.get()); });
      co_return;
    }
    // Each step runs on the worker (the server's signature costs milliseconds of RSA), one at
    // a time, so the SSL object is never used by two threads at once; the waits for the
    // socket come back here.
    for (;;) {
      const auto [r, reason, error] = co_await asio::co_spawn(
          _offload,
          [this]() -> asio::awaitable<std::tuple<int, int, asio::error_code>> {
            ERR_clear_error();
            _io.error = 0;
            const int result = SSL_do_handshake(_ssl.get());
            const int why = result == 1 ? SSL_ERROR_NONE : SSL_get_error(_ssl.get(), result);
            asio::error_code failure;
            if (result != 1 && why != SSL_ERROR_WANT_READ && why != SSL_ERROR_WANT_WRITE) failure = _error(why);
            ERR_clear_error();
            co_return std::tuple<int, int, asio::error_code>(result, why, failure);
          },
          use_awaitable);
      if (r == 1) co_return;
      if (error) throw asio::system_error(error);
      co_await _socket.async_wait(reason == SSL_ERROR_WANT_WRITE ? asio::socket_base::wait_write
                                                                  : asio::socket_base::wait_read,
                                  use_awaitable);
    }
  }

  void offload_handshake(asio::any_io_executor executor) override { _offload = std::move(executor); }

  asio::awaitable<std::size_t> read_some(void* data, std::size_t n) override {
    if (n == 0) co_return 0;
    if (_unyielded_bytes >= YIELD_BYTES || _unyielded_reads >= YIELD_READS) {
      _unyielded_bytes = _unyielded_reads = 0;
      co_await asio::post(_socket.get_executor(), use_awaitable);
    }
    auto* out = static_cast<std::uint8_t*>(data);
    std::size_t got = co_await _run([&](std::size_t& r) { return SSL_read_ex(_ssl.get(), out, n, &r); });
    // One call gives at most one record: take the further records OpenSSL already holds too,
    // without waiting (what fails here fails again on the next read).
    while (got < n && SSL_has_pending(_ssl.get())) {
      ERR_clear_error();
      std::size_t more = 0;
      if (SSL_read_ex(_ssl.get(), out + got, n - got, &more) != 1) {
        ERR_clear_error();
        break;
      }
      got += more;
    }
    _unyielded_bytes += got;
    ++_unyielded_reads;
    co_return got;
  }

  asio::awaitable<void> write(ByteView data) override {
    std::size_t done = 0;
    while (done < data.size()) {
      const std::size_t put = co_await _run([&](std::size_t& put) {
        return SSL_write_ex(_ssl.get(), data.data() + done, data.size() - done, &put);
      });
      done += put;
      _sent += put;
    }
  }

  // Full records across the parts: the bytes that would end a part in a short record wait in
  // a record-sized staging buffer and go out with the next part's first bytes.
  asio::awaitable<void> write_gathered(std::span<const ByteView> parts) override {
    std::size_t staged = 0;
    if (_staging.size() < RECORD) _staging.resize(RECORD);
    for (ByteView part : parts) {
      std::size_t at = 0;
      if (staged > 0) {
        at = std::min(RECORD - staged, part.size());
        std::memcpy(_staging.data() + staged, part.data(), at);
        staged += at;
        if (staged < RECORD) continue;
        co_await write(ByteView(_staging.data(), RECORD));
        staged = 0;
      }
      const std::size_t whole = (part.size() - at) / RECORD * RECORD;
      if (whole > 0) co_await write(part.subspan(at, whole));
      at += whole;
      staged = part.size() - at;
      if (staged > 0) std::memcpy(_staging.data(), part.data() + at, staged);
    }
    if (staged > 0) co_await write(ByteView(_staging.data(), staged));
  }

  std::unique_ptr<Transport> start_tls(SSL_CTX*) override { throw std::logic_error("TLS is on already"); }

  bool tls() const override { return true; }
  std::uint64_t bytes_sent() const override { return _sent; }
  void shutdown() noexcept override { shutdown_socket(_socket); }

  void close() noexcept override {
    // The number may go to another socket now: OpenSSL must never touch it again.
    _io.fd = INVALID_FD;
    asio::error_code ec;
    _socket.close(ec);
  }

  PeerAddress peer() const override { return _peer; }

 private:
  static constexpr asio::detail::socket_type INVALID_FD = asio::detail::invalid_socket;

  // Runs an OpenSSL call (1 on success) until it succeeds, waiting for the socket whenever it
  // wants to read or write; a failure is thrown as the error asio's TLS stream would give.
  template <typename Call>
  asio::awaitable<std::size_t> _run(Call call) {
    for (;;) {
      ERR_clear_error();
      _io.error = 0;
      std::size_t n = 0;
      const int r = call(n);
      if (r == 1) co_return n;
      const int reason = SSL_get_error(_ssl.get(), r);
      if (reason == SSL_ERROR_WANT_READ) {
        co_await _socket.async_wait(asio::socket_base::wait_read, use_awaitable);
        _unyielded_bytes = _unyielded_reads = 0;
      } else if (reason == SSL_ERROR_WANT_WRITE) {
        co_await _socket.async_wait(asio::socket_base::wait_write, use_awaitable);
        _unyielded_bytes = _unyielded_reads = 0;
      } else {
        throw asio::system_error(_error(reason));
      }
    }
  }

  // The error of a failed call: the end of the stream after the peer's close_notify, a
  // truncated stream when it just went away, the socket's own error, or OpenSSL's.
  asio::error_code _error(int reason) const {
    if (reason == SSL_ERROR_ZERO_RETURN) return asio::error::eof;
    const unsigned long queued = ERR_peek_last_error();
    if (reason == SSL_ERROR_SYSCALL || reason == SSL_ERROR_SSL) {
      if (_io.error != 0) return asio::error_code(_io.error, asio::error::get_system_category());
#ifdef SSL_R_UNEXPECTED_EOF_WHILE_READING
      if (ERR_GET_LIB(queued) == ERR_LIB_SSL && ERR_GET_REASON(queued) == SSL_R_UNEXPECTED_EOF_WHILE_READING)
        return asio::ssl::error::stream_truncated;
#endif
      if (queued == 0) return _io.eof ? asio::error_code(asio::ssl::error::stream_truncated)
                                      : asio::error_code(asio::ssl::error::unspecified_system_error);
    }
    return asio::error_code(static_cast<int>(queued), asio::error::get_ssl_category());
  }

  asio::ip::tcp::socket _socket;
  PeerAddress _peer;
  SocketIo _io;
  std::unique_ptr<SSL, SslFree> _ssl;
  Bytes _staging;  // write_gathered(): the start of a record that spans parts
  asio::any_io_executor _offload;  // where handshake steps run; empty: right here
  // Handed out by reads since the connection last suspended (see YIELD_BYTES).
  std::size_t _unyielded_bytes = 0;
  std::size_t _unyielded_reads = 0;
  std::uint64_t _sent = 0;  // plaintext bytes OpenSSL took (it writes each record as it takes it)
};

}  // namespace

std::unique_ptr<Transport> tls_transport(asio::ip::tcp::socket socket, PeerAddress peer, SSL_CTX* context,
                                         bool lean) {
  return std::make_unique<TlsTransport>(std::move(socket), std::move(peer), context, lean);
}

}  // namespace veralume
