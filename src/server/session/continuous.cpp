// Continuous updates and fences: the server's side of both extensions, and the pacing of
// pushed updates by the viewer's answers to fences of our own.
//
// A viewer that lists both may switch continuous updates on: from then on the update loop
// sends what changes inside the given area without waiting for requests, paced by the frame
// rate cap and by a congestion window (congestion.h) that the answers to our pings feed.
// Switching them off is answered at once with EndOfContinuousUpdates, and no update prepared
// before that goes out after it (the viewer may change its pixel format right behind it); the
// same holds for the answer to a SyncNext fence.
#include <asio/redirect_error.hpp>
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <array>
#include <chrono>

#include "common/rfb.h"
#include "server/capture/frame_feed.h"
#include "server/log.h"
#include "server/session/session.h"

namespace veralume {

using asio::awaitable;
using asio::use_awaitable;

namespace {

// Our pings carry 'p' and a u32 number; the first fence (the sign that we speak fences) one
// zero byte. Answers are matched by payload alone.
constexpr std::uint8_t PING_TAG = 'p';
constexpr std::size_t PING_SIZE = 5;

Bytes ping_payload(std::uint32_t id) {
  Bytes out{PING_TAG};
  put_u32(out, id);
  return out;
}

}  // namespace

awaitable<void> Session::_announce_fences() {
  const bool fences = _encoder.supports(rfb::ENC_FENCE);
  if (fences && !_fence_announced) {
    _fence_announced = true;
    Bytes fence = rfb::pack_fence(rfb::MSG_SERVER_FENCE, rfb::FENCE_REQUEST, Bytes(1, 0));
    co_await _send(std::move(fence));
  }
  // Continuous updates only with fences, which pace them.
  if (fences && _encoder.supports(rfb::ENC_CONTINUOUS_UPDATES) && !_cu_announced) {
    _cu_announced = true;
    co_await _send(rfb::pack_end_of_continuous_updates());
  }
}

awaitable<void> Session::_on_enable_continuous_updates() {
  std::array<std::uint8_t, 9> body{};
  co_await _stream.read(body.data(), body.size());
  const rfb::ContinuousUpdates request = rfb::unpack_enable_continuous_updates(ByteView(body.data(), body.size()));
  if (!_encoder.supports(rfb::ENC_CONTINUOUS_UPDATES) || !_encoder.supports(rfb::ENC_FENCE))
    throw ProtocolError("continuous updates without fences");
  if (request.enable) {
    if (!_cu_area) {
      log::session().info(log::format("%s continuous updates on", _peer.c_str()));
    }
    _cu_area = Rect{request.x, request.y, request.w, request.h};
    _update_requested.set();
    _feed.hurry();  // the area may hold what the viewer has not seen
    co_return;
  }
  // Off: the viewer asks again from now on. The end marker goes out at once, even when they
  // were off already, but behind an update being made: the viewer may switch its pixel
  // format at the marker, and every update after it must be made after that switch.
  if (_cu_area) _log_continuous_off();
  _cu_area.reset();
  _update_requested.clear();
  if (_room_timer) _room_timer->cancel();
  co_await _updates_settled();
  co_await _send(rfb::pack_end_of_continuous_updates());
}

void Session::_log_continuous_off() {
  log::session().info(log::format("%s continuous updates off (%llu pushed, %llu requests meanwhile)", _peer.c_str(),
                                  static_cast<unsigned long long>(_updates_pushed),
                                  static_cast<unsigned long long>(_requests_while_pushing)));
}

awaitable<void> Session::_on_client_fence() {
  std::array<std::uint8_t, 8> head{};
  co_await _stream.read(head.data(), head.size());
  const std::uint32_t flags = get_u32(head.data() + 3);
  const std::size_t length = head[7];
  if (length > rfb::FENCE_MAX_PAYLOAD) throw ProtocolError("fence payload too long");
  Bytes payload = co_await _stream.read(length);
  if (!(flags & rfb::FENCE_REQUEST)) {
    // An answer to one of ours.
    if (payload.size() == PING_SIZE && payload[0] == PING_TAG &&
        _congestion.pong(get_u32(payload.data() + 1), std::chrono::steady_clock::now()) && _room_timer) {
      _room_timer->cancel();
    }
    co_return;
  }
  // Messages are handled one at a time, in order: BlockBefore and BlockAfter hold by
  // themselves. SyncNext waits for the next message, and no update is begun meanwhile (a
  // viewer changes its pixel format this way: the fence, then SetPixelFormat, and it decodes
  // in the new format from the answer on).
  const std::uint32_t answer = flags & rfb::FENCE_KNOWN_FLAGS;
  if (answer & rfb::FENCE_SYNC_NEXT) {
    _sync_fence = HeldFence{answer, std::move(payload), true};
    _fence_released.clear();
    co_return;
  }
  co_await _send(rfb::pack_fence(rfb::MSG_SERVER_FENCE, answer, payload));
}

awaitable<void> Session::_after_message() {
  if (!_sync_fence) co_return;
  if (_sync_fence->after_next) {
    _sync_fence->after_next = false;
    co_return;
  }
  co_await _updates_settled();
  HeldFence held = std::move(*_sync_fence);
  _sync_fence.reset();
  co_await _send(rfb::pack_fence(rfb::MSG_SERVER_FENCE, held.flags, held.payload));
  _fence_released.set();
}

awaitable<void> Session::_updates_settled() {
  while (_preparing) co_await _prepared.wait();
}

awaitable<void> Session::_wait_for_room() {
  if (!_pushing()) co_return;
  asio::steady_timer timer(co_await asio::this_coro::executor);
  // An answer to a ping cuts the wait short; the pointer goes with the timer, however the
  // wait ends.
  _room_timer = &timer;
  struct Forget {
    asio::steady_timer*& timer;
    ~Forget() { timer = nullptr; }
  } forget{_room_timer};
  for (;;) {
    const auto now = std::chrono::steady_clock::now();
    if (!_pushing() || !_congestion.congested(now)) break;
    timer.expires_after(_congestion.until_room(now));
    asio::error_code ec;
    co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
  }
}

awaitable<void> Session::_write_update(std::span<const ByteView> parts) {
  while (_sending) co_await _send_idle.wait();
  // Nothing suspends from here until the write has the stream: the pings sit right around
  // the update.
  std::vector<ByteView> all;
  Bytes before, after;
  const auto now = std::chrono::steady_clock::now();
  std::uint64_t size = 0;
  for (ByteView part : parts) size += part.size();
  if (_pushing()) {
    // A ping ahead when none is on its way measures the bare round trip; the one behind
    // tells when the viewer has the update.
    if (_congestion.outstanding() == 0) {
      before = rfb::pack_fence(rfb::MSG_SERVER_FENCE, rfb::FENCE_REQUEST | rfb::FENCE_BLOCK_BEFORE,
                               ping_payload(_congestion.ping(now)));
    }
    after = rfb::pack_fence(rfb::MSG_SERVER_FENCE, rfb::FENCE_REQUEST | rfb::FENCE_BLOCK_BEFORE,
                            ping_payload(_congestion.ping(now, before.size() + size)));
    ++_updates_pushed;
  }
  if (!before.empty()) all.push_back(before);
  all.insert(all.end(), parts.begin(), parts.end());
  if (!after.empty()) all.push_back(after);
  co_await _write_parts(all);
}

}  // namespace veralume
