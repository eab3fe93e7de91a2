// The byte stream under a viewer session. A session reads and writes through a Transport:
// plain TCP is the one the server accepts, TLS over TCP the one VeNCrypt switches to, and
// other carriers (an in-memory one for fuzzing, a WebSocket one for browsers) are further
// variants of the same interface, each in a file of its own.
#pragma once

#include <openssl/types.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <asio/ip/tcp.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <stdexcept>
#include <string>

#include "common/bytes.h"

namespace veralume {

// Where a connection comes from: the peer's IP address as text and its port ("?" and 0
// when there is none).
struct PeerAddress {
  std::string ip = "?";
  int port = 0;
};

// The peer broke the rules of the carrier itself (a WebSocket frame it may not send).
class PeerProtocolError : public std::runtime_error {
 public:
  using std::runtime_error::runtime_error;
};

class Transport {
 public:
  virtual ~Transport() = default;
  virtual asio::any_io_executor executor() = 0;
  // At least one byte; throws at the end of the stream (asio::error::eof) or on an error.
  virtual asio::awaitable<std::size_t> read_some(void* data, std::size_t n) = 0;
  // Completes once the transport has taken every byte.
  virtual asio::awaitable<void> write(ByteView data) = 0;
  // Writes the parts one after another, as one stream of bytes, and completes once the
  // transport has taken every byte. A transport may join them on the way (plain TCP writes
  // them with one gathered write, TLS fills whole records across them).
  virtual asio::awaitable<void> write_gathered(std::span<const ByteView> parts) {
    for (ByteView part : parts) co_await write(part);
  }
  // Hands the connection over to TLS, as the server: the returned transport carries it from
  // now on and this one is spent. Bytes the peer sent before must still be unread. The peer
  // starts the TLS handshake; it runs in the new transport's handshake().
  virtual std::unique_ptr<Transport> start_tls(SSL_CTX* context) = 0;
  // What the transport must settle with the peer before the first byte (the TLS handshake);
  // nothing for most.
  virtual asio::awaitable<void> handshake() { co_return; }
  // Runs the handshake's computing steps on `executor` (a worker pool); the waits for the
  // socket stay on the connection's own executor. Does nothing where there is no handshake.
  virtual void offload_handshake(asio::any_io_executor) {}
  virtual bool tls() const = 0;
  // Bytes the system has taken from this transport's writes so far, counted as they go, also
  // in the middle of a write: it stands still while the peer reads nothing.
  virtual std::uint64_t bytes_sent() const { return 0; }
  // Ends both directions: a pending read ends as an end of stream, a pending write fails.
  virtual void shutdown() noexcept = 0;
  virtual void close() noexcept = 0;
  virtual PeerAddress peer() const = 0;
};

// What every accepted connection gets, on either port: no Nagle delay, and keep-alive probes
// so that a peer that vanished is noticed (the first after a minute of silence, then every
// 10 s; 6 unanswered probes end the connection; on Linux also data unacknowledged for 2
// minutes).
void tune_socket(asio::ip::tcp::socket& socket);

// An accepted TCP connection, tuned with tune_socket().
std::unique_ptr<Transport> tcp_transport(asio::ip::tcp::socket socket);

// TLS as the server over an accepted TCP connection (set up by tcp_transport()). With `lean`,
// OpenSSL gives its record buffers back whenever they are empty: for connections that are
// many and mostly idle (the browser port's), at the cost of an allocation per record.
std::unique_ptr<Transport> tls_transport(asio::ip::tcp::socket socket, PeerAddress peer, SSL_CTX* context,
                                         bool lean = false);

// Ends both directions of a TCP socket so that a pending read ends, without closing it.
void shutdown_socket(asio::ip::tcp::socket& socket) noexcept;

}  // namespace veralume
