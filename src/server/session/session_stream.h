// The viewer's connection as a session reads it.
#pragma once

#include <openssl/types.h>

#include <asio/any_io_executor.hpp>
#include <asio/awaitable.hpp>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>

#include "common/bytes.h"
#include "server/transport/transport.h"

namespace veralume {

// The viewer's connection as the session reads it: exact reads (with read-ahead once no TLS
// upgrade can come any more) over a transport; a write hands over the whole buffer and
// completes once the transport has taken all of it.
class SessionStream {
 public:
  explicit SessionStream(std::unique_ptr<Transport> transport);
  ~SessionStream();

  asio::any_io_executor executor() { return _transport->executor(); }
  PeerAddress peer() const { return _transport->peer(); }

  asio::awaitable<void> read(void* data, std::size_t n);
  asio::awaitable<Bytes> read(std::size_t n);
  asio::awaitable<std::uint8_t> read_u8();
  asio::awaitable<std::uint32_t> read_u32();
  asio::awaitable<void> write(ByteView data);
  // The parts one after another, as one write (see Transport::write_gathered).
  asio::awaitable<void> write_gathered(std::span<const ByteView> parts);

  // Switches to TLS, as the server; the viewer starts the TLS handshake.
  asio::awaitable<void> start_tls(SSL_CTX* context);
  // Where the TLS handshake's own work (the key exchange and signing) runs, off the loop.
  void offload_handshake(asio::any_io_executor executor) { _offload = std::move(executor); }
  bool tls() const { return _transport->tls(); }
  // Bytes the system took from the writes so far (see Transport::bytes_sent).
  std::uint64_t bytes_sent() const { return _transport->bytes_sent(); }

  // Lets reads take more than they asked for (never before a possible TLS upgrade, whose
  // first bytes must stay in the socket).
  void enable_read_ahead() { _read_ahead = true; }

  // Ends the connection for both directions: a pending read ends as an end of stream.
  void shutdown() noexcept;
  void close() noexcept;
  bool closing() const { return _closing; }

 private:
  std::unique_ptr<Transport> _transport;
  asio::any_io_executor _offload;
  bool _read_ahead = false;
  bool _closing = false;
  static constexpr std::size_t READ_AHEAD = 65536;
  static constexpr std::size_t DIRECT_READ = 16384;  // reads from this size on skip the buffer
  static constexpr std::size_t TLS_READ_AHEAD = 1024;
  Bytes _buffer;          // bytes read ahead: [_pos, _end)
  std::size_t _pos = 0;   // first unread byte of _buffer
  std::size_t _end = 0;
};

}  // namespace veralume
