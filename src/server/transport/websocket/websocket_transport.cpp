// RFB over a WebSocket. What the peer sends goes through wslay's event context: it checks
// every frame (masking, opcodes, lengths, fragmentation), unmasks the payload, answers pings
// and closes, and hands the payload of data frames over in chunks as it arrives, so no
// message is ever gathered whole. What the server sends is one binary frame per write with
// the header in front of the caller's own bytes, so the payload goes to TLS without a copy.
//
// The session's reader and writer each call in at most once at a time, on the connection's
// event loop. Control frames that wslay queues (a pong, a close) go out in front of the next
// data frame, or from the reader at once when no write is under way. While a write is stuck
// (the peer reads nothing) and control frames wait beyond CONTROL_BACKLOG, the reader reads
// nothing more either: a peer that floods pings then fills its own buffers, not ours.
#include "server/transport/websocket/websocket_transport.h"

#include <wslay/wslay.h>

#include <algorithm>
#include <cstring>
#include <stdexcept>
#include <string>
#include <vector>

#include <asio/error.hpp>
#include <asio/system_error.hpp>

#include "server/async_event.h"

namespace veralume {

Bytes websocket_binary_header(std::size_t length) {
  Bytes header;
  header.push_back(0x82);  // FIN, binary
  if (length < 126) {
    header.push_back(static_cast<std::uint8_t>(length));
  } else if (length <= 0xFFFF) {
    header.push_back(126);
    header.push_back(static_cast<std::uint8_t>(length >> 8));
    header.push_back(static_cast<std::uint8_t>(length));
  } else {
    header.push_back(127);
    for (int shift = 56; shift >= 0; shift -= 8) header.push_back(static_cast<std::uint8_t>(std::uint64_t(length) >> shift));
  }
  return header;
}

namespace {

// Bytes asked of the inner transport per read.
constexpr std::size_t READ_SIZE = 64 * 1024;
// Control frames waiting for a write beyond which the reader waits too. (One read of pings
// queues at most about READ_SIZE of pongs on top.)
constexpr std::size_t CONTROL_BACKLOG = 16 * 1024;

class WebSocketTransport final : public Transport {
 public:
  WebSocketTransport(std::unique_ptr<Transport> inner, Bytes early, std::size_t max_frame)
      : _inner(std::move(inner)), _raw(std::move(early)), _max_frame(max_frame), _idle(_inner->executor()) {
    _idle.set();
    wslay_event_callbacks callbacks{};
    callbacks.recv_callback = &WebSocketTransport::_on_recv;
    callbacks.send_callback = &WebSocketTransport::_on_send;
    callbacks.on_frame_recv_start_callback = &WebSocketTransport::_on_frame_start;
    callbacks.on_frame_recv_chunk_callback = &WebSocketTransport::_on_chunk;
    if (wslay_event_context_server_init(&_ctx, &callbacks, this) != 0) throw std::bad_alloc();
    wslay_event_config_set_no_buffering(_ctx, 1);
    wslay_event_config_set_max_recv_msg_length(_ctx, max_frame);
  }
  ~WebSocketTransport() override { wslay_event_context_free(_ctx); }

  asio::any_io_executor executor() override { return _inner->executor(); }

  asio::awaitable<std::size_t> read_some(void* data, std::size_t n) override {
    if (n == 0) co_return 0;
    while (_in_pos == _in.size()) {
      _in.clear();
      _in_pos = 0;
      if (_ended) _throw_end();
      if (_raw_pos == _raw.size()) {
        while (_busy && _control.size() >= CONTROL_BACKLOG) co_await _idle.wait();
        _raw.resize(READ_SIZE);
        _raw_pos = 0;
        std::size_t got = 0;
        try {
          got = co_await _inner->read_some(_raw.data(), _raw.size());
        } catch (...) {
          _raw.clear();
          throw;
        }
        _raw.resize(got);
      }
      const int received = wslay_event_recv(_ctx);
      if (received != 0) _failure = "the WebSocket stream failed";
      if (!_failure.empty() || !wslay_event_get_read_enabled(_ctx)) _ended = true;
      co_await _flush_control();
    }
    const std::size_t take = std::min(n, _in.size() - _in_pos);
    std::memcpy(data, _in.data() + _in_pos, take);
    _in_pos += take;
    co_return take;
  }

  asio::awaitable<void> write(ByteView data) override {
    co_await write_gathered(std::span<const ByteView>(&data, 1));
  }

  asio::awaitable<void> write_gathered(std::span<const ByteView> parts) override {
    std::size_t total = 0;
    for (ByteView part : parts) total += part.size();
    while (_busy) co_await _idle.wait();
    if (!wslay_event_get_write_enabled(_ctx)) throw asio::system_error(asio::error::broken_pipe);
    if (total == 0 && _control.empty()) co_return;
    _begin();
    try {
      Bytes control = std::move(_control);
      _control.clear();
      Bytes header;
      std::vector<ByteView> out;
      out.reserve(parts.size() + 2);
      if (!control.empty()) out.emplace_back(control);
      if (total != 0) {
        header = websocket_binary_header(total);
        out.emplace_back(header);
        for (ByteView part : parts)
          if (!part.empty()) out.push_back(part);
      }
      co_await _inner->write_gathered(out);
    } catch (...) {
      _end();
      throw;
    }
    _end();
  }

  std::unique_ptr<Transport> start_tls(SSL_CTX*) override {
    throw std::logic_error("a WebSocket carries no TLS of its own");
  }
  bool tls() const override { return _inner->tls(); }
  std::uint64_t bytes_sent() const override { return _inner->bytes_sent(); }
  void shutdown() noexcept override { _inner->shutdown(); }
  void close() noexcept override { _inner->close(); }
  PeerAddress peer() const override { return _inner->peer(); }

 private:
  static WebSocketTransport& self(void* user_data) { return *static_cast<WebSocketTransport*>(user_data); }

  static ssize_t _on_recv(wslay_event_context_ptr ctx, std::uint8_t* buf, std::size_t len, int, void* user_data) {
    WebSocketTransport& t = self(user_data);
    const std::size_t available = t._raw.size() - t._raw_pos;
    if (available == 0) {
      wslay_event_set_error(ctx, WSLAY_ERR_WOULDBLOCK);
      return -1;
    }
    const std::size_t take = std::min(len, available);
    std::memcpy(buf, t._raw.data() + t._raw_pos, take);
    t._raw_pos += take;
    return static_cast<ssize_t>(take);
  }

  static ssize_t _on_send(wslay_event_context_ptr, const std::uint8_t* data, std::size_t len, int, void* user_data) {
    Bytes& control = self(user_data)._control;
    control.insert(control.end(), data, data + len);
    return static_cast<ssize_t>(len);
  }

  static void _on_frame_start(wslay_event_context_ptr ctx, const wslay_event_on_frame_recv_start_arg* arg,
                              void* user_data) {
    WebSocketTransport& t = self(user_data);
    t._frame_opcode = arg->opcode;
    if (arg->opcode == WSLAY_TEXT_FRAME) {
      // RFB is binary; a browser page that sends text is not a viewer.
      t._refuse(ctx, WSLAY_CODE_UNSUPPORTED_DATA, "the viewer sent a text frame");
    } else if (arg->payload_length > t._max_frame) {
      // Said at the frame's start, before a byte of it is kept.
      t._refuse(ctx, WSLAY_CODE_MESSAGE_TOO_BIG, "the viewer sent a frame of " + std::to_string(arg->payload_length) + " bytes");
    }
  }

  static void _on_chunk(wslay_event_context_ptr, const wslay_event_on_frame_recv_chunk_arg* arg, void* user_data) {
    WebSocketTransport& t = self(user_data);
    // Continuations of a text message never get here: its first frame ended the stream.
    if (t._frame_opcode != WSLAY_BINARY_FRAME && t._frame_opcode != WSLAY_CONTINUATION_FRAME) return;
    if (!t._failure.empty()) return;
    t._in.insert(t._in.end(), arg->data, arg->data + arg->data_length);
  }

  void _refuse(wslay_event_context_ptr ctx, std::uint16_t code, std::string why) {
    if (!_failure.empty()) return;
    _failure = std::move(why);
    wslay_event_queue_close(ctx, code, nullptr, 0);
    wslay_event_shutdown_read(ctx);
  }

  [[noreturn]] void _throw_end() {
    if (!_failure.empty()) throw PeerProtocolError("WebSocket: " + _failure);
    if (wslay_event_get_status_code_received(_ctx) != WSLAY_CODE_ABNORMAL_CLOSURE)
      throw asio::system_error(asio::error::eof);  // the peer closed
    const unsigned code = wslay_event_get_status_code_sent(_ctx);
    throw PeerProtocolError("WebSocket protocol violation by the viewer (closed with code " + std::to_string(code) + ")");
  }

  void _begin() {
    _busy = true;
    _idle.clear();
  }
  void _end() {
    _busy = false;
    _idle.set();
  }

  // Sends what wslay queued (a pong, a close) unless a write is under way, which takes it along.
  asio::awaitable<void> _flush_control() {
    if (wslay_event_want_write(_ctx)) wslay_event_send(_ctx);
    if (_busy || _control.empty()) co_return;
    _begin();
    Bytes control = std::move(_control);
    _control.clear();
    try {
      co_await _inner->write(control);
    } catch (...) {
      // The reader learns of a broken stream from its next read.
    }
    _end();
  }

  std::unique_ptr<Transport> _inner;
  wslay_event_context_ptr _ctx = nullptr;
  Bytes _raw;  // bytes from the inner transport not yet given to wslay
  std::size_t _raw_pos = 0;
  Bytes _in;  // payload not yet read
  std::size_t _in_pos = 0;
  Bytes _control;  // control frames queued by wslay, not yet written
  std::size_t _max_frame;
  std::uint8_t _frame_opcode = 0;
  bool _ended = false;
  std::string _failure;
  bool _busy = false;  // a write to the inner transport is under way
  AsyncEvent _idle;
};

}  // namespace

std::unique_ptr<Transport> websocket_transport(std::unique_ptr<Transport> inner, Bytes early, std::size_t max_frame) {
  return std::make_unique<WebSocketTransport>(std::move(inner), std::move(early), max_frame);
}

}  // namespace veralume
