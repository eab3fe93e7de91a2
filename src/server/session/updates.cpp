// Framebuffer updates: grabbing (with the capture-failure notice in place of the screen),
// ServerInit, the pointer's pseudo-rectangles and the paced update loop.
#if defined(__GNUC__) && !defined(__clang__)
// GCC 12 pairs the update loop's coroutine frame allocations with the frames' own deallocation
// function and takes them for a mismatch; both are Asio's frame allocator.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
#endif
#include <asio/steady_timer.hpp>
#include <asio/this_coro.hpp>
#include <asio/use_awaitable.hpp>
#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstring>
#include <stdexcept>

#include "common/rfb.h"
#include "server/capture/capture.h"
#include "server/capture/cursor.h"
#include "server/capture/frame_feed.h"
#include "server/capture/notice.h"
#include "server/encoding/scroll.h"
#include "server/log.h"
#include "server/session/activity.h"
#include "server/session/session.h"
#include "server/session/update_cache.h"

namespace veralume {

using asio::awaitable;
using asio::use_awaitable;
using session_detail::is_operation_aborted;
using session_detail::offload;

namespace {

// What the worker pool hands back for one update: the frame as sent (the pointer drawn in,
// where it is) and the update, when anything changed.
struct PreparedUpdate {
  FramePtr frame;
  std::optional<EncodedUpdate> update;
};

// The update from `prev` (null: none) to `frame`: moved bands as CopyRect first for a viewer
// that takes them, then the rest of the change, found tile by tile and then made fine
// (refine_changes), encoded.
std::optional<EncodedUpdate> make_update(Encoder& enc, const Frame* prev, const Frame& frame,
                                         const Encoder::Params& params, bool copies) {
  std::vector<Rect> rects = dirty_rects(prev, frame);
  if (rects.empty()) return std::nullopt;
  EncodedUpdate update;
  if (prev) {
    if (copies) {
      ScrollResult moved = detect_scroll(*prev, frame, rects);
      if (!moved.moves.empty()) {
        update.moves = std::move(moved.moves);
        rects = std::move(moved.rest);
      }
    }
    rects = refine_changes(*prev, frame, rects);
  }
  if (rects.empty() && update.moves.empty()) return std::nullopt;
  std::optional<Bytes> encoded;
  if (!rects.empty()) encoded = enc.encode(frame, rects, params, &update.lossy);
  update.bytes = update.moves.empty() ? std::move(*encoded) : update_with_moves(update.moves, std::move(encoded));
  update.encoded = std::move(rects);
  return update;
}

// `a` followed by the rectangles of `b` (both complete FramebufferUpdate messages without
// LastRect): one message.
Bytes join_updates(Bytes a, const Bytes& b) {
  const int count = ((a[2] << 8) | a[3]) + ((b[2] << 8) | b[3]);
  if (count >= 0xFFFF) throw std::invalid_argument("too many rectangles");
  a[2] = static_cast<std::uint8_t>(count >> 8);
  a[3] = static_cast<std::uint8_t>(count & 0xFF);
  a.insert(a.end(), b.begin() + 4, b.end());
  return a;
}

// `prev` with `area` taken from `cur`: what a viewer has after an update limited to the area.
FramePtr with_area_of(const Frame& prev, const Frame& cur, const Rect& area) {
  auto out = std::make_shared<Frame>(prev);
  out->source = 0;
  out->changes.reset();
  for (int y = area.y; y < area.y + area.h; ++y)
    std::memcpy(out->row(y) + static_cast<std::size_t>(area.x) * 4, cur.row(y) + static_cast<std::size_t>(area.x) * 4,
                static_cast<std::size_t>(area.w) * 4);
  return out;
}

}  // namespace

awaitable<FramePtr> Session::_grab() {
  // Quiet when this viewer has all there is and only a change can give it more: no whole
  // frame owed, no failure notice, no pointer position held back while the viewer moves it.
  // Nor while it holds lossy areas: they are sent again exactly once still, which the loop
  // notices in a pass of its own.
  const bool quiet = !_full_update && !_capture_error && _prev_frame && !_lossy.any() &&
                     std::chrono::steady_clock::now() - _last_viewer_pointer >= VIEWER_POINTER_HOLD;
  FramePtr frame = co_await _feed.next(_last_grab, quiet);
  _last_grab = frame;
  co_return frame;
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
    if (text != _capture_error) {
      log::session().error(log::format("%s screen capture failed", _peer.c_str()), failure_trace(error));
      _capture_error = text;
      _notice_sent = false;
    }
    co_return nullptr;
  }
  if (_capture_error) {
    log::session().info(log::format("%s screen capture recovered", _peer.c_str()));
    _capture_error.reset();
    _notice_sent = false;
    _full_update = true;
    _prev_frame.reset();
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
  co_await _stream.read_u8();  // ClientInit: the shared flag is ignored, every viewer shares
  FramePtr frame = co_await _try_grab();
  if (!frame) frame = _notice_frame(*_capture_error);
  _frame_size = std::make_pair(frame->width, frame->height);
  std::string name = _config->name;
  if (_capture_error) name += " (screen capture failed)";
  co_await _send(rfb::pack_server_init(frame->width, frame->height, rfb::NATIVE_PIXEL_FORMAT, name));
}

std::pair<int, int> Session::_to_frame_pixels(int x, int y) const {
  Monitor m = _capture.monitor();
  double fw = _frame_size ? _frame_size->first : m.width;
  double fh = _frame_size ? _frame_size->second : m.height;
  if (m.width <= 0 || m.height <= 0) return {0, 0};
  return {static_cast<int>(std::lround((x - m.left) * fw / m.width)),
          static_cast<int>(std::lround((y - m.top) * fh / m.height))};
}

int Session::_pointer_rects(const CursorState& cursor, std::pair<int, int> at, Bytes& out) {
  int count = 0;
  if (!_cursor_sent || *_cursor_sent != cursor.image) {
    Bytes rect = pack_cursor_rect(cursor.image.get(), _encoder.pixel_format());
    out.insert(out.end(), rect.begin(), rect.end());
    _cursor_sent = cursor.image;
    ++count;
  }
  // Where the host's pointer went, for viewers that move their own pointer on request; not
  // while this viewer is moving it itself, which would pull its pointer back.
  const std::int32_t position_encoding = _encoder.supports(rfb::ENC_POINTER_POS)             ? rfb::ENC_POINTER_POS
                                         : _encoder.supports(rfb::ENC_VMWARE_CURSOR_POSITION) ? rfb::ENC_VMWARE_CURSOR_POSITION
                                                                                             : 0;
  const bool viewer_moving = std::chrono::steady_clock::now() - _last_viewer_pointer < VIEWER_POINTER_HOLD;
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

std::vector<Rect> Session::_refresh_due(std::span<const Rect> busy) const {
  const auto now = std::chrono::steady_clock::now();
  std::size_t budget = REFRESH_PIXELS;
  if (_pushing()) {
    // Not while the window is full; then about what the window has room for, at about two
    // bytes a pixel.
    if (_congestion.congested(now)) return {};
    const std::uint64_t window = _congestion.window(), flying = _congestion.in_flight(now);
    const std::uint64_t room = window > flying ? window - flying : 0;
    budget = std::clamp<std::size_t>(static_cast<std::size_t>(room / 2), 16384, std::size_t{1} << 20);
  }
  return _lossy.due(now, LOSSLESS_REFRESH_AFTER, busy, budget);
}

awaitable<void> Session::_update_loop() {
  using clock = std::chrono::steady_clock;
  const auto interval = std::chrono::duration_cast<clock::duration>(std::chrono::duration<double>(1.0 / _config->fps));
  asio::steady_timer pacing(co_await asio::this_coro::executor);
  _updates.add_viewer();
  struct Leave {
    UpdateCache& updates;
    ~Leave() { updates.remove_viewer(); }
  } leave{_updates};
  for (;;) {
    co_await _update_requested.wait();
    // Pushed updates wait until the viewer has taken enough of the earlier ones.
    co_await _wait_for_room();
    if (!_update_requested.is_set()) continue;  // continuous updates stopped meanwhile
    const auto start = clock::now();
    FramePtr frame = co_await _try_grab();
    // From here the update is being made with the settings as they stand: an end marker or
    // a SyncNext answer waits for it, and none is begun while such an answer is held.
    while (_sync_fence) co_await _fence_released.wait();
    if (!_update_requested.is_set()) continue;  // continuous updates stopped during the grab
    _preparing = true;
    _prepared.clear();
    struct Preparing {
      Session* session;
      void done() {
        session->_preparing = false;
        session->_prepared.set();
      }
      ~Preparing() { done(); }
    } preparing{this};
    bool send = true;
    bool sent_update = false;
    if (!frame) {
      frame = _notice_frame(*_capture_error);
      if (_notice_sent && _frame_size == std::make_pair(frame->width, frame->height)) send = false;
    }
    if (send) {
      const auto size = std::make_pair(frame->width, frame->height);
      if (_frame_size != size) {
        if (!_encoder.supports(rfb::ENC_DESKTOP_SIZE)) {
          throw ConnectionReset("screen resolution changed and viewer cannot resize");
        }
        _frame_size = size;
        _prev_frame.reset();
        _full_update = true;
        // The request is answered from here on: one the viewer sends while this update is
        // still on its way (TigerVNC asks again as soon as an update starts to arrive) must
        // stay pending.
        if (!_pushing()) _update_requested.clear();
        co_await _send(desktop_size_update(size.first, size.second));
        continue;
      }
      const std::uint64_t demands = _full_update_requests;
      // The pointer: as pseudo-rectangles for a viewer that draws it, else drawn into the frame.
      Bytes pointer_rects;
      int pointer_count = 0;
      std::optional<CursorState> cursor;
      if (!_capture_error) cursor = _capture.cursor();
      CursorImagePtr drawn_cursor;
      std::pair<int, int> cursor_at{0, 0};
      if (cursor) {
        cursor_at = _to_frame_pixels(cursor->x, cursor->y);
        if (_encoder.supports(rfb::ENC_CURSOR)) {
          pointer_count = _pointer_rects(*cursor, cursor_at, pointer_rects);
        } else {
          drawn_cursor = cursor->image;
        }
      }
      if (_key_codes_ack_owed) {  // keys by scan code are welcome from here on
        _key_codes_ack_owed = false;
        rfb::append_rect_header(pointer_rects, 0, 0, 0, 0, rfb::ENC_QEMU_EXTENDED_KEY);
        ++pointer_count;
      }
      // The comparison with the last frame sent runs on the worker pool with the encode, so
      // that the message loop goes on reading input meanwhile. Without a previous frame the
      // rectangle is the whole frame; nothing comes back when nothing changed.
      // A viewer that does not draw the pointer gets it drawn in: once per frame and pointer
      // state for all such viewers, on the worker pool.
      if (drawn_cursor) {
        PointerFrames* pointer = &_updates.pointer_frames();
        auto draw = [pointer, frame, drawn_cursor, cursor_at]() {
          return pointer->get(frame, drawn_cursor, cursor_at.first, cursor_at.second);
        };
        frame = co_await offload<FramePtr>(_executors.worker, std::move(draw));
      }
      Encoder* enc = &_encoder;
      Encoder::Params params = _encoder.params();
      // While other viewers are served, one that takes JPEG gets its other Tight rectangles on
      // a stream begun afresh each time: the bytes then depend on nothing sent before, so
      // viewers in step share one encode (most viewers ask for JPEG). A viewer alone keeps its
      // streams, which compress text better.
      if (params.encoding == rfb::ENC_TIGHT && params.jpeg_quality > 0 && _updates.viewers() > 1)
        params.stateless = true;
      const bool copies = _encoder.supports(rfb::ENC_COPYRECT);
      FramePtr prev = _full_update ? nullptr : _prev_frame;
      // Pushed updates cover the viewer's area only (a request for the whole frame, with no
      // previous frame, still gets all of it).
      std::optional<Rect> area;
      if (_pushing() && prev) {
        const Rect& a = *_cu_area;
        const int x0 = std::min(a.x, frame->width), y0 = std::min(a.y, frame->height);
        const int x1 = std::min(a.x + a.w, frame->width), y1 = std::min(a.y + a.h, frame->height);
        if (x0 != 0 || y0 != 0 || x1 != frame->width || y1 != frame->height) area = Rect{x0, y0, x1 - x0, y1 - y0};
      }
      FramePtr sent;  // the frame as the viewer has it once the update is through
      UpdateCache::Message shared;
      std::optional<EncodedUpdate> own;
      if (!area && prev == frame) {
        // The feed's frame is the one this viewer has: nothing to compare, nothing to encode.
        sent = frame;
      } else if (!area && Encoder::shareable(params)) {
        // Viewers in step with this one need the very same bytes: one encode serves them all.
        auto make = [enc, frame, prev, params, copies]() -> std::optional<EncodedUpdate> {
          return make_update(*enc, prev.get(), *frame, params, copies);
        };
        shared = co_await _updates.get(prev, frame, params, _executors.worker, std::move(make), copies ? 1 : 0);
        sent = frame;
      } else {
        auto prepare = [enc, frame, prev, params, area, copies]() -> PreparedUpdate {
          PreparedUpdate out;
          out.frame = area ? with_area_of(*prev, *frame, *area) : frame;
          // Moves are checked against the frame as sent: a drawn pointer that would travel
          // with a copy fails the check there and is sent again.
          out.update = make_update(*enc, prev.get(), *out.frame, params, copies);
          return out;
        };
        PreparedUpdate prepared = co_await offload<PreparedUpdate>(_executors.worker, std::move(prepare));
        own = std::move(prepared.update);
        sent = std::move(prepared.frame);
      }
      const EncodedUpdate* update = shared ? shared.get() : own ? &*own : nullptr;
      const bool pixels = update != nullptr;
      // Areas the viewer holds only approximately and that stayed still long enough go again
      // exactly, beside whatever else changed, when the link has room.
      std::vector<Rect> refresh_rects;
      std::optional<Bytes> refresh;
      if (prev && _lossy.any()) {
        std::vector<Rect> busy;
        if (update) {
          busy = update->encoded;
          for (const CopyMove& m : update->moves) busy.push_back(m.dst);
        }
        refresh_rects = _refresh_due(busy);
        if (!refresh_rects.empty()) {
          Encoder::Params exact = params;
          exact.jpeg_quality = 0;
          exact.stateless = false;
          auto encode = [enc, sent, exact, rects = refresh_rects]() { return enc->encode(*sent, rects, exact); };
          refresh = co_await offload<Bytes>(_executors.worker, std::move(encode));
        }
      }
      // No difference from the frame the viewer has: this one shows the same, and comparing
      // against it next time is cheaper (it is the capture's latest, often handed out again).
      if (!pixels && prev) _prev_frame = sent;
      std::optional<Bytes> message;
      if (own) message = std::move(own->bytes);
      if (refresh || pointer_count > 0) {
        if (shared) message = shared->bytes;  // extra rectangles go with it: a copy of its own
      }
      if (refresh) message = message ? join_updates(std::move(*message), *refresh) : std::move(*refresh);
      if (pointer_count > 0) message = prepend_rects(std::move(message), pointer_rects, pointer_count);
      const bool shared_whole = shared && !message;
      if (shared_whole || message) {
        sent_update = true;
        // Cleared before the send, for the same reason as above.
        if (!_pushing()) _update_requested.clear();
        const ByteView bytes = shared_whole ? ByteView(shared->bytes) : ByteView(*message);
        co_await _write_update(std::span<const ByteView>(&bytes, 1));
        if (pixels || refresh) _prev_frame = std::move(sent);
        if (!prev) _lossy.reset(frame->width, frame->height);
        const auto now = std::chrono::steady_clock::now();
        if (update) _lossy.sent(*update, now);
        if (refresh) _lossy.sent({}, refresh_rects, {}, now);
        // A whole frame the viewer asked for while this one was prepared (a new pixel format,
        // a non-incremental request) is still owed.
        _full_update = _full_update_requests != demands;
        _notice_sent = _capture_error.has_value();
      }
    }
    preparing.done();
    // A pass that found nothing new waits in the feed, which grabs once per interval and
    // sooner after input: a change after a quiet spell goes out at once. After an update
    // (or with the capture failing) the pass takes a whole interval: a stream of changes is
    // paced to the cap.
    if (!sent_update && !_capture_error) continue;
    const auto elapsed = clock::now() - start;
    if (elapsed < interval) {
      pacing.expires_after(interval - elapsed);
      co_await pacing.async_wait(use_awaitable);
    }
  }
}

}  // namespace veralume
