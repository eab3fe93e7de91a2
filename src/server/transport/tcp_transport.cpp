#include "server/transport/transport.h"

#include <openssl/ssl.h>

#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>

#if defined(__linux__)
#include <netinet/in.h>
#include <netinet/tcp.h>
#endif

namespace veralume {

namespace {

using asio::use_awaitable;

// Keep-alive: the first probe after a minute of silence, then every 10 s, 6 unanswered
// probes end the connection (where the system lets us set the timing; its own otherwise).
void enable_keep_alive(asio::ip::tcp::socket& socket) {
  asio::error_code ec;
  socket.set_option(asio::socket_base::keep_alive(true), ec);
#if defined(__linux__)
  const int idle = 60, interval = 10, count = 6;
  const int fd = socket.native_handle();
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
#endif
}

class TcpTransport final : public Transport {
 public:
  explicit TcpTransport(asio::ip::tcp::socket socket) : _socket(std::move(socket)) {
    asio::error_code ec;
    _socket.set_option(asio::ip::tcp::no_delay(true), ec);
    enable_keep_alive(_socket);
    auto endpoint = _socket.remote_endpoint(ec);
    if (!ec) {
      _peer.ip = endpoint.address().to_string();
      _peer.port = endpoint.port();
    }
  }
  ~TcpTransport() override { close(); }

  asio::any_io_executor executor() override { return _socket.get_executor(); }

  asio::awaitable<std::size_t> read_some(void* data, std::size_t n) override {
    if (_tls) co_return co_await _tls->async_read_some(asio::buffer(data, n), use_awaitable);
    co_return co_await _socket.async_read_some(asio::buffer(data, n), use_awaitable);
  }

  asio::awaitable<void> write(ByteView data) override {
    if (_tls) {
      co_await asio::async_write(*_tls, asio::buffer(data.data(), data.size()), use_awaitable);
    } else {
      co_await asio::async_write(_socket, asio::buffer(data.data(), data.size()), use_awaitable);
    }
  }

  asio::awaitable<void> start_tls(SSL_CTX* context) override {
    // asio's context takes over the handle it is given: give it a reference of its own.
    SSL_CTX_up_ref(context);
    _tls_context = std::make_unique<asio::ssl::context>(context);
    _tls = std::make_unique<asio::ssl::stream<asio::ip::tcp::socket>>(std::move(_socket), *_tls_context);
    co_await _tls->async_handshake(asio::ssl::stream_base::server, use_awaitable);
  }

  bool tls() const override { return _tls != nullptr; }

  void shutdown() noexcept override {
    asio::error_code ec;
    socket().shutdown(asio::ip::tcp::socket::shutdown_both, ec);
#ifdef _WIN32
    // A pending overlapped read does not end on shutdown there.
    socket().cancel(ec);
#endif
  }

  void close() noexcept override {
    asio::error_code ec;
    socket().close(ec);
  }

  PeerAddress peer() const override { return _peer; }

 private:
  asio::ip::tcp::socket& socket() { return _tls ? _tls->next_layer() : _socket; }

  asio::ip::tcp::socket _socket;
  std::unique_ptr<asio::ssl::context> _tls_context;
  std::unique_ptr<asio::ssl::stream<asio::ip::tcp::socket>> _tls;
  PeerAddress _peer;
};

}  // namespace

std::unique_ptr<Transport> tcp_transport(asio::ip::tcp::socket socket) {
  return std::make_unique<TcpTransport>(std::move(socket));
}

}  // namespace veralume
