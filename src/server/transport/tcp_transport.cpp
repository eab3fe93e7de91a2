/*
 * Moves bytes over a connected TCP socket in coroutines on the socket's executor. Construction
 * tunes the socket and records the peer; reads then pass straight through, while both kinds of
 * write advance one shared counter. Writes must not overlap, since each starts from the counter's
 * current value. start_tls moves the socket away, so traffic must continue on the transport it
 * returns.
 */
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <vector>

#include "server/transport/transport.h"

#if defined(__linux__) || defined(__APPLE__)
#include <netinet/in.h>
#include <netinet/tcp.h>
#endif

namespace veralume {

namespace {

using asio::use_awaitable;

}  // namespace

// Keep-alive timing is set where the system lets us; its own holds elsewhere.
void tune_socket(asio::ip::tcp::socket& socket) {
  // Tuning is best effort: errors land here unread, and the connection goes on with whatever was
  // accepted.
  asio::error_code ec;
  socket.set_option(asio::ip::tcp::no_delay(true), ec);
  socket.set_option(asio::socket_base::keep_alive(true), ec);
#if defined(__linux__)
  const int idle = 60, interval = 10, count = 6;
  const int fd = socket.native_handle();
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPIDLE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
  // Data the peer has not acknowledged for as long ends the connection too: keep-alive
  // probes wait while data is on its way, and retransmissions alone would take 15 minutes.
  const unsigned user_timeout = (idle + interval * count) * 1000;
  // In milliseconds: (60 + 10 * 6) * 1000 = 120000, two minutes.
  setsockopt(fd, IPPROTO_TCP, TCP_USER_TIMEOUT, &user_timeout, sizeof user_timeout);
#elif defined(__APPLE__)
  const int idle = 60, interval = 10, count = 6;
  const int fd = socket.native_handle();
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPALIVE, &idle, sizeof idle);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPINTVL, &interval, sizeof interval);
  setsockopt(fd, IPPROTO_TCP, TCP_KEEPCNT, &count, sizeof count);
#endif
}

namespace {

class TcpTransport final : public Transport {
  // A completion condition that writes all and counts what the system took on the way.
  struct Progress {
    // A reference, because asio copies the condition; the transport must outlive the write.
    std::uint64_t& sent;
    std::uint64_t base;
    // asio passes the total written so far: with base 1000 and 300 done, sent becomes 1300. After
    // an error transfer_all returns 0, which ends the write.
    std::size_t operator()(const asio::error_code& ec, std::size_t done) const {
      sent = base + done;
      return asio::transfer_all()(ec, done);
    }
  };
  Progress _progress(std::uint64_t base) { return Progress{_sent, base}; }

 public:
  explicit TcpTransport(asio::ip::tcp::socket socket) : _socket(std::move(socket)) {
    tune_socket(_socket);
    asio::error_code ec;
    // Fails if the peer has already gone; the address then keeps its defaults.
    auto endpoint = _socket.remote_endpoint(ec);
    if (!ec) {
      _peer.ip = endpoint.address().to_string();
      _peer.port = endpoint.port();
    }
  }
  ~TcpTransport() override { close(); }

  asio::any_io_executor executor() override { return _socket.get_executor(); }

  asio::awaitable<std::size_t> read_some(void* data, std::size_t n) override {
    // Completes with whatever has arrived, possibly less than n; the end of the stream is thrown
    // as asio's eof.
    co_return co_await _socket.async_read_some(asio::buffer(data, n), use_awaitable);
  }

  asio::awaitable<void> write(ByteView data) override {
    const std::uint64_t base = _sent;
    // Settles the count with the final total. A failed write throws past this assignment, so the
    // counter keeps what the condition last stored.
    _sent = base + co_await asio::async_write(_socket, asio::buffer(data.data(), data.size()), _progress(base),
                                              use_awaitable);
  }

  asio::awaitable<void> write_gathered(std::span<const ByteView> parts) override {
    // Only pointers and sizes are collected, so the parts' bytes must stay valid until the write
    // ends.
    std::vector<asio::const_buffer> buffers;
    buffers.reserve(parts.size());
    for (ByteView part : parts) buffers.emplace_back(part.data(), part.size());
    const std::uint64_t base = _sent;
    _sent = base + co_await asio::async_write(_socket, buffers, _progress(base), use_awaitable);
  }

  std::uint64_t bytes_sent() const override { return _sent; }

  std::unique_ptr<Transport> start_tls(SSL_CTX* context) override {
    return tls_transport(std::move(_socket), _peer, context);
  }

  bool tls() const override { return false; }
  void shutdown() noexcept override { shutdown_socket(_socket); }

  void close() noexcept override {
    asio::error_code ec;
    _socket.close(ec);
  }

  PeerAddress peer() const override { return _peer; }

 private:
  asio::ip::tcp::socket _socket;
  PeerAddress _peer;
  std::uint64_t _sent = 0;
};

}  // namespace

std::unique_ptr<Transport> tcp_transport(asio::ip::tcp::socket socket) {
  return std::make_unique<TcpTransport>(std::move(socket));
}

// Ends both directions but keeps the descriptor open, unlike close().
void shutdown_socket(asio::ip::tcp::socket& socket) noexcept {
  asio::error_code ec;
  socket.shutdown(asio::ip::tcp::socket::shutdown_both, ec);
#ifdef _WIN32
  // A pending overlapped read does not end on shutdown there.
  socket.cancel(ec);
#endif
}

}  // namespace veralume
