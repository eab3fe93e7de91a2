#include <openssl/ssl.h>

#include <asio/ssl/context.hpp>
#include <asio/ssl/stream.hpp>
#include <asio/use_awaitable.hpp>
#include <asio/write.hpp>
#include <stdexcept>

#include "server/transport/transport.h"

namespace veralume {

namespace {

using asio::use_awaitable;

class TlsTransport final : public Transport {
 public:
  TlsTransport(asio::ip::tcp::socket socket, PeerAddress peer, SSL_CTX* context)
      : _context(adopt(context)), _stream(std::move(socket), _context), _peer(std::move(peer)) {}
  ~TlsTransport() override { close(); }

  asio::any_io_executor executor() override { return _stream.get_executor(); }

  asio::awaitable<void> handshake() override {
    co_await _stream.async_handshake(asio::ssl::stream_base::server, use_awaitable);
  }

  asio::awaitable<std::size_t> read_some(void* data, std::size_t n) override {
    co_return co_await _stream.async_read_some(asio::buffer(data, n), use_awaitable);
  }

  asio::awaitable<void> write(ByteView data) override {
    co_await asio::async_write(_stream, asio::buffer(data.data(), data.size()), use_awaitable);
  }

  std::unique_ptr<Transport> start_tls(SSL_CTX*) override { throw std::logic_error("TLS is on already"); }

  bool tls() const override { return true; }
  void shutdown() noexcept override { shutdown_socket(_stream.next_layer()); }

  void close() noexcept override {
    asio::error_code ec;
    _stream.next_layer().close(ec);
  }

  PeerAddress peer() const override { return _peer; }

 private:
  // asio's context takes over the handle it is given: give it a reference of its own.
  static SSL_CTX* adopt(SSL_CTX* context) {
    SSL_CTX_up_ref(context);
    return context;
  }

  asio::ssl::context _context;
  asio::ssl::stream<asio::ip::tcp::socket> _stream;
  PeerAddress _peer;
};

}  // namespace

std::unique_ptr<Transport> tls_transport(asio::ip::tcp::socket socket, PeerAddress peer, SSL_CTX* context) {
  return std::make_unique<TlsTransport>(std::move(socket), std::move(peer), context);
}

}  // namespace veralume
