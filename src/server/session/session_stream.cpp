#include "server/session/session_stream.h"

#include <algorithm>
#include <array>
#include <asio/redirect_error.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <cstring>

namespace veralume {

using asio::awaitable;
using asio::use_awaitable;

// ---------------------------------------------------------------------------------------
// SessionStream

SessionStream::SessionStream(std::unique_ptr<Transport> transport) : _transport(std::move(transport)) {}

SessionStream::~SessionStream() { close(); }

awaitable<void> SessionStream::read(void* data, std::size_t n) {
  auto* out = static_cast<std::uint8_t*>(data);
  while (n > 0) {
    std::size_t buffered = _end - _pos;
    if (buffered > 0) {
      std::size_t take = std::min(buffered, n);
      std::memcpy(out, _buffer.data() + _pos, take);
      _pos += take;
      out += take;
      n -= take;
      continue;
    }
    // A small read takes what is there, up to the read-ahead; a large one goes straight into
    // place. Over TLS, OpenSSL keeps the records it decrypted itself, so little read-ahead is
    // needed there and no more than the first bytes of a large message's payload pass through
    // this buffer.
    const bool tls = _transport->tls();
    if (_read_ahead && n < (tls ? TLS_READ_AHEAD : DIRECT_READ)) {
      const std::size_t ahead = tls ? TLS_READ_AHEAD : READ_AHEAD;
      if (_buffer.size() < READ_AHEAD) _buffer.resize(READ_AHEAD);
      _pos = _end = 0;
      _end = co_await _transport->read_some(_buffer.data(), ahead);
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

awaitable<void> SessionStream::write_gathered(std::span<const ByteView> parts) {
  return _transport->write_gathered(parts);
}

awaitable<void> SessionStream::start_tls(SSL_CTX* context) {
  // The TLS transport takes over before its handshake, so that a shutdown meanwhile (the
  // authentication deadline) reaches the handshake.
  _transport = _transport->start_tls(context);
  if (_offload) _transport->offload_handshake(_offload);
  co_await _transport->handshake();
}

void SessionStream::shutdown() noexcept {
  _closing = true;
  _transport->shutdown();
}

void SessionStream::close() noexcept {
  _closing = true;
  _transport->close();
}

}  // namespace veralume
